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

// Windows by the word a scenario file names it with: "95", "98", "me", "nt4", "2000", "xp", "2003",
// "vista", "7", "8", "10", each a platform id and a version.
struct WindowsName {
  const char* word;
  uint32_t platformId, major, minor;
};
// The Windows of a word, or none.
const WindowsName* WindowsNamed(const std::string& word);
// The word of a version's platform id, major and minor numbers, or nullptr for one with no word.
const char* WindowsWord(const WindowsVersion& version);
// For messages: the words Windows may be named with, "95 98 me nt4 2000 xp 2003 vista 7 8 10".
extern const char kWindowsWords[];

// For messages: the words a layout or a mode may be written with.
extern const char kLayoutWords[];
extern const char kModeWords[];

// The value of a hexadecimal digit of either case, or -1.
int HexDigit(char c);
// Two lower-case hexadecimal digits per byte.
std::string HexBytes(const std::vector<uint8_t>& bytes);

}  // namespace machine
