#include "platform/framework.h"

namespace tavrin {
namespace {
HINSTANCE g_moduleInstance = nullptr;
}
HINSTANCE ModuleInstance() { return g_moduleInstance; }
void SetModuleInstance(HINSTANCE instance) { g_moduleInstance = instance; }
}  // namespace tavrin

// Every template and window procedure the module uses is its own and is passed to Win32 with the
// module's instance, so the switch only has to keep that instance at hand for the call.
ModuleStateScope::ModuleStateScope() : saved_(tavrin::ModuleInstance()) {}
ModuleStateScope::~ModuleStateScope() { tavrin::SetModuleInstance(saved_); }

CWinApp::CWinApp(LPCSTR) {}
CWinApp::~CWinApp() = default;
const MessageMapEntry* CWinApp::GetMessageMap() const {
  static const MessageMapEntry empty[] = {{0, nullptr}};
  return empty;
}
int CWinApp::ExitInstance() { return 0; }

CDialog::CDialog(UINT templateId, HWND parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog() {
  if (m_hWnd) DestroyWindow();
}

const MessageMapEntry* CDialog::GetMessageMap() const {
  static const MessageMapEntry map[] = {{WM_DESTROY, &CDialog::OnDestroy}, {0, nullptr}};
  return map;
}

BOOL CDialog::OnInitDialog() { return TRUE; }

LRESULT CDialog::OnDestroy(WPARAM, LPARAM) { return 0; }

BOOL CDialog::Create(UINT templateId, HWND parent) {
  templateId_ = templateId;
  parent_ = parent;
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
  if (!self) return FALSE;
  for (const MessageMapEntry* entry = self->GetMessageMap(); entry->handler; ++entry) {
    if (entry->message == message) {
      (self->*(entry->handler))(wParam, lParam);
      return TRUE;
    }
  }
  return FALSE;
}
