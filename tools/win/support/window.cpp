#include "tools/win/support/window.h"

#include <cstring>

namespace winsupport {
namespace {

BOOL CALLBACK FindDialog(HWND window, LPARAM context) {
  char name[32] = "";
  GetClassNameA(window, name, sizeof name);
  if (std::strcmp(name, "#32770") != 0) return TRUE;
  *reinterpret_cast<HWND*>(context) = window;
  return FALSE;
}

BOOL CALLBACK CountChild(HWND, LPARAM context) {
  ++*reinterpret_cast<int*>(context);
  return TRUE;
}

}  // namespace

DialogWindow FindThreadDialog(DWORD thread) {
  DialogWindow found;
  EnumThreadWindows(thread, &FindDialog, reinterpret_cast<LPARAM>(&found.window));
  if (!found.window) return found;
  found.visible = IsWindowVisible(found.window) != FALSE;
  EnumChildWindows(found.window, &CountChild, reinterpret_cast<LPARAM>(&found.controls));
  return found;
}

}  // namespace winsupport
