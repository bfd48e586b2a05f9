// The card's devices as scenario files and the substitute service's descriptions write them:
//   device "NAME" [layouts L...] [current L] [mode M] [jack in|out] [detection N] [sync N]
//          [sync unreadable] [feature ID N] [no-feature-list-on-control] [without CONTROL]
//          [descriptor-fails] [fails OPERATION [N]]
//   device DEV fails OPERATION [N]
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "machine/line_words.h"
#include "machine/model.h"

namespace machine {

// The rest of a device line after its word `device`, when it names a device set up earlier
// (`device DEV fails ...`): whether it does.
bool NamesEarlierDevice(const WordReader& words);
// A device line's name and options, to the end of the line.
CardDeviceSetup ReadDeviceSetup(WordReader& words);
// `DEV fails OPERATION [N]` after the word `device`, with `devices` set up so far.
struct DeviceFailure {
  int device = 0;
  Failure failure;
};
DeviceFailure ReadDeviceFailure(WordReader& words, size_t devices);

// A text of device lines and `device DEV fails` lines only (besides comments and let lines), each
// line's failures joined to its device: a card with those devices, or the first line at fault. A
// text without a device is a card that lists none.
std::variant<std::vector<CardDeviceSetup>, LineFailure> ReadDeviceDescription(const std::string& text);

}  // namespace machine
