// The platform tests' machine on Linux: the simulated platform, fresh for each test, with the test
// program's dialog templates as the module host registers the module's.
#include <gtest/gtest.h>

#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/machine.h"
#include "tests/platform/test_dialogs.h"
#include "tests/platform/test_machine.h"

namespace platform_test {
namespace {
size_t misuseSeen = 0;  // faults the test said it caused
}  // namespace

void FreshMachine() {
  sim::Reset();
  misuseSeen = 0;
  sim::RegisterDialogTemplate(TEST_HIDDEN_DIALOG_ID, TEST_DIALOG_STYLE, TEST_HIDDEN_DIALOG_CAPTION, 0);
  sim::RegisterDialogTemplate(TEST_SHOWN_DIALOG_ID, TEST_DIALOG_STYLE | WS_VISIBLE, TEST_SHOWN_DIALOG_CAPTION,
                              TEST_SHOWN_DIALOG_CONTROLS);
}

std::string LeftBehind() {
  std::string left;
  for (const std::string& line : sim::OpenResources()) left += "open: " + line + "\n";
  const std::vector<std::string> faults = sim::Faults();
  for (size_t i = misuseSeen; i < faults.size(); ++i) left += "fault: " + faults[i] + "\n";
  if (sim::RunningModuleThreads() != 0) left += "a thread still runs\n";
  return left;
}

void ExpectMisuse(int calls) {
  const size_t caught = sim::Faults().size();
  EXPECT_EQ(caught - misuseSeen, static_cast<size_t>(calls)) << "faults caught for the misuse";
  misuseSeen = caught;
}

bool OnWine() { return false; }

bool SkipsWineQuirks() { return false; }

bool OfferOneCardDevice(tavrin::ComPtr<IUnknown>* keeper) {
  keeper->reset();  // the simulated service lives as long as the machine
  sim::CardDeviceSetup card;
  card.name = "Card";
  const int index = sim::AddCardDevice(card);
  EXPECT_EQ(index, 0);
  return index == 0;
}

void OfferEndpoints(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    sim::EndpointSetup endpoint;
    endpoint.id = id;
    sim::AddEndpoint(endpoint);
  }
}

void FailNthCall(machine::Part part, machine::Operation operation, int nth) {
  sim::InjectFailure(operation, nth, sim::Scope{part});
}

int CallCount(machine::Part part, machine::Operation operation) { return sim::CallCount(operation, sim::Scope{part}); }

}  // namespace platform_test
