// Reading what a layout control has selected, shared by the selection, the handlers and the set-up.
#pragma once
#include "device/card_service.h"

// The layout GUID of the control's current item: GetCurrentItem, then GetItem of that index.
// False, with *layout untouched, when either call fails: the current layout is then unknown, and
// no caller acts on a layout it does not know.
bool ReadCurrentLayout(ISpeakerLayoutControl* control, GUID* layout);
