/*
 * Ties a dialog object to its window through the window's DWLP_USER slot. Create passes the object
 * as the creation parameter, WM_INITDIALOG stores it there, and later messages read it back and
 * look for a handler in the object's message map. SetModuleInstance comes before Create, which
 * looks its template up in that instance.
 */
#include "platform/framework.h"

namespace tavrin {
namespace {
HINSTANCE g_moduleInstance = nullptr;
}
HINSTANCE ModuleInstance() { return g_moduleInstance; }
void SetModuleInstance(HINSTANCE instance) { g_moduleInstance = instance; }
}  // namespace tavrin

CWinApp::CWinApp() = default;
CWinApp::~CWinApp() = default;
int CWinApp::ExitInstance() { return 0; }

CDialog::CDialog(UINT templateId, HWND parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog() {
  // The derived part is already gone here, so the WM_DESTROY this sends is looked up in CDialog's
  // own map, not in an override's.
  if (m_hWnd) DestroyWindow();
}

const MessageMapEntry* CDialog::GetMessageMap() const {
  static const MessageMapEntry map[] = {{WM_DESTROY, &CDialog::OnDestroy}, {0, nullptr}};
  return map;
}

BOOL CDialog::OnInitDialog() { return TRUE; }

LRESULT CDialog::OnDestroy(WPARAM, LPARAM) { return 0; }

BOOL CDialog::Create() {
  HWND window = CreateDialogParamA(tavrin::ModuleInstance(), MAKEINTRESOURCEA(templateId_), parent_,
                                   &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
  return window != nullptr;
}

BOOL CDialog::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  HWND window = m_hWnd;
  BOOL ok = ::DestroyWindow(window);
  m_hWnd = nullptr;
  return ok;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    CDialog* self = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->m_hWnd = window;
    return self->OnInitDialog();
  }
  CDialog* self = reinterpret_cast<CDialog*>(GetWindowLongPtrA(window, DWLP_USER));
  // Messages such as WM_SETFONT arrive before WM_INITDIALOG has stored the object.
  if (!self) return FALSE;
  for (const MessageMapEntry* entry = self->GetMessageMap(); entry->handler; ++entry) {
    if (entry->message == message) {
      (self->*(entry->handler))(wParam, lParam);
      return TRUE;
    }
  }
  return FALSE;
}
