// `--timeline FILE.html`: what each scenario file did, as one self-contained page that needs no
// network. Each file is a table along its lines: a lane for the module, one per card device, one
// per Windows endpoint and one per registry value (the speaker values, the per-mode memory); each
// line puts its marks in the lanes it concerns: layouts selected, jack, mode, pauses, tool
// launches, registry writes, and each check's result at its line.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/scenario.h"

namespace scenario {

class Timeline {
 public:
  // A file begins; its lines follow through Observer().
  void Begin(const std::string& path, const Scenario& scenario);
  LineObserver Observer();
  // The file's outcome: "PASS", "FAIL", ...
  void End(const std::string& result);

  void Write(std::ostream& out) const;

 private:
  struct Mark {
    std::string kind;  // a CSS class: select, jack, check-pass, ...
    std::string text;
    std::string detail;  // shown on hover
  };
  struct Row {
    int line = 0;
    std::string text;
    bool note = false;
    std::vector<std::pair<std::string, Mark>> marks;  // by lane id
  };
  struct Lane {
    std::string id;
    std::string title;
    std::string detail;
  };
  struct File {
    std::string path;
    std::string result;
    std::vector<Lane> lanes;
    std::vector<Row> rows;
    std::vector<std::string> endpointIds;
  };

  const std::string& LaneFor(File& file, const std::string& id, const std::string& title, const std::string& detail);
  std::string RegistryLane(File& file, Hive hive, const std::string& key, const std::string* value);
  void Record(const LineRecord& record);

  std::vector<File> files_;
};

}  // namespace scenario
