/*
 * Collects the marks of each scenario line into rows and lanes in memory, then prints them as HTML
 * tables. Begin opens a file and makes the lanes its set-up foretells; the function from Observer
 * hands each line record to Record, which adds one row and may add lanes; End stores the result,
 * and Write prints the lot. Record and End work on the last file begun, so a file must be begun
 * before its lines arrive and ended before the next begins. Marks name their lane by id, not by
 * column, so a lane that first appears late leaves the earlier rows valid.
 */
#include "tools/tavrin-sim/timeline.h"

#include <algorithm>

#include "machine/words.h"
#include "tools/tavrin-sim/junit.h"

namespace scenario {
namespace {

std::string HiveName(Hive hive) { return hive == Hive::LocalMachine ? "HKLM" : "HKCU"; }

// The last part of a registry path: what a lane's title can hold.
std::string LastPart(const std::string& key) {
  // For "A\B\C" this gives "C"; a key with no backslash comes back whole.
  const size_t slash = key.rfind('\\');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// A line as a lane shows it: a long quoted word (a registry path, a device path) cut short, since
// the line beside it and the lane's title give it whole.
std::string Abbreviated(const std::string& text) {
  // The limit counts both quotes. A longer word keeps its first 20 bytes, opening quote included,
  // then gets an ellipsis and a new closing quote; a word of exactly 24 stays whole.
  constexpr size_t kLongest = 24;
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '"') {
      shown += text[at++];
      continue;
    }
    // A quote that follows a backslash does not end the word. With no closing quote the scan runs
    // to the end of the text, substr takes what is there, and the outer loop then stops.
    size_t close = at + 1;
    while (close < text.size() && (text[close] != '"' || text[close - 1] == '\\')) ++close;
    const std::string word = text.substr(at, close + 1 - at);
    shown += word.size() > kLongest ? word.substr(0, kLongest - 4) + "\xE2\x80\xA6\"" : word;
    at = close + 1;
  }
  return shown;
}

// Begin makes lanes with these ids and Record works them out again from a device or endpoint
// number, so both must go through the same two functions for marks to land in the right column.
std::string DeviceLane(int device) { return "device-" + std::to_string(device); }
std::string EndpointLane(int endpoint) { return "endpoint-" + std::to_string(endpoint); }

// The kind of mark a command that is not a check leaves.
const char* CommandKind(const Operation& operation) {
  // The word returned becomes the mark's CSS class, so a new one needs a rule in kStyle to get a
  // colour. Commands not named here, such as those that add a device or an endpoint, fall through
  // to "setup".
  if (std::holds_alternative<CardJack>(operation)) return "jack";
  if (std::holds_alternative<CardMode>(operation)) return "mode";
  if (std::holds_alternative<CardLayout>(operation)) return "layout";
  if (std::holds_alternative<CardDetection>(operation)) return "detection";
  if (std::holds_alternative<CardNotify>(operation)) return "notify";
  if (std::holds_alternative<DeviceFails>(operation) || std::holds_alternative<EndpointServiceFails>(operation) ||
      std::holds_alternative<ShellFails>(operation))
    return "fails";
  if (std::holds_alternative<DeviceHangs>(operation)) return "hangs";
  if (std::holds_alternative<EndpointChange>(operation) || std::holds_alternative<EndpointNotify>(operation) ||
      std::holds_alternative<RegistrySet>(operation) || std::holds_alternative<RegistryDelete>(operation) ||
      std::holds_alternative<RegistryKey>(operation))
    return "windows";
  if (std::holds_alternative<Start>(operation) || std::holds_alternative<Stop>(operation) ||
      std::holds_alternative<Unload>(operation))
    return "lifecycle";
  return "setup";
}

// Class names here must match the kinds that Record and CommandKind give. In the two content
// strings the first space after the hex digits only ends the CSS escape; the second is the one
// that shows.
const char kStyle[] =
    "body{font:13px/1.35 system-ui,sans-serif;margin:1em;color:#222}"
    "h1{font-size:18px}h2{font-size:15px;margin:1.5em 0 .3em}"
    "table.timeline{border-collapse:collapse}"
    "th,td{border:1px solid #ccc;padding:2px 4px;vertical-align:top;text-align:left}"
    "th.lane{background:#f3f3f3;min-width:9em;max-width:18em}td{max-width:18em}th.lane small{display:block;color:#666;font-weight:normal;"
    "overflow-wrap:anywhere}"
    "td.line{color:#888;text-align:right}td.command{min-width:16em;max-width:28em}"
    "td.command code{white-space:pre-wrap;overflow-wrap:anywhere}"
    "tr.note td{background:#fafae8;color:#555;font-style:italic}"
    ".mark{display:block;margin:1px 0;padding:0 3px;border-radius:3px;overflow-wrap:anywhere}"
    ".select,.layout{background:#d9ecff}.jack{background:#ffe9c7}.mode,.detection,.notify{background:#efe0ff}"
    ".pause,.resume,.unadvise{background:#e6e6e6}.launch{background:#ffd6e8}.write,.delete{background:#dff5df}"
    ".endpoint,.windows{background:#e0f4f4}.post,.com,.feature{background:#f0f0f0}.fails,.hangs,.fault,.ended{background:#ffc9c9}"
    ".check-pass{background:#c9f0c9}.check-pass::before{content:'\\2713  '}"
    ".check-fail{background:#ff9e9e;font-weight:bold}.check-fail::before{content:'\\2717  '}"
    ".lifecycle{background:#333;color:#fff}.setup{color:#555}.why{background:#fff3b0;font-style:italic}";

// Counts each file's checks once the page is shown, and marks the page as ready.
const char kScript[] =
    "document.querySelectorAll('section.scenario').forEach(function(s){"
    "var passed=s.querySelectorAll('.mark.check-pass').length,failed=s.querySelectorAll('.mark.check-fail').length;"
    "s.querySelector('.summary').textContent=(passed+failed)+' checks, '+failed+' failed, '+"
    "s.querySelectorAll('th.lane').length+' lanes';});"
    "document.body.setAttribute('data-ready','yes');";

}  // namespace

