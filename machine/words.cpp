/*
 * Translates between the words used for layouts, modes and Windows versions and the GUIDs or
 * version numbers behind them. For layouts and modes one constant table serves both directions: a
 * lookup by word falls back to parsing a braced GUID, and a lookup by GUID falls back to printing
 * one. Windows names have no such fallback and give nullptr when the table has no match. The GUID
 * parser and printer use the same byte order, so printed text parses back to the same bytes.
 */
#include "machine/words.h"

#include <cstdio>

#include "contract/layouts.h"

namespace machine {
namespace {

struct LayoutEntry {
  const char* word;
  const GUID* guid;
};

const LayoutEntry kLayouts[] = {
    {"headphones", &LAYOUT_HEADPHONES}, {"stereo", &LAYOUT_STEREO},     {"quad", &LAYOUT_QUAD},
    {"quad-b", &LAYOUT_QUAD_B},         {"5.1", &LAYOUT_5_1},           {"5.1-side", &LAYOUT_5_1_SIDE},
    {"6.1", &LAYOUT_6_1},               {"6.1-side", &LAYOUT_6_1_SIDE}, {"7.1", &LAYOUT_7_1},
    {"none", &LAYOUT_NONE},
};

struct ModeEntry {
  const char* word;
  const char* subkey;
  const GUID* guid;
};

const ModeEntry kModes[] = {
    {"gaming", "Gaming", &MODE_GAMING},
    {"entertainment", "Entertainment", &MODE_ENTERTAINMENT},
    {"audiocreation", "AudioCreation", &MODE_AUDIOCREATION},
};

}  // namespace

// Written out by hand, not built from kLayouts, so a word added to the table has to be added here
// too.
const char kLayoutWords[] = "headphones stereo quad quad-b 5.1 5.1-side 6.1 6.1-side 7.1, {GUID} or none";
const char kModeWords[] = "gaming entertainment audiocreation or {GUID}";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

std::optional<Guid> GuidFromText(const std::string& text) {
  // {11111111-2222-3333-4444-555555555555}: groups of 8, 4, 4, 4 and 12 hex digits.
  static const int kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits, 4 dashes and 2 braces make 38. The size is tested first, so front() and back() are
  // not reached on empty text and the indexing below stays in range.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string digits;
  size_t at = 1;
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < kGroups[g]; ++i, ++at) {
      if (HexDigit(text[at]) < 0) return std::nullopt;
      digits += text[at];
    }
    if (g < 4) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
  }
  auto byteAt = [&](size_t i) { return static_cast<uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1])); };
  // Written big-endian per field; Data1, Data2 and Data3 lie little-endian in memory.
  Guid guid;
  // Maps each memory byte to its place in the text: for "{11223344-5566-...}" bytes 0 to 5 become
  // 44 33 22 11 66 55. Data4 keeps the order of the text.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) guid.bytes[i] = byteAt(order[i]);
  return guid;
}

std::string GuidText(const Guid& guid) {
  const auto& b = guid.bytes;
  char text[40];
  // The text takes 38 characters and a terminator, which fits in the 40 bytes.
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::optional<Guid> LayoutFromWord(const std::string& word) {
  for (const auto& entry : kLayouts)
    if (word == entry.word) return Guid(*entry.guid);
  return GuidFromText(word);
}

std::optional<Guid> ModeFromWord(const std::string& word) {
  for (const auto& entry : kModes)
    if (word == entry.word) return Guid(*entry.guid);
  return GuidFromText(word);
}

std::string LayoutWord(const Guid& layout) {
  for (const auto& entry : kLayouts)
    if (layout == *entry.guid) return entry.word;
  return GuidText(layout);
}

std::string ModeWord(const Guid& mode) {
  for (const auto& entry : kModes)
    if (mode == *entry.guid) return entry.word;
  return GuidText(mode);
}

namespace {
const WindowsName kWindowsNames[] = {
    {"95", 1, 4, 0},   {"98", 1, 4, 10},  {"me", 1, 4, 90},  {"nt4", 2, 4, 0},  {"2000", 2, 5, 0}, {"xp", 2, 5, 1},
    {"2003", 2, 5, 2}, {"vista", 2, 6, 0}, {"7", 2, 6, 1},   {"8", 2, 6, 2},   {"10", 2, 10, 0},
};
}  // namespace

const char kWindowsWords[] = "95 98 me nt4 2000 xp 2003 vista 7 8 10";

const WindowsName* WindowsNamed(const std::string& word) {
  // Binds by reference: the address returned must be that of the table entry, not of a loop copy.
  for (const WindowsName& named : kWindowsNames)
    if (word == named.word) return &named;
  return nullptr;
}

const char* WindowsWord(const WindowsVersion& version) {
  // Other fields of the version, if it has them, play no part in the match. The platform id is
  // needed because "95" and "nt4" are both 4.0.
  for (const WindowsName& named : kWindowsNames)
    if (named.platformId == version.platformId && named.major == version.major && named.minor == version.minor)
      return named.word;
  return nullptr;
}

std::string ModeSubkey(const Guid& mode) {
  for (const auto& entry : kModes)
    if (mode == *entry.guid) return entry.subkey;
  return {};
}

}  // namespace machine
