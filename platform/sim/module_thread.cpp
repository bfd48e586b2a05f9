// The simulated machine never unmaps the module's code, so a module thread is a plain thread.
#include "platform/module_thread.h"

#include <memory>
#include <vector>

#include "platform/sim/machine.h"

HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, LPDWORD threadId) {
  return CreateThread(nullptr, 0, start, parameter, 0, threadId);
}

namespace {

// One token per reference the module holds on itself, the latest last; references are alike, so
// an unpin lets go of the latest. Pins come and go on the host thread only.
std::vector<std::unique_ptr<char>>& Pins() {
  static auto* pins = new std::vector<std::unique_ptr<char>>;
  return *pins;
}

}  // namespace

// Each reference is audited, so that one the module keeps, or forgets to drop, shows up as open; a
// host's unload leaves a module that holds one loaded (sim::host::Release), as Windows' loader
// does.
bool PinModule() {
  Pins().push_back(std::make_unique<char>());
  sim::TrackOpen("module", Pins().back().get(), "reference on the module");
  return true;
}

int sim::ModuleSelfReferences() { return static_cast<int>(Pins().size()); }

void UnpinModule() {
  if (Pins().empty()) {
    sim::ReportFault("UnpinModule without a reference to drop");
    return;
  }
  sim::TrackClose("module", Pins().back().get());
  Pins().pop_back();
}