void Timeline::Begin(const std::string& path, const Scenario& scenario) {
  // The reference taken next points into files_, so it holds only until another file is pushed.
  files_.push_back({});
  File& file = files_.back();
  file.path = path;
  // LaneFor is called here just to add the lane. The order of these calls is the order of the
  // columns: module, devices, endpoints, then registry lanes as they turn up.
  LaneFor(file, "module", "module", "the module's start and stop, posts, COM, threads and what it leaves");
  for (size_t device = 0; device < scenario.deviceNames.size(); ++device)
    LaneFor(file, DeviceLane(static_cast<int>(device)), "device " + std::to_string(device), scenario.deviceNames[device]);
  // Endpoints are numbered by the order of their add commands, found before any line has run. The
  // position in endpointIds is the number in the lane's id, so the two must grow together.
  for (const Command& command : scenario.commands) {
    if (const auto* endpoint = std::get_if<AddEndpoint>(&command.operation)) {
      const int index = static_cast<int>(file.endpointIds.size());
      file.endpointIds.push_back(endpoint->endpoint.id);
      LaneFor(file, EndpointLane(index), "endpoint " + std::to_string(index), endpoint->endpoint.id);
    }
  }
}

const std::string& Timeline::LaneFor(File& file, const std::string& id, const std::string& title,
                                     const std::string& detail) {
  // The first caller's title and detail stand: asking again for a known id changes nothing. That
  // lets Record call this for each mark without harming lanes already made.
  for (const Lane& lane : file.lanes)
    if (lane.id == id) return lane.id;
  // Adding a lane can move the vector's storage, so a reference returned earlier may dangle
  // afterwards. Copy the id if it must outlive the next call, as RegistryLane does by returning a
  // value.
  file.lanes.push_back({id, title, detail});
  return file.lanes.back().id;
}

