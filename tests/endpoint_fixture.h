// A machine on Windows 7 with card devices and render endpoints, and the module started on it:
// what the endpoint path's tests share.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "contract/layouts.h"
#include "endpoint/matching.h"
#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "tests/module_fixture.h"

namespace endpoint_test {

// Card device names carry three hexadecimal ids in their fourth, fifth and last fields (the last
// without its final character); the texts below are endpoint properties holding those ids.
constexpr char kFrontName[] = "Card-Out-Front-5-24-3101";      // ids 5, 24, 310
constexpr char kFrontText[] = "HDAUDIO\\FUNC_01&VEN_7A31&DEV_0024&SUBSYS_00000310&REV_1005";
constexpr char kRearName[] = "Card-Out-Rear-7-2b-4401";        // ids 7, 2b, 440
constexpr char kRearText[] = "HDAUDIO\\FUNC_01&VEN_7A31&DEV_002b&SUBSYS_00000440&REV_1007";
constexpr char kUnrelatedText[] = "USB\\VID_0D8C&PID_0012&MI_00";

// Every layout the catalogue knows, so that every variant flag is set.
inline std::vector<machine::Guid> AllLayouts() {
  return {LAYOUT_HEADPHONES, LAYOUT_STEREO, LAYOUT_QUAD,     LAYOUT_QUAD_B, LAYOUT_5_1,
          LAYOUT_5_1_SIDE,   LAYOUT_6_1,    LAYOUT_6_1_SIDE, LAYOUT_7_1};
}

using module_test::Joined;

inline std::string LayoutWord(const std::optional<GUID>& layout) {
  return layout ? machine::LayoutWord(*layout) : std::string("(unreadable)");
}

class EndpointMachine : public module_test::ModuleTest {
 protected:
  void PrepareMachine() override { SetWindows(VER_PLATFORM_WIN32_NT, 6, 1, 1); }

  // A card device on `current`, offering `layouts`. Returns its index.
  static int Card(const std::string& name, const GUID& current, std::vector<machine::Guid> layouts = {}) {
    sim::CardDeviceSetup device;
    device.name = name;
    if (!layouts.empty()) device.layouts = std::move(layouts);
    for (size_t i = 0; i < device.layouts.size(); ++i)
      if (device.layouts[i] == current) device.currentItem = static_cast<int>(i);
    return sim::AddCardDevice(device);
  }

  // An active render endpoint with a 40-byte format of `channels` and the given wide texts.
  static int Endpoint(const std::string& id, WORD channels, std::vector<std::string> texts,
                      sim::EndpointTopology topology = sim::EndpointTopology::OtherPart) {
    sim::EndpointSetup endpoint;
    endpoint.id = id;
    endpoint.channels = channels;
    for (auto& text : texts) endpoint.properties.push_back({std::move(text), true});
    endpoint.topology = topology;
    return sim::AddEndpoint(endpoint);
  }

  // A stereo device and its one endpoint, "front", with a format of this shape (or none), started
  // with a tool that cannot be found, so that nothing comes back.
  struct FrontFormat {
    WORD channels;
    bool hasFormat;
    DWORD formatSize;
    bool hasSpeakers;
  };
  static void StartStereoWithFront(const FrontFormat& format) {
    sim::SetToolResult(sim::kToolMissing);
    Card(kFrontName, LAYOUT_STEREO);
    sim::EndpointSetup endpoint;
    endpoint.id = "front";
    endpoint.channels = format.channels;
    endpoint.hasSpeakers = format.hasSpeakers;
    endpoint.hasFormat = format.hasFormat;
    endpoint.formatSize = format.formatSize;
    endpoint.properties = {{kFrontText, true}};
    sim::AddEndpoint(endpoint);
    Start();
  }

  // The end of a case of a table: ReleaseDLL alone leaves nothing, before the module is unloaded.
  static void StopLeavingNothing() {
    Stop();
    ExpectNothingLeft();
    sim::host::Unload();
  }

  static void NotifySpeakers(int endpoint) {
    sim::NotifyEndpointProperty(endpoint, PKEY_AudioEndpoint_PhysicalSpeakers);
    sim::Settle();
  }

  // The parameter text of every launch since the start.
  static std::vector<std::string> LaunchParameters() {
    std::vector<std::string> parameters;
    for (const auto& launch : sim::ToolLaunches()) parameters.push_back(launch.parameters);
    return parameters;
  }
};

}  // namespace endpoint_test
