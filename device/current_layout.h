// Reading a layout control: the layout it has selected, and which of its items carries a layout.
// Shared by the selection, the handlers, the set-up and the directions of both paths.
#pragma once
#include "contract/device_service.h"

// The layout GUID of the control's current item: GetCurrentItem, then GetItem of that index.
// False, with *layout untouched, when either call fails: the current layout is then unknown, and
// no caller acts on a layout it does not know.
bool ReadCurrentLayout(ISpeakerLayoutControl* control, GUID* layout);

// The index of the first of the control's items that carries the layout, in index order; an item
// that cannot be read matches nothing. False when no item does, or when the item count cannot be
// read.
bool FindFirstItemWith(ISpeakerLayoutControl* control, const GUID& layout, DWORD* index);

// Selects the first item that carries the layout (items that cannot be read match nothing); when
// there is none, or the count cannot be read, nothing is selected. A failed selection leaves
// nothing to fall back on and is not reported.
void SelectFirstItemWith(ISpeakerLayoutControl* control, const GUID& layout);
