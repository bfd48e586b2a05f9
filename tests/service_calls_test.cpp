// The table of device service calls (tests/service_calls/service_calls.h) against the simulated
// service; the substitute out-of-process service runs the same rows under Wine.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "machine/device_line.h"
#include "platform/sim/card.h"
#include "platform/sim/machine.h"
#include "tests/service_calls/service_calls.h"

namespace {

// The simulated machine as the table drives it: the card from a description, the user's changes
// through the card's own calls, events delivered by pumping this thread's messages.
class SimulatedService final : public service_calls::Machine {
 public:
  // A description that doesn't read as a list of devices returns false before the simulated card
  // is touched, so the earlier devices stay. The closing count check also makes it false when the
  // card ends up with a different number of devices than described.
  bool Describe(const std::string& description) override {
    auto read = machine::ReadDeviceDescription(description);
    const auto* devices = std::get_if<std::vector<sim::CardDeviceSetup>>(&read);
    if (!devices) return false;
    sim::ReplaceCardDevices(*devices);
    return sim::CardDeviceCount() == static_cast<int>(devices->size());
  }
  HRESULT SetJack(DWORD device, DWORD state) override { return Changed(device, [&] { sim::CardSetJack(device, state); }); }
  HRESULT SetDetection(DWORD device, DWORD value) override {
    return Changed(device, [&] { sim::CardSetDetection(device, value); });
  }
  HRESULT SetMode(DWORD device, const GUID& mode) override { return Changed(device, [&] { sim::CardSetMode(device, mode); }); }
  // Doesn't go through Changed because the card's own answer matters here: a selection the card
  // turns down gives S_FALSE, while an index past the last device gives E_INVALIDARG without
  // asking the card.
  HRESULT SelectLayout(DWORD device, const GUID& layout) override {
    return static_cast<int>(device) < sim::CardDeviceCount() ? (sim::CardSelectLayout(device, layout) ? S_OK : S_FALSE)
                                                             : E_INVALIDARG;
  }
  HRESULT RawNotify(DWORD device, DWORD code, LONG parameter) override {
    return Changed(device, [&] { sim::CardNotify(device, code, parameter); });
  }
  void Deliver() override { sim::PumpHostMessages(); }
  service_calls::Counts CountsOf(DWORD device) override {
    const int index = static_cast<int>(device);
    // The values fill Counts by position, so their order must follow the order of its fields. The
    // index isn't checked against the device count here.
    return {static_cast<DWORD>(sim::CardSelections(index)), static_cast<DWORD>(sim::CardPauses(index)),
            static_cast<DWORD>(sim::CardFeatureWrites(index)), static_cast<DWORD>(sim::CardPausedCookies(index)),
            static_cast<DWORD>(sim::CardAdviseConnections(index))};
  }

 private:
  // Runs the change only after the index check, since the callers' lambdas don't check it
  // themselves. With two devices, index 2 gives E_INVALIDARG and the lambda never runs. S_OK says
  // only that the change was called, as nothing it returns is looked at.
  template <typename Change>
  HRESULT Changed(DWORD device, Change change) {
    if (static_cast<int>(device) >= sim::CardDeviceCount()) return E_INVALIDARG;
    change();
    return S_OK;
  }
};

TEST(ServiceCalls, TheSimulatedServiceAnswersEveryRowOfTheTable) {
  sim::Reset();
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    // The inner block makes the service pointer release its reference before CoUninitialize and
    // before the count of open references below.
    SimulatedService machine;
    tavrin::ComPtr<ICardDeviceList> service;
    ASSERT_EQ(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList,
                               service.put_void()),
              S_OK);
    // Comparing with an empty list makes a failure print the returned strings, and EXPECT lets the
    // cleanup and the resource checks still run.
    EXPECT_EQ(service_calls::Run(machine, service.get()), std::vector<std::string>{});
  }
  CoUninitialize();
  sim::Settle();
  EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{}) << "every object the table obtained is released";
  EXPECT_EQ(sim::OpenResources("advise"), std::vector<std::string>{});
}

}  // namespace
