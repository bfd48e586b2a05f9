/*
 * Rebuilds from a scenario's lines what the module had for pairing a card device with an endpoint
 * or capture interface, and puts into words which condition fell short. Saw gathers that state;
 * Why picks the device or endpoint a change names and passes it to WhyDevice or WhyEndpoint, which
 * take the ids from device names through IdsOfName and search the gathered texts for them. Saw
 * must be given the lines in file order, since a device or endpoint is known by its position in
 * the lists.
 */
#include "tools/tavrin-sim/why_nothing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "contract/card_events.h"

namespace scenario {
namespace {

// A field as hexadecimal: any other character makes it 0, and only its last eight digits count.
uint32_t HexField(const std::string& field) {
  uint32_t value = 0;
  for (unsigned char c : field) {
    if (!std::isxdigit(c)) return 0;
    // The shift pushes older digits out of the 32 bits: "123456789" ends as 0x23456789. An empty
    // field never gets here and stays 0.
    value = value << 4 | static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return value;
}

std::string Hex(uint32_t value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string DeviceWord(int device) { return "device " + std::to_string(device); }

// Only a sync feature that can be read and holds 0 counts as off. A device without one, or with an
// unreadable one, is still in sync; the first sync entry decides.
bool SyncOff(const CardDeviceSetup& device) {
  for (const CardFeature& feature : device.features)
    if (feature.id == FEATURE_SYNC) return feature.readable && feature.value == 0;
  return false;
}

// The endpoint's wide texts that hold all three ids, searched minding case.
bool EndpointHoldsIds(const EndpointSetup& endpoint, const NameIds& ids) {
  // Missing ids are 0 and would be searched for as "0", which an unrelated text could easily hold.
  if (ids.carried != 3) return false;
  // The ids are searched for in lower case without leading zeros: 0x00AB is looked for as "ab", so
  // a text with "AB" does not hold it. One text must hold all three, in any order.
  const std::string fourth = Hex(ids.fourthField, "%x"), device = Hex(ids.deviceId, "%x"),
                    subsystem = Hex(ids.subsystemId, "%x");
  return std::any_of(endpoint.properties.begin(), endpoint.properties.end(), [&](const EndpointProperty& p) {
    return p.wide && p.text.find(fourth) != std::string::npos && p.text.find(device) != std::string::npos &&
           p.text.find(subsystem) != std::string::npos;
  });
}

std::string IdsText(const NameIds& ids) {
  return Hex(ids.fourthField, "%x") + ", " + Hex(ids.deviceId, "%x") + " and " + Hex(ids.subsystemId, "%x");
}

}  // namespace

void NothingExplained::Saw(const Command& command) {
  const Operation& operation = command.operation;
  // A later version line replaces the earlier one, while devices, endpoints and interfaces add up.
  if (const auto* windows = std::get_if<SetWindows>(&operation)) version_ = windows->version;
  if (const auto* device = std::get_if<AddDevice>(&operation)) devices_.push_back(device->device);
  if (const auto* endpoint = std::get_if<AddEndpoint>(&operation)) endpoints_.push_back(endpoint->endpoint);
  if (const auto* interface = std::get_if<AddInterface>(&operation)) captureInterfaces_.push_back(interface->path);
  if (std::holds_alternative<Start>(operation)) running_ = true;
  if (std::holds_alternative<Stop>(operation) || std::holds_alternative<Unload>(operation)) running_ = false;
}

// Platform 2 is the NT family: 6.0 and 10.0 take the endpoint path, 5.1 the legacy one.
bool NothingExplained::EndpointPath() const { return version_.platformId == 2 && version_.major >= 6; }

void NothingExplained::WhyDevice(int device, std::vector<std::string>* why) const {
  // A number the lines so far have not set up yields no reason, and the list is not read past its
  // end.
  if (device < 0 || device >= static_cast<int>(devices_.size())) return;
  const CardDeviceSetup& setup = devices_[static_cast<size_t>(device)];
  const NameIds ids = IdsOfName(setup.name);
  if (!EndpointPath()) {
    // Fixed widths here, unlike the endpoint search: ids 0x10 and 0x20 give
    // "DEV_0010&SUBSYS_00000020". Both sides are lowered before the comparison, so the case of a
    // path does not matter.
    const std::string text = "VEN_7A31&DEV_" + Hex(ids.deviceId, "%04X") + "&SUBSYS_" + Hex(ids.subsystemId, "%08X");
    const bool matched = std::any_of(captureInterfaces_.begin(), captureInterfaces_.end(),
                                     [&](const std::string& path) { return Lower(path).find(Lower(text)) != std::string::npos; });
    if (!matched) {
      why->push_back("no capture interface matched " + DeviceWord(device) + "'s name: none of the " +
                     std::to_string(captureInterfaces_.size()) + " capture interface paths holds " + text +
                     (ids.carried == 3 ? "" : " (the name carries no device and subsystem ids, read as 0)"));
    }
    return;
  }
  // Only the first condition that fails is reported: the name, then the sync setting, then the
  // endpoints' texts. The last test relies on the first, as it needs all three ids.
  if (ids.carried != 3) {
    why->push_back(DeviceWord(device) + "'s name carries " + std::to_string(ids.carried) +
                   " of the three ids, so no endpoint pairs with it");
  } else if (SyncOff(setup)) {
    why->push_back(DeviceWord(device) + "'s sync setting is 0, so no endpoint pairs with it");
  } else if (std::none_of(endpoints_.begin(), endpoints_.end(), [&](const EndpointSetup& endpoint) {
               return endpoint.topology != EndpointTopology::Spdif && EndpointHoldsIds(endpoint, ids);
             })) {
    why->push_back(DeviceWord(device) + " pairs with no endpoint: no wide text of the " +
                   std::to_string(endpoints_.size()) + " endpoints holds its ids " + IdsText(ids));
  }
}

void NothingExplained::WhyEndpoint(int endpoint, std::vector<std::string>* why) const {
  if (endpoint < 0 || endpoint >= static_cast<int>(endpoints_.size())) return;
  const EndpointSetup& setup = endpoints_[static_cast<size_t>(endpoint)];
  const std::string name = "endpoint " + std::to_string(endpoint);
  if (!EndpointPath()) {
    why->push_back(name + " is not looked at before NT 6: the legacy path reads the DirectSound values");
    return;
  }
  if (setup.topology == EndpointTopology::Spdif) {
    why->push_back(name + " leads to an S/PDIF interface, so it pairs with no device");
    return;
  }
  // One device in sync whose ids are found is enough: the endpoint then has a partner and no
  // reason is added.
  for (const CardDeviceSetup& candidate : devices_) {
    if (!SyncOff(candidate) && EndpointHoldsIds(setup, IdsOfName(candidate.name))) return;
  }
  const size_t wide = static_cast<size_t>(std::count_if(setup.properties.begin(), setup.properties.end(),
                                                        [](const EndpointProperty& p) { return p.wide; }));
  why->push_back(name + " matches no device: none of its " + std::to_string(wide) +
                 " wide texts holds all three ids of a device in sync");
}


NameIds IdsOfName(const std::string& fullName) {
  // The module keeps a name of up to 512 bytes, up to its first NUL.
  const std::string name = fullName.substr(0, std::min(fullName.find('\0'), size_t{512}));
  // Splits at every dash and keeps empty fields, so a name with n dashes gives n + 1 fields and an
  // empty name gives one.
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    const size_t dash = name.find('-', from);
    fields.push_back(name.substr(from, dash == std::string::npos ? std::string::npos : dash - from));
    if (dash == std::string::npos) break;
    from = dash + 1;
  }
  NameIds ids;
  if (fields.size() < 5) return ids;  // fewer than four dashes
  ids.carried = 1;
  ids.fourthField = HexField(fields[3]);
  // With exactly four dashes only the fourth field is taken; the two other ids stay 0 and
  // `carried` says 1.
  if (fields.size() < 6) return ids;
  ids.carried = 3;
  ids.deviceId = HexField(fields[4]);
  // The subsystem id comes from the last field, however many there are, less its final character:
  // "a-b-c-1f-20-30}" gives 0x1f, 0x20 and, from "30}", 0x30.
  const std::string& last = fields.back();
  ids.subsystemId = last.empty() ? 0 : HexField(last.substr(0, last.size() - 1));
  return ids;
}

std::vector<std::string> NothingExplained::Why(const Command& change) const {
  std::vector<std::string> why;
  int device = -1;
  int endpoint = -1;
  // At most one of the two numbers is set here; an operation of any other type leaves both at -1.
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, CardJack> || std::is_same_v<T, CardMode> || std::is_same_v<T, CardLayout> ||
                      std::is_same_v<T, CardDetection> || std::is_same_v<T, CardNotify>) {
          device = op.device;
        } else if constexpr (std::is_same_v<T, EndpointChange> || std::is_same_v<T, EndpointNotify>) {
          endpoint = op.endpoint;
        }
      },
      change.operation);
  if (device < 0 && endpoint < 0) return why;  // not a change the module answers
  // Tested before any pairing, so that for a stopped module this is the only reason given.
  if (!running_) {
    why.push_back("the module is not running");
    return why;
  }
  if (device >= 0) WhyDevice(device, &why);
  if (endpoint >= 0) WhyEndpoint(endpoint, &why);
  return why;
}

std::vector<std::string> WhyNothing(const Scenario& scenario, const Command& upTo) {
  NothingExplained explained;
  for (const Command& command : scenario.commands) {
    // Compares addresses, not contents: `upTo` must be an element of scenario.commands itself.
    // With a copy the loop would run to the end and take in later lines too.
    if (&command == &upTo) break;
    explained.Saw(command);
  }
  return explained.Why(upTo);
}

}  // namespace scenario
