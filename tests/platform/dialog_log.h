// What a dialog procedure saw, for the tests of dialogs on either machine: the messages in order,
// and what came with WM_INITDIALOG and WM_DESTROY. A test holds a DialogLogger; the procedure
// writes to its log, on the thread that makes the dialogs, from the logger's construction to its
// destruction.
#pragma once
#include <functional>
#include <vector>

#include "platform/win.h"

namespace dialog_test {

struct DialogLog {
  std::vector<UINT> messages;
  int initDialogs = 0;
  bool initBeforeCreateReturned = false;  // WM_INITDIALOG came inside CreateDialogParamA
  LPARAM initParam = 0;
  bool existedDuringInit = false;
  bool existedDuringDestroy = false;
  bool creating = false;
  std::function<void(HWND, UINT)> onMessage;  // called after each message is logged

  int Received(UINT message) const {
    int count = 0;
    for (UINT m : messages) count += m == message;
    return count;
  }
};

inline DialogLog*& CurrentDialogLog() {
  static DialogLog* current = nullptr;
  return current;
}

inline INT_PTR CALLBACK LoggingProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
  DialogLog& log = *CurrentDialogLog();
  log.messages.push_back(message);
  if (message == WM_INITDIALOG) {
    ++log.initDialogs;
    log.initBeforeCreateReturned = log.creating;
    log.initParam = lParam;
    log.existedDuringInit = IsWindow(window) != FALSE;
  }
  if (message == WM_DESTROY) log.existedDuringDestroy = IsWindow(window) != FALSE;
  if (log.onMessage) log.onMessage(window, message);
  return message == WM_INITDIALOG;
}

class DialogLogger {
 public:
  DialogLogger() { CurrentDialogLog() = &log; }
  ~DialogLogger() { CurrentDialogLog() = nullptr; }
  DialogLogger(const DialogLogger&) = delete;
  DialogLogger& operator=(const DialogLogger&) = delete;

  // A dialog of the template `id`, made with the logging procedure.
  HWND Make(UINT id, LPARAM init) {
    log.creating = true;
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(id), nullptr, LoggingProc, init);
    log.creating = false;
    return dialog;
  }

  DialogLog log;
};

}  // namespace dialog_test
