// The module's window as a host sees it: the dialog owned by a thread (COM's own windows on that
// thread are not it), whether it shows, and how many controls it holds.
#pragma once
#include <windows.h>

namespace winsupport {

struct DialogWindow {
  HWND window = nullptr;  // none found
  bool visible = false;
  int controls = 0;
};

DialogWindow FindThreadDialog(DWORD thread);

}  // namespace winsupport