// The lane of a registry value (or of a key, with no value), made at its first mark.
std::string Timeline::RegistryLane(File& file, Hive hive, const std::string& key, const std::string* value) {
  // The full path is what identifies a registry lane. A null value pointer means the key itself,
  // while an empty name means the key's default value: key "A\B" in HKCU gives "HKCU\A\B" for the
  // first and "HKCU\A\B\(default)" for the second.
  const std::string path = HiveName(hive) + "\\" + key + (value ? "\\" + (value->empty() ? "(default)" : *value) : "");
  // The id prefix is tested too, because the detail of other lanes is free text from the scenario
  // and could equal a path.
  for (const Lane& lane : file.lanes)
    if (lane.detail == path && lane.id.rfind("registry-", 0) == 0) return lane.id;
  // Lanes are never removed, so their count is a number no earlier registry lane has. With one
  // module, two devices and one endpoint the first is "registry-4"; numbering does not start at
  // zero.
  const std::string id = "registry-" + std::to_string(file.lanes.size());
  const std::string title = value ? (value->empty() ? "(default)" : *value) + " in " + LastPart(key) : "key " + LastPart(key);
  return LaneFor(file, id, title, path);
}

LineObserver Timeline::Observer() {
  // The function holds a pointer to this object, so the Timeline must stay alive and in place
  // while it is in use. It follows files_.back(), so it serves whichever file was begun last.
  return [this](const LineRecord& record) { Record(record); };
}

