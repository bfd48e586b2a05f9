// What the platform tests need of the machine under them besides the Win32 calls: a fresh machine
// for each test, a word on whether it is Wine, and the card's device service with a device. Built
// against the simulated platform on Linux (test_machine_sim.cpp) and against Windows, or Wine,
// with MinGW (test_machine_win32.cpp); every test itself makes only the calls Windows has.
#pragma once
#include <string>
#include <vector>

#include "machine/operations.h"
#include "platform/owners.h"
#include "platform/win.h"

namespace platform_test {

// The key below HKEY_CURRENT_USER the registry tests write under; it is theirs alone.
constexpr char kTestKey[] = "Software\\Tavrin platform tests";

// Each test starts on a fresh machine, from the thread that runs the tests (its host thread): on
// the simulated platform a new machine, on Windows the tests' key removed.
void FreshMachine();
// What the test left behind that it must not have: on the simulated platform its audit (anything
// still open, any misuse caught); empty when all is well, and always on Windows, which keeps no
// such record.
std::string LeftBehind();

// The test misused the platform on purpose in `calls` calls since it last said so: on the simulated
// platform exactly that many faults were caught, and they are not left behind.
void ExpectMisuse(int calls);

// Wine, not Windows. A test of a behaviour in which Wine is known to differ from Windows, and which
// the module never meets, is skipped there with the reason (docs/wine.md lists them), unless the
// environment has TAVRIN_WINE_QUIRKS=run: then it runs, to see whether this Wine still differs.
bool OnWine();
bool SkipsWineQuirks();
#define SKIP_ON_WINE(reason)                                           \
  do {                                                                 \
    if (::platform_test::SkipsWineQuirks()) GTEST_SKIP() << (reason);  \
  } while (0)

// The card's device service offers one device, "Card", with the layouts headphones, stereo, quad,
// 5.1, 6.1 and 7.1. Call on a thread with COM. On Windows the substitute device service must be
// registered; *keeper then holds its server running (release it on this thread before COM goes),
// while the simulated service needs no holder. False, with the test failed, when there is no
// service.
bool OfferOneCardDevice(tavrin::ComPtr<IUnknown>* keeper);

// The audio endpoint service lists these active render endpoints (each with the defaults of a
// scenario's `endpoint` line): on Windows through the scenario runner's stand-in
// (tools/tavrin-sim/standins.h), through which the test program's calls pass.
void OfferEndpoints(const std::vector<std::string>& ids);
// Makes the nth call of an operation that a scenario's `fails` line may name fail (0: every call),
// counting the calls as the part of the machine that makes it does; on Windows the stand-in counts.
void FailNthCall(machine::Part part, machine::Operation operation, int nth);
// The calls of the operation counted so far in that part, from the machine's start.
int CallCount(machine::Part part, machine::Operation operation);

}  // namespace platform_test
