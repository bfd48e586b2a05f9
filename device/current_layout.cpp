/*
 * Turns item indexes of a layout control into layouts and back, asking the control afresh on each
 * call and caching nothing.
 */
#include "device/current_layout.h"

namespace {

bool ReadItemLayout(ISpeakerLayoutControl* control, DWORD index, GUID* layout) {
  LayoutItem item = {};
  // Reading into a local first keeps the caller's layout unchanged on failure.
  if (FAILED(control->GetItem(index, &item))) return false;
  *layout = item.layout;
  return true;
}

}  // namespace

bool ReadCurrentLayout(ISpeakerLayoutControl* control, GUID* layout) {
  DWORD index = 0;
  if (FAILED(control->GetCurrentItem(&index))) return false;
  return ReadItemLayout(control, index, layout);
}

bool FindFirstItemWith(ISpeakerLayoutControl* control, const GUID& layout, DWORD* index) {
  DWORD count = 0;
  if (FAILED(control->GetItemCount(&count))) return false;
  for (DWORD candidate = 0; candidate < count; ++candidate) {
    LayoutItem item = {};
    // One unreadable item must not hide a match further on.
    if (FAILED(control->GetItem(candidate, &item))) continue;
    if (item.layout == layout) {
      *index = candidate;
      return true;
    }
  }
  return false;
}

void SelectFirstItemWith(ISpeakerLayoutControl* control, const GUID& layout) {
  DWORD index = 0;
  // Without this check a failed search would select item 0.
  if (FindFirstItemWith(control, layout, &index)) control->SelectItem(index, 0);
}
