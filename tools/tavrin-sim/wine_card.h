// The card as the runner's Windows machine speaks to the substitute device service: each device
// described in the words of scenario device lines, and each line of the service's journal read
// back as the effect it records.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/tavrin-sim/machine.h"

namespace scenario {

// The device line that describes `device` to the service. Throws std::runtime_error for a set-up
// the words cannot say.
std::string DescriptionLine(const CardDeviceSetup& device);

// A journal line ("<stamp> select|pause|resume|feature <device> <a> [<b>]") as the effect it
// records, with its stamp; nothing for a line of another shape or a device the machine lacks.
std::optional<std::pair<LONGLONG, Effect>> JournalEntry(const std::string& entry,
                                                        const std::vector<CardDeviceSetup>& devices);

}  // namespace scenario
