// Why a change led to no effect: what the machine offered the module to look at for the device or
// endpoint the line concerns, and where that fell short of pairing them (the format page's rules:
// the ids in a device name, the capture interface before NT 6, the endpoints' texts from NT 6 on).
// The runner adds these to the trace after a change that the module answered with nothing; they
// depend only on the file, so both machines give the same.
#pragma once
#include <string>
#include <vector>

#include "tools/tavrin-sim/scenario.h"

namespace scenario {

// The ids a device's name carries, as the module reads them; `carried` counts them (0, 1 or 3).
struct NameIds {
  int carried = 0;
  uint32_t fourthField = 0;
  uint32_t deviceId = 0;
  uint32_t subsystemId = 0;
};
NameIds IdsOfName(const std::string& name);

// What a file has offered the module so far, kept line by line as the file runs, so that asking
// costs the same however long the file.
class NothingExplained {
 public:
  // Takes in a line that has been carried out.
  void Saw(const Command& command);
  // The reasons a change on the command's device or endpoint led to nothing, none when the file
  // offers what it needs.
  std::vector<std::string> Why(const Command& change) const;

 private:
  WindowsVersion version_;
  bool running_ = false;
  std::vector<CardDeviceSetup> devices_;
  std::vector<EndpointSetup> endpoints_;
  std::vector<std::string> captureInterfaces_;

  bool EndpointPath() const;
  void WhyDevice(int device, std::vector<std::string>* why) const;
  void WhyEndpoint(int endpoint, std::vector<std::string>* why) const;
};

// The same for the file's command `upTo`, with the lines before it seen.
std::vector<std::string> WhyNothing(const Scenario& scenario, const Command& upTo);

}  // namespace scenario
