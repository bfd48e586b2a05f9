// The endpoint property text match: an endpoint belongs to a card device when one of its wide-text
// properties holds all three ids of the device's name, as lower-case hexadecimal, anywhere and in
// any order. The texts come from Windows' endpoint property stores, so they can be anything.
//
// Input: one property per line (at most twelve), in store order; a line starting with 'n' is a
// narrow-text property (the rest of the line is its text), any other line is a wide-text property.
//
// Two devices, on 5.1 and stereo, and one stereo endpoint. The module starts on Windows 7 and
// Windows then sets the endpoint to four channels: the device whose ids a wide text holds follows
// it to quad; the other device keeps its layout; with no match nothing on the card changes at all.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "contract/layouts.h"
#include "machine/words.h"
#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

struct Device {
  const char* name;
  const char* ids[3];  // as the endpoint texts must carry them
  GUID layout;
  const char* word;
};
const Device kDevices[] = {
    {"Card-Out-Front-5-24-3101", {"5", "24", "310"}, LAYOUT_5_1, "5.1"},
    {"Card-Out-Rear-7-2b-4401", {"7", "2b", "440"}, LAYOUT_STEREO, "stereo"},
};
constexpr size_t kMostProperties = 12;
constexpr WORD kWindowsChannels = 4;
constexpr DWORD kQuadMask = 0x33;

bool Holds(const std::string& text, const Device& device) {
  const char* terminated = text.c_str();  // Windows' text ends at its first NUL
  for (const char* id : device.ids)
    if (!std::strstr(terminated, id)) return false;
  return true;
}

std::string Word(const std::optional<GUID>& layout) {
  return layout ? machine::LayoutWord(*layout) : std::string("(unreadable)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  sim::EndpointSetup endpoint;
  endpoint.id = "{0.0.0.00000000}.{fuzz}";
  endpoint.channels = 2;
  for (std::string line; endpoint.properties.size() < kMostProperties && std::getline(input, line);) {
    const bool narrow = !line.empty() && line[0] == 'n';
    endpoint.properties.push_back({narrow ? line.substr(1) : line, !narrow});
  }
  // Which devices the endpoint belongs to: those whose ids some wide text holds.
  bool belongs[2] = {false, false};
  for (const sim::EndpointProperty& property : endpoint.properties)
    for (int device = 0; device < 2; ++device) belongs[device] = belongs[device] || (property.wide && Holds(property.text, kDevices[device]));

  sim::Reset();
  fuzz::SetWindows(fuzz::Path::Endpoint);
  for (const Device& device : kDevices) {
    sim::CardDeviceSetup setup;
    setup.name = device.name;
    for (size_t i = 0; i < setup.layouts.size(); ++i)
      if (setup.layouts[i] == device.layout) setup.currentItem = static_cast<int>(i);
    sim::AddCardDevice(setup);
  }
  sim::AddEndpoint(endpoint);

  fuzz::Start();
  sim::ChangeEndpoint(0, kWindowsChannels, kQuadMask);
  sim::Settle();

  // An endpoint that belongs to both devices is pulled to the first and pushed from the second, in
  // turn, until they agree; only the audit below holds for it.
  if (!(belongs[0] && belongs[1])) {
    const int owner = belongs[0] ? 0 : belongs[1] ? 1 : -1;
    for (int device = 0; device < 2; ++device) {
      const std::string layout = Word(sim::CardLayout(device));
      const std::string expected = device == owner ? "quad" : kDevices[device].word;
      fuzz::Expect(layout == expected,
                   std::string(kDevices[device].name) + " on " + layout + ", expected " + expected);
    }
    if (owner < 0) fuzz::Expect(sim::ToolLaunches().empty(), "the tool was started for an endpoint of no device");
  }

  fuzz::StopAndAudit();
  return 0;
}
