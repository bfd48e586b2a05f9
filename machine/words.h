// The words for layouts, operating modes and GUIDs that scenario files, traces and test messages
// use, and the GUIDs they stand for.
#pragma once
#include <optional>
#include <string>

#include "machine/model.h"

namespace machine {

// "headphones", "stereo", "quad", "quad-b", "5.1", "5.1-side", "6.1", "6.1-side", "7.1", "none",
// or a GUID in braces.
std::optional<Guid> LayoutFromWord(const std::string& word);
// "gaming", "entertainment", "audiocreation", or a GUID in braces.
std::optional<Guid> ModeFromWord(const std::string& word);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", digits in either case.
std::optional<Guid> GuidFromText(const std::string& text);

// The word of a layout, or the GUID in braces for a layout outside the catalogue.
std::string LayoutWord(const Guid& layout);
// The word of a mode, or the GUID in braces for another mode.
std::string ModeWord(const Guid& mode);
std::string GuidText(const Guid& guid);  // upper case, in braces

// The per-mode memory's subkey for a mode ("Gaming", ...), or empty for a mode outside the three.
std::string ModeSubkey(const Guid& mode);

// For messages: the words a layout or a mode may be written with.
extern const char kLayoutWords[];
extern const char kModeWords[];

// The value of a hexadecimal digit of either case, or -1.
int HexDigit(char c);
// Two lower-case hexadecimal digits per byte.
std::string HexBytes(const std::vector<uint8_t>& bytes);

}  // namespace machine