void Timeline::Record(const LineRecord& record) {
  // With no file begun, back() on the empty vector is undefined behaviour.
  File& file = files_.back();
  const Command& command = *record.command;
  Row row;
  row.line = command.line;
  row.text = command.text;
  const Operation& operation = command.operation;
  // A note becomes a row without marks and returns early, so nothing else in its record is shown.
  if (const auto* note = std::get_if<Note>(&operation)) {
    row.note = true;
    row.text = note->text;
    file.rows.push_back(row);
    return;
  }
  // The lane a command or check concerns.
  std::string lane = "module";
  // The branches are chosen at compile time because only some operation types have a device,
  // endpoint or hive member. Types not listed keep "module". A registry command or check can
  // create its lane here, even when no value is ever written.
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, CardJack> || std::is_same_v<T, CardMode> || std::is_same_v<T, CardLayout> ||
                      std::is_same_v<T, CardDetection> || std::is_same_v<T, CardNotify> || std::is_same_v<T, DeviceFails> ||
                      std::is_same_v<T, DeviceHangs> ||
                      std::is_same_v<T, ExpectCardLayout> || std::is_same_v<T, ExpectCardCount> ||
                      std::is_same_v<T, ExpectCardNotPaused> || std::is_same_v<T, ExpectMemory>) {
          lane = DeviceLane(op.device);
        } else if constexpr (std::is_same_v<T, EndpointChange> || std::is_same_v<T, EndpointNotify> ||
                             std::is_same_v<T, ExpectEndpoint>) {
          lane = EndpointLane(op.endpoint);
        } else if constexpr (std::is_same_v<T, RegistrySet> || std::is_same_v<T, ExpectRegistryValue> ||
                             std::is_same_v<T, ExpectWrites>) {
          lane = RegistryLane(file, op.hive, op.key, &op.value);
        } else if constexpr (std::is_same_v<T, RegistryDelete>) {
          // A delete that names no value goes to the key's own lane, apart from the lanes of its
          // values.
          lane = RegistryLane(file, op.hive, op.key, op.value ? &*op.value : nullptr);
        } else if constexpr (std::is_same_v<T, RegistryKey> || std::is_same_v<T, ExpectRegistryKey>) {
          lane = RegistryLane(file, op.hive, op.key, nullptr);
        }
      },
      operation);
  // An add command is matched by name to a lane that Begin made, since that lane's detail holds
  // the device name. Without a match the mark stays in the module lane.
  if (const auto* add = std::get_if<AddDevice>(&operation)) {
    const auto found = std::find_if(file.lanes.begin(), file.lanes.end(),
                                    [&](const Lane& l) { return l.id.rfind("device-", 0) == 0 && l.detail == add->device.name; });
    if (found != file.lanes.end()) lane = found->id;
  }
  if (const auto* add = std::get_if<AddEndpoint>(&operation)) {
    const auto found = std::find(file.endpointIds.begin(), file.endpointIds.end(), add->endpoint.id);
    if (found != file.endpointIds.end()) lane = EndpointLane(static_cast<int>(found - file.endpointIds.begin()));
  }
  // A check counts as failed exactly when the record carries an actual value, which is then shown
  // on hover.
  if (record.check) {
    row.marks.push_back({lane, {record.actual ? "check-fail" : "check-pass", Abbreviated(command.text),
                                record.actual ? "actual: " + *record.actual : "held"}});
  } else {
    row.marks.push_back({lane, {CommandKind(operation), Abbreviated(command.text), command.text}});
  }
  // Each effect picks its own lane, which may differ from the command's. Its short text is cut out
  // of the trace line, so the separators searched for below must follow the wording of TraceLine;
  // the whole line stays on hover.
  for (const Effect& effect : record.effects) {
    const std::string line = TraceLine(effect);
    const std::string by = " (by the " + TraceActorName(effect.actor) + ")";
    std::string effectLane = "module";
    std::string kind;
    std::string text = line;
    switch (effect.kind) {
      case EffectKind::Select:
        effectLane = DeviceLane(effect.device);
        kind = "select";
        text = "select " + machine::LayoutWord(effect.layout);
        break;
      case EffectKind::Pause:
      case EffectKind::Resume:
      case EffectKind::Unadvise:
      case EffectKind::FeatureWrite:
        effectLane = DeviceLane(effect.device);
        kind = effect.kind == EffectKind::Pause ? "pause" : effect.kind == EffectKind::Resume ? "resume"
               : effect.kind == EffectKind::Unadvise ? "unadvise" : "feature";
        // Keeps what stands before " device " and, except for a feature write, adds the last word
        // with its leading space: "x device 0 y" becomes "x y".
        text = line.substr(0, line.find(" device "));
        if (effect.kind != EffectKind::FeatureWrite) text += line.substr(line.rfind(' '));
        break;
      case EffectKind::ValueSet:
        effectLane = RegistryLane(file, effect.hive, effect.key, &effect.valueName);
        kind = "write";
        text = "set " + line.substr(line.find(" = ") + 3);
        break;
      case EffectKind::ValueDeleted:
        effectLane = RegistryLane(file, effect.hive, effect.key, &effect.valueName);
        kind = "delete";
        text = "delete";
        break;
      case EffectKind::KeyCreated:
      case EffectKind::KeyDeleted:
        effectLane = RegistryLane(file, effect.hive, effect.key, nullptr);
        kind = "write";
        text = effect.kind == EffectKind::KeyCreated ? "create key" : "delete key";
        break;
      case EffectKind::Launched: {
        kind = "launch";
        const std::string& parameters = effect.launch.parameters;
        // The launch belongs to the endpoint whose id opens the parameters. The added space keeps
        // "ep1" from matching "ep10 ...", and empty ids are skipped because they would match any
        // parameters that begin with a space. Without a match the mark stays in the module lane.
        for (size_t e = 0; e < file.endpointIds.size(); ++e) {
          if (!file.endpointIds[e].empty() && parameters.rfind(file.endpointIds[e] + " ", 0) == 0) effectLane = EndpointLane(static_cast<int>(e));
        }
        // Shows the last word only. With no space, rfind gives npos, adding 1 wraps to 0, and the
        // whole text is kept.
        text = "launch " + parameters.substr(parameters.rfind(' ') + 1);
        break;
      }
      case EffectKind::EndpointChanged:
        effectLane = EndpointLane(effect.endpoint);
        kind = "endpoint";
        text = line.substr(line.find(": ") + 2);
        break;
      case EffectKind::Posted: kind = "post"; break;
      case EffectKind::ComInit:
      case EffectKind::ComInitRefused:
      case EffectKind::ComUninit: kind = "com"; break;
      case EffectKind::WrongApartmentCall: kind = "fault"; break;
      case EffectKind::MachineNote: kind = "note"; break;
    }
    row.marks.push_back({effectLane, {kind, text, line + by}});
  }
  // Reasons why nothing happened sit beside the command's own mark, in the same lane.
  for (const std::string& why : record.whyNothing) row.marks.push_back({lane, {"why", "nothing: " + why, why}});
  if (!record.ended.empty()) row.marks.push_back({"module", {"ended", record.ended, "the rest of the file was not run"}});
  // A lane the set-up did not make (a change naming a device the file never set up) still shows.
  for (const auto& mark : row.marks) LaneFor(file, mark.first, mark.first, "");
  file.rows.push_back(row);
}

