/*
 * Turns device lines into CardDeviceSetup records, either one line at a time for a caller that
 * holds a WordReader or as a whole text. The words after `device` decide the path: an unquoted
 * number followed by `fails` adds a failure to a device already read, anything else sets up a new
 * one. Indexes follow the order of the lines, so a device must be set up before a line can name
 * it. Bad input leaves as a LineError, which ReadLines turns into a LineFailure with the line's
 * number.
 */
#include "machine/device_line.h"

#include <algorithm>
#include <set>

namespace machine {
namespace {

constexpr size_t kMaxDeviceName = 512;  // the descriptor's name field: a name that fills it has no NUL

// Serves both as the check for a known option and as the end mark of the open-ended `layouts`
// list, so an option missing here would be refused even if ReadDeviceSetup had a branch for it.
const std::set<std::string> kDeviceOptions = {
    "layouts", "current", "mode", "jack", "detection", "sync", "feature", "no-feature-list-on-control",
    "without", "descriptor-fails", "fails"};

}  // namespace

// Only an unquoted number counts: `device 0 fails ...` names device 0, while `device "0" fails
// ...` sets up a new device called 0.
bool NamesEarlierDevice(const WordReader& words) { return words.PeekNumberThen("fails"); }

DeviceFailure ReadDeviceFailure(WordReader& words, size_t devices) {
  DeviceFailure op;
  // DeviceIndex refuses an index not below `devices`, so the caller can index its list with the
  // result.
  op.device = words.DeviceIndex(devices);
  words.Expect("fails");
  op.failure = words.ReadFailure(NamedBy::Device);
  words.End();
  return op;
}

CardDeviceSetup ReadDeviceSetup(WordReader& words) {
  CardDeviceSetup device;
  device.name = words.Text("a device name");
  if (device.name.size() > kMaxDeviceName) {
    throw LineError{"expected a device name of at most 512 bytes (the size of the descriptor's name), found " +
                    std::to_string(device.name.size())};
  }
  // Kept until all options are read, because `current` may stand before the `layouts` list it
  // refers to.
  std::optional<Named> current;
  std::set<std::string> given;
  // Options that hold one value go through this; `sync`, `feature`, `without` and `fails` do not,
  // so they may be repeated and add up.
  auto once = [&](const std::string& option) {
    if (!given.insert(option).second) throw LineError{"expected " + option + " at most once, found it twice"};
  };
  while (!words.AtEnd()) {
    if (words.Current().quoted || !kDeviceOptions.count(words.Current().text)) {
      words.Fail("a device option (" + Join(kDeviceOptions) + ")");
    }
    const std::string option = words.Next();
    if (option == "layouts") {
      once(option);
      // The list replaces the default layouts rather than adding to them; `layouts` with nothing
      // after it leaves the device with none.
      device.layouts.clear();
      while (!words.AtEnd() && !(!words.Current().quoted && kDeviceOptions.count(words.Current().text))) {
        device.layouts.push_back(words.Layout().guid);
      }
    } else if (option == "current") {
      once(option);
      current = words.Layout();
    } else if (option == "mode") {
      once(option);
      device.mode = words.Mode().guid;
    } else if (option == "jack") {
      once(option);
      device.jackState = words.OneOf({"in", "out"}) == "in" ? 1 : 0;
    } else if (option == "detection") {
      once(option);
      device.detection = words.Number("a detection setting");
    } else if (option == "sync") {
      CardFeature entry;
      // `sync 2` appends the same entry as `feature 1 2`.
      entry.id = 1;
      if (words.PeekIs("unreadable")) {
        words.Skip();
        entry.readable = false;
      } else {
        entry.value = words.Number("a sync value or unreadable");
      }
      device.features.push_back(entry);
    } else if (option == "feature") {
      CardFeature entry;
      entry.id = words.Number("a feature id");
      entry.value = words.Number("a feature value");
      device.features.push_back(entry);
    } else if (option == "no-feature-list-on-control") {
      once(option);
      device.noFeatureListOnControl = true;
    } else if (option == "without") {
      std::string control = words.OneOf({"layout-control", "mode-control", "jack-control"});
      if (control == "layout-control") device.withoutLayoutControl = true;
      if (control == "mode-control") device.withoutModeControl = true;
      if (control == "jack-control") device.withoutJackControl = true;
    } else if (option == "descriptor-fails") {
      once(option);
      device.descriptorFails = true;
    } else {  // fails
      device.failures.push_back(words.ReadFailure(NamedBy::Device));
    }
  }
  if (current) {
    // With layouts headphones, stereo and quad, `current quad` gives item 2. A layout listed twice
    // gives its first position.
    const auto found = std::find(device.layouts.begin(), device.layouts.end(), current->guid);
    if (found == device.layouts.end()) {
      throw LineError{"expected current to name one of the device's layouts, found " + current->word};
    }
    device.currentItem = static_cast<int>(found - device.layouts.begin());
  } else {
    device.currentItem = static_cast<int>(FirstSpeakerItem(device.layouts));
  }
  return device;
}

std::variant<std::vector<CardDeviceSetup>, LineFailure> ReadDeviceDescription(const std::string& text) {
  std::vector<CardDeviceSetup> devices;
  const std::optional<LineFailure> failed = ReadLines(
      text,
      [&devices](int, const std::vector<Word>& line, const std::string& code) {
        WordReader words(line);
        if (!words.PeekIs("device")) {
          throw LineError{"a description holds only device lines and `device N fails` lines, found \"" + code + "\""};
        }
        words.Keyword("device");
        if (NamesEarlierDevice(words)) {
          const DeviceFailure fails = ReadDeviceFailure(words, devices.size());
          devices[static_cast<size_t>(fails.device)].failures.push_back(fails.failure);
        } else {
          devices.push_back(ReadDeviceSetup(words));
        }
      },
      [](int, const std::string&, const std::string&) {});
  // One bad line discards the devices read before it.
  if (failed) return *failed;
  return devices;
}

}  // namespace machine
