// The card as the runner's Windows machine speaks to the substitute device service: each device
// described in the words of scenario device lines, and each line of the service's journal read
// back as the effect it records, and a watch for a call it keeps hanging.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/owners.h"
#include "tools/tavrin-sim/machine.h"
#include "tools/win/support/service_control.h"

namespace scenario {

// The device line that describes `device` to the service. Throws std::runtime_error for a set-up
// the words cannot say.
std::string DescriptionLine(const CardDeviceSetup& device);

// A journal line ("<stamp> select|pause|resume|feature <device> <a> [<b>]") as the effect it
// records, with its stamp; nothing for a line of another shape or a device the machine lacks.
std::optional<std::pair<LONGLONG, Effect>> JournalEntry(const std::string& entry,
                                                        const std::vector<CardDeviceSetup>& devices);

// The text one of the service's test control's methods gives as TakeJournal gives its lines
// (capacity, text, needed; S_FALSE when it needs more room); empty when it fails.
using ServiceTextMethod = HRESULT (STDMETHODCALLTYPE IDeviceServiceControl::*)(DWORD, CHAR*, DWORD*);
std::string TakeServiceText(IDeviceServiceControl* control, ServiceTextMethod method);

// Watches, from a thread of the multithreaded apartment (where the service's test control was
// obtained), for a call the card's service keeps hanging, until it goes: found() is then signalled.
// Without a control it watches nothing.
class HangWatch {
 public:
  explicit HangWatch(IDeviceServiceControl* control);
  ~HangWatch();
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;
  HANDLE found() const { return thread_ ? found_.get() : nullptr; }

 private:
  static DWORD WINAPI Main(void* self);

  IDeviceServiceControl* control_;
  tavrin::KernelHandle found_;
  tavrin::KernelHandle stop_;
  tavrin::KernelHandle thread_;
};

}  // namespace scenario