void Timeline::End(const std::string& result) {
  // Without a file begun the result is dropped.
  if (!files_.empty()) files_.back().result = result;
}

// Runs after the lines have been recorded, so the header row already knows the lanes that appeared
// late. Text from scenarios goes through XmlText; lane ids and mark kinds are printed as they are,
// which relies on their being built from fixed words and numbers.
void Timeline::Write(std::ostream& out) const {
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing outside the page may be fetched.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'\">\n<title>tavrin-sim timeline</title>\n<style>"
      << kStyle << "</style>\n</head>\n<body data-ready=\"no\">\n<h1>tavrin-sim timeline</h1>\n";
  for (const File& file : files_) {
    out << "<section class=\"scenario\" data-file=\"" << XmlText(file.path) << "\" data-result=\"" << XmlText(file.result)
        << "\">\n<h2>" << XmlText(file.path) << ": " << XmlText(file.result) << "</h2>\n<p class=\"summary\"></p>\n"
        << "<table class=\"timeline\">\n<thead><tr><th>line</th><th>command</th>";
    for (const Lane& lane : file.lanes) {
      out << "<th class=\"lane\" data-lane=\"" << lane.id << "\" title=\"" << XmlText(lane.detail) << "\">"
          << XmlText(lane.title) << "<small>" << XmlText(lane.detail) << "</small></th>";
    }
    out << "</tr></thead>\n<tbody>\n";
    for (const Row& row : file.rows) {
      if (row.note) {
        // The note spans the command column and all lanes: with 4 lanes the colspan is 5, next to
        // the line number's own cell.
        out << "<tr class=\"note\" data-line=\"" << row.line << "\"><td class=\"line\">" << row.line << "</td><td colspan=\""
            << file.lanes.size() + 1 << "\"># " << XmlText(row.text) << "</td></tr>\n";
        continue;
      }
      out << "<tr data-line=\"" << row.line << "\"><td class=\"line\">" << row.line << "</td><td class=\"command\"><code>"
          << XmlText(row.text) << "</code></td>";
      for (const Lane& lane : file.lanes) {
        out << "<td data-lane=\"" << lane.id << "\">";
        // Each cell scans all the row's marks for its lane, so several marks in one lane keep the
        // order in which Record added them, the command first.
        for (const auto& [id, mark] : row.marks) {
          if (id != lane.id) continue;
          out << "<span class=\"mark " << mark.kind << "\" title=\"" << XmlText(mark.detail) << "\">" << XmlText(mark.text)
              << "</span>";
        }
        out << "</td>";
      }
      out << "</tr>\n";
    }
    out << "</tbody>\n</table>\n</section>\n";
  }
  // The script comes after the tables because it runs as soon as it is parsed and needs the
  // sections to exist. It fills the empty summaries and turns data-ready from "no" to "yes".
  out << "<script>" << kScript << "</script>\n</body>\n</html>\n";
}

}  // namespace scenario
