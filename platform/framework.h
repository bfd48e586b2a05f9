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

// Stands for the framework's switch to the module's own state in an exported function: templates
// and window procedures are looked up in this module for the duration of the scope.
class ModuleStateScope {
 public:
  ModuleStateScope();
  ~ModuleStateScope();
  ModuleStateScope(const ModuleStateScope&) = delete;
  ModuleStateScope& operator=(const ModuleStateScope&) = delete;

 private:
  HINSTANCE saved_;
};

class CWinApp {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  virtual ~CWinApp();
  virtual const MessageMapEntry* GetMessageMap() const;
  // Called when the module is unloaded.
  virtual int ExitInstance();
};

class CDialog {
 public:
  CDialog(UINT templateId, HWND parent);
  virtual ~CDialog();  // destroys the window if it still exists
  virtual const MessageMapEntry* GetMessageMap() const;
  // Runs while the window is being created, before Create returns.
  virtual BOOL OnInitDialog();

  // Creates the modeless window from the template given at construction.
  BOOL Create(UINT templateId, HWND parent);
  BOOL DestroyWindow();
  HWND GetSafeHwnd() const { return m_hWnd; }

  LRESULT OnDestroy(WPARAM, LPARAM);

  HWND m_hWnd = nullptr;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  UINT templateId_;
  HWND parent_;
};
