// A thin window framework of our own: an application object and a modeless dialog created from a
// template in the module's resources, with a message map. It stands in for the class library the
// module was first written against, and is built on the same Win32 calls on both platforms.
#pragma once
#include "platform/win.h"

namespace tavrin {
// The module's own instance, where dialog templates are looked up (set when the module loads).
HINSTANCE ModuleInstance();
void SetModuleInstance(HINSTANCE instance);
}  // namespace tavrin

class CDialog;
typedef LRESULT (CDialog::*MessageHandler)(WPARAM, LPARAM);
struct MessageMapEntry {
  UINT message;
  MessageHandler handler;  // null ends the map
};

// The application object: one per module, for the life of the module. It has no window, and so no
// message map. The framework this stands in for switches to the module's own state in each exported
// function, so that templates and window procedures are found in the module and not in its host;
// this one needs no switch, since every template and window procedure is looked up with the
// module's own instance (ModuleInstance), whoever calls.
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  // Called when the module is unloaded.
  virtual int ExitInstance();
};

class CDialog {
 public:
  // The template and the parent of the window that Create makes.
  CDialog(UINT templateId, HWND parent);
  virtual ~CDialog();  // destroys the window if it still exists
  virtual const MessageMapEntry* GetMessageMap() const;
  // Runs while the window is being created, before Create returns.
  virtual BOOL OnInitDialog();

  // Creates the modeless window from the template and with the parent given at construction.
  BOOL Create();
  BOOL DestroyWindow();
  HWND GetSafeHwnd() const { return m_hWnd; }

  LRESULT OnDestroy(WPARAM, LPARAM);

  HWND m_hWnd = nullptr;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  const UINT templateId_;
  const HWND parent_;
};
