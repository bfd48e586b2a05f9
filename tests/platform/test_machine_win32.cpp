// The platform tests' machine on Windows (and Wine): the real calls, the tests' registry key removed
// before each test, and the substitute device service (tools/device-service/) as the card's.
#include <gtest/gtest.h>

#include <cstring>

#include "contract/device_service.h"
#include "tests/platform/test_machine.h"
#include "tools/tavrin-sim/standins.h"
#include "tools/win/support/service_control.h"

namespace platform_test {

void FreshMachine() {
  // The tests' tree from an earlier test or run; gone already is as good.
  RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);
  // The program's own calls pass through the stand-ins, which answer as Windows does until a test
  // asks them otherwise.
  static const bool hooked = (standin::HookImports(GetModuleHandleA(nullptr), standin::Hooks()), true);
  (void)hooked;
  standin::Reset();
}

std::string LeftBehind() { return std::string(); }

void ExpectMisuse(int) {}

bool OnWine() {
  // Wine's own library exports what no Windows has.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool SkipsWineQuirks() {
  char setting[8] = "";
  const DWORD length = GetEnvironmentVariableA("TAVRIN_WINE_QUIRKS", setting, sizeof(setting));
  return OnWine() && !(length == 3 && std::strcmp(setting, "run") == 0);
}

bool OfferOneCardDevice(tavrin::ComPtr<IUnknown>* keeper) {
  tavrin::ComPtr<IDeviceServiceControl> control;
  const HRESULT created =
      CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(control));
  EXPECT_EQ(created, S_OK) << "the substitute device service is not registered (tools/wine/register-service.sh)";
  if (FAILED(created)) return false;
  DWORD errorLine = 0;
  const HRESULT described =
      control->DescribeDevices("device \"Card\" layouts headphones stereo quad 5.1 6.1 7.1\n", &errorLine);
  EXPECT_EQ(described, S_OK) << "line " << errorLine;
  if (FAILED(described)) return false;
  *keeper = tavrin::ComPtr<IUnknown>(control.detach());
  return true;
}

void OfferEndpoints(const std::vector<std::string>& ids) {
  std::vector<machine::EndpointSetup> endpoints;
  for (const std::string& id : ids) {
    endpoints.emplace_back();
    endpoints.back().id = id;
  }
  standin::ServeEndpoints(endpoints);
}

void FailNthCall(machine::Part part, machine::Operation operation, int nth) {
  standin::InjectFailure(part, operation, nth);
}

int CallCount(machine::Part part, machine::Operation operation) { return standin::CallCount(part, operation); }

}  // namespace platform_test
