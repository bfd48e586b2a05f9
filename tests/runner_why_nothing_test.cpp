// Why a change led to nothing: the reasons the runner gives from what the file offered the module.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/sim_machine.h"
#include "tools/tavrin-sim/why_nothing.h"

namespace scenario {
namespace {

// The ids a name carries, as the format page gives them.
TEST(RunnerWhyNothing, TheIdsOfADeviceName) {
  struct Case {
    const char* name;
    // Counts the fields the name supplies, not the ones that read as numbers: 1G reads 0 and still
    // counts, so a 0 among the ids does not by itself mean that one is missing.
    int carried;
    uint32_t fourth, device, subsystem;
  };
  // The fourth field needs a dash after it: a-b-c-d carries nothing, a-b-c-FF-x one id. The last
  // character of the sixth field is not part of the subsystem id: 000000311 gives 00000031, so
  // 0x31, and 123456789AB first drops its B, then keeps the last eight digits of 123456789A.
  const Case cases[] = {
      {"Speakers-7A31-0-2d4-5-00000031A", 3, 0x2D4, 0x5, 0x31},
      {"Card-1-0-0-5-000000311", 3, 0, 5, 0x31},
      {"a-b-c-FF-x", 1, 0xFF, 0, 0},          // four dashes: the fourth field only
      {"a-b-c-d", 0, 0, 0, 0},                // three
      {"a-b-c-1G-5-123456789AB", 3, 0, 5, 0x3456789A},  // not hexadecimal reads 0; the last eight digits count
  };
  for (const Case& c : cases) {
    const NameIds ids = IdsOfName(c.name);
    EXPECT_EQ(ids.carried, c.carried) << c.name;
    EXPECT_EQ(ids.fourthField, c.fourth) << c.name;
    EXPECT_EQ(ids.deviceId, c.device) << c.name;
    EXPECT_EQ(ids.subsystemId, c.subsystem) << c.name;
  }
}

// The last line of each text led to nothing; the reasons given for it.
TEST(RunnerWhyNothing, NamesWhatTheModuleHadToLookAt) {
  const std::string card = "device \"Card-1-0-0-5-000000311\"\n";
  // Holds the ids of the card's name, padded with zeros: 5 as dev_0005, 31 as subsys_00000031. The
  // path is in lower case and the reason below in upper case, so the match must ignore case.
  const std::string interface =
      "capture-interface \"\\\\?\\pci#ven_7a31&dev_0005&subsys_00000031&rev_04#4&2b8260c3&0&00f0#{x}\\wave\"\n";
  struct Case {
    std::string text;
    // Otherwise the opening words of the one reason expected.
    std::string reason;  // empty: none
  };
  // The system and the changed side decide what is searched: a card change looks for a capture
  // interface on XP and for an endpoint on Windows 7, while an endpoint change looks for a device.
  const Case cases[] = {
      {"windows xp\n" + card + "start\ncard 0 jack in\n",
       "no capture interface matched device 0's name: none of the 0 capture interface paths holds "
       "VEN_7A31&DEV_0005&SUBSYS_00000031"},
      {"windows xp\n" + card + interface + "start\ncard 0 jack in\n", ""},
      {"windows xp\n" + card + "card 0 jack in\n", "the module is not running"},
      {"windows 7\n" + card + "endpoint E prop \"nothing\"\nstart\nendpoint-change 0 channels 6\n",
       "endpoint 0 matches no device: none of its 1 wide texts holds all three ids of a device in sync"},
      {"windows 7\n" + card + "endpoint E prop \"0 5 31\"\nstart\nendpoint-change 0 channels 6\n", ""},
      {"windows 7\n" + card + "endpoint E prop-lpstr \"0 5 31\"\nstart\nendpoint-change 0 channels 6\n",
       "endpoint 0 matches no device: none of its 0 wide texts"},
      {"windows 7\n" + card + "endpoint E prop \"0 5 31\" spdif\nstart\nendpoint-change 0 channels 6\n",
       "endpoint 0 leads to an S/PDIF interface, so it pairs with no device"},
      {"windows 7\ndevice \"Plain name\"\nendpoint E prop \"0 5 31\"\nstart\ncard 0 jack in\n",
       "device 0's name carries 0 of the three ids, so no endpoint pairs with it"},
      {"windows 7\ndevice \"Card-1-0-0-5-000000311\" sync 0\nendpoint E prop \"0 5 31\"\nstart\ncard 0 jack in\n",
       "device 0's sync setting is 0, so no endpoint pairs with it"},
      {"windows 7\n" + card + "endpoint E prop \"0 5 3\"\nstart\ncard 0 jack in\n",
       "device 0 pairs with no endpoint: no wide text of the 1 endpoints holds its ids 0, 5 and 31"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseScenario(c.text);
    // Stops here on a row that does not parse, since std::get would throw.
    ASSERT_TRUE(std::holds_alternative<Scenario>(parsed)) << c.text;
    const Scenario& scenario = std::get<Scenario>(parsed);
    // No machine runs: the answer comes from the parsed text and its last command, so a row must
    // end with the change it asks about.
    const std::vector<std::string> why = WhyNothing(scenario, scenario.commands.back());
    if (c.reason.empty()) {
      EXPECT_TRUE(why.empty()) << c.text << " gave " << (why.empty() ? "" : why.front());
    } else {
      // Must stop the test on an empty list, because front() below needs an element.
      ASSERT_EQ(why.size(), 1u) << c.text;
      EXPECT_EQ(why.front().rfind(c.reason, 0), 0u) << c.text << " gave " << why.front();
    }
  }
}

// In the trace, a change that reached nothing on the other side says why; one that did, nothing.
TEST(RunnerWhyNothing, TheTraceSaysWhyAfterTheLine) {
  // Each text gets a fresh machine, so no state passes from one trace to the next.
  auto traced = [](const std::string& text) {
    SimMachine machine;
    std::ostringstream trace;
    RunScenario(std::get<Scenario>(ParseScenario(text)), machine, true, trace);
    return trace.str();
  };
  const std::string lonely = traced("windows xp\ndevice \"Card-1-0-0-5-000000311\" current 5.1\nstart\ncard 0 jack in\n");
  // The card did select an item, yet a reason is still due, because nothing was reached on the
  // other side.
  EXPECT_NE(lonely.find("select device 0 item 0 (headphones)\n"), std::string::npos) << lonely;
  EXPECT_NE(lonely.find("        [why nothing] no capture interface matched device 0's name"), std::string::npos) << lonely;
  const std::string paired = traced(
      "windows 7\ndevice \"Card-1-0-0-5-000000311\" current 5.1\nendpoint E channels 2 prop \"0 5 31\"\nstart\n"
      "card 0 layout 7.1\n");
  // Shows that the change did reach endpoint E, so the missing reason below cannot come from a run
  // that did nothing.
  EXPECT_NE(paired.find("\"E 0000063F\""), std::string::npos) << paired;
  EXPECT_EQ(paired.find("why nothing"), std::string::npos) << paired;
}

}  // namespace
}  // namespace scenario
