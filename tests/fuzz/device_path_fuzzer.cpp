// The device path parsing of the legacy registry location: FindDeviceRegistryPath looks through the
// device paths that SetupAPI gives for the audio capture interfaces, and builds the DirectSound key
// of the card device from the ids in the one that names it.
//
// Input: a first line with the device id and the subsystem id in hexadecimal ("24 310"), then one
// device path per line (at most eight).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/registry_paths.h"
#include "platform/sim/legacy_machine.h"
#include "synchronizer/spidlg.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr char kUntouched[] = "(untouched)";
constexpr char kEnumPci[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI\\";
constexpr char kDirectSoundTail[] = "\\DirectSound\\";
constexpr size_t kMostPaths = 8;

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  std::string ids;
  std::getline(input, ids);
  char* next = nullptr;
  const DWORD deviceId = static_cast<DWORD>(std::strtoul(ids.c_str(), &next, 16));
  const DWORD subsystemId = static_cast<DWORD>(std::strtoul(next, nullptr, 16));
  std::vector<std::string> paths;
  for (std::string path; paths.size() < kMostPaths && std::getline(input, path);) paths.push_back(path);

  sim::Reset();
  for (const std::string& path : paths) sim::AddCaptureInterface(path);

  char slot[kRegPathSize] = {};
  std::memcpy(slot, kUntouched, sizeof(kUntouched));
  SPIDLG synchronizer;
  const HRESULT result = synchronizer.FindDeviceRegistryPath(slot, deviceId, subsystemId);

  // The slot holds a terminated text: untouched when nothing was found, else a DirectSound key of
  // the card's hardware key, whole.
  const void* terminator = std::memchr(slot, '\0', sizeof(slot));
  fuzz::Expect(terminator != nullptr, "the slot lost its terminator");
  const std::string found(slot);
  if (result == S_OK) {
    fuzz::Expect(StartsWith(found, kEnumPci) && EndsWith(found, kDirectSoundTail),
                  "a path found that is no DirectSound key of a PCI device: " + found);
  } else {
    fuzz::Expect(result == E_FAIL, "an outcome other than S_OK or E_FAIL");
    fuzz::Expect(found == kUntouched, "the slot changed though nothing was found: " + found);
  }
  fuzz::Expect(sim::OpenDeviceInfoSets() == 0, "the interface set was not destroyed");
  const std::vector<std::string> open = sim::OpenResources();
  fuzz::Expect(open.empty(), "left open:" + fuzz::Lines(open));
  const std::vector<std::string> faults = sim::Faults();
  fuzz::Expect(faults.empty(), "misuse caught by the simulated machine:" + fuzz::Lines(faults));
  return 0;
}
