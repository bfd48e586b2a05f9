// The device descriptor's name: 512 bytes from the card's device service, terminated or not. The
// module keeps it whole as the device's record name (ending at the field's end when unterminated),
// names the per-mode memory key after it, reads the three ids out of it and, on the legacy path,
// looks for the device's DirectSound key with them; on the endpoint path it matches endpoints by
// them.
//
// Input: byte 0 chooses the path (bit 0: endpoint path) and whether the headphones are plugged in
// at start (bit 1); the rest is the name as the service gives it: shorter than 512 bytes it is
// terminated after its last byte, 512 bytes or more fill the field without a terminator.
//
// A second device with an ordinary name runs beside it. Its memory for a mode it is not in must
// survive whatever the first device's name is: nothing outside the device concerned may change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/layouts.h"
#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/legacy_machine.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr char kNeighbourName[] = "Card-Out-Rear-7-2b-4401";
constexpr char kNeighbourMemory[] = "Software\\Quivel Tech\\RaDazazi\\Card-Out-Rear-7-2b-4401\\Entertainment";
constexpr char kSpeakerMode[] = "Speaker Mode";
// Texts and paths that hold ids a fuzzed name may come to carry (5, 24, 310).
constexpr char kEndpointText[] = "HDAUDIO\\FUNC_01&VEN_7A31&DEV_0024&SUBSYS_00000310&REV_1005";
constexpr char kCapturePath[] =
    "\\\\?\\pci#ven_7a31&dev_0024&subsys_00000310&rev_04#4&2b8260c3&0&00f0#{65e8773d-8f56-11d0-a3b9-00a0c9223196}"
    "\\wave";

sim::CardDeviceSetup Device(const std::string& name, DWORD jackState) {
  sim::CardDeviceSetup device;
  device.name = name;
  device.currentItem = 3;  // 5.1 among the usual six
  device.jackState = jackState;
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const bool endpointPath = (data[0] & 1) != 0;
  const DWORD jackAtStart = (data[0] & 2) != 0 ? 1 : 0;
  const std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);

  sim::Reset();
  fuzz::SetWindows(endpointPath ? fuzz::Path::Endpoint : fuzz::Path::Legacy);
  fuzz::Expect(sim::AddCardDevice(Device(name, jackAtStart)) == 0, "device set-up refused");
  fuzz::Expect(sim::AddCardDevice(Device(kNeighbourName, 0)) == 1, "device set-up refused");
  const sim::RegData neighbourMemory{REG_BINARY, std::vector<BYTE>(sizeof(GUID), 0x5A)};
  sim::RegistrySetValue(sim::Hive::CurrentUser, kNeighbourMemory, kSpeakerMode, neighbourMemory);
  if (endpointPath) {
    sim::EndpointSetup endpoint;
    endpoint.id = "{0.0.0.00000000}.{front}";
    endpoint.properties.push_back({kEndpointText, true});
    sim::AddEndpoint(endpoint);
  } else {
    sim::AddCaptureInterface(kCapturePath);
  }

  fuzz::Start();
  // The headphones in and out: the name's memory key is written, read and spent.
  sim::CardSetJack(0, jackAtStart ? 0 : 1);
  sim::Settle();
  sim::CardSetJack(0, jackAtStart);
  sim::Settle();
  if (endpointPath) {
    // Windows changes the endpoint: the pull matches it by the ids of every device's name.
    sim::ChangeEndpoint(0, 4, 0x33);
    sim::Settle();
  }

  sim::RegData left;
  fuzz::Expect(sim::RegistryGetValue(sim::Hive::CurrentUser, kNeighbourMemory, kSpeakerMode, &left) &&
                    left.type == neighbourMemory.type && left.bytes == neighbourMemory.bytes,
                "the other device's memory changed");
  fuzz::StopAndAudit();
  return 0;
}
