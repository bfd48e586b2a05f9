// The words of scenario files for layouts and operating modes, and the GUIDs they stand for.
#pragma once
#include <optional>
#include <string>

#include "tools/tavrin-sim/machine.h"

namespace scenario {

// "headphones", "stereo", ..., "7.1", "none", or a GUID in braces.
std::optional<Guid> LayoutFromWord(const std::string& word);
// "gaming", "entertainment", "audiocreation", or a GUID in braces.
std::optional<Guid> ModeFromWord(const std::string& word);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", either case.
std::optional<Guid> GuidFromText(const std::string& text);

// The word of a layout, or the GUID in braces for a layout outside the catalogue.
std::string LayoutWord(const Guid& layout);
std::string ModeWord(const Guid& mode);
std::string GuidText(const Guid& guid);  // upper case, in braces

// The per-mode memory's subkey for a mode ("Gaming", ...), or empty for a mode outside the three.
std::string ModeSubkey(const Guid& mode);

extern const char kLayoutWords[];  // for messages: the words a layout may be written with
extern const char kModeWords[];

}  // namespace scenario
