// The registry as a capture writes it: the walk below a key, the words of its values, and the
// DirectSound speaker values where the legacy path looks for them. Only ever opened for reading.
#include "tools/tavrin-sim/capture.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "machine/words.h"
#include "platform/owners.h"

namespace scenario {

// Turns registry contents into scenario lines. ReadTree flattens a key and what lies below it into
// a list; WriteTree goes through that list and passes each readable value to WriteValue, which
// needs QuotedWord for the key and name and ValueWords for the data, and falls back to a comment
// when one of them has no answer. DirectSoundKey derives a key path from a device name and the
// interface paths, and WriteSpeakerValues takes such paths and writes what it finds below them
// through the same WriteValue. The functions share constants but no changing state.
const char kModeMemoryKey[] = "Software\\Quivel Tech\\RaDazazi";

namespace {

// Ends in a backslash because DirectSoundKey appends the next path piece directly.
constexpr char kHardwareProfileEnumPci[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI\\";
// Each word serves twice in WriteSpeakerValues: as a subkey of the DirectSound key and as the name
// of the value inside that subkey.
const char* const kSpeakerValues[] = {"Speaker Configuration", "Speaker Type"};

// Asks for the size first and the data second. A value that grows between the two calls no longer
// fits, so the second call fails and the value counts as unreadable.
bool ReadValue(HKEY key, const char* name, DWORD* type, std::vector<BYTE>* data) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
  data->assign(size, 0);
  // A value without data is still a value that was read: `type` is already set by the first call
  // and `data` stays empty.
  if (size == 0) return true;
  return RegQueryValueExA(key, name, nullptr, type, data->data(), &size) == ERROR_SUCCESS;
}

// A value as a `registry set` line, or a comment saying why it cannot be one.
void WriteValue(CaptureWriter& out, const char* root, const std::string& key, const std::string& name, DWORD type,
                const std::vector<BYTE>& data) {
  std::string keyWord, nameWord;
  if (!QuotedWord(key, &keyWord) || !QuotedWord(name, &nameWord)) {
    out.Comment("a value a scenario line cannot hold: " + key + " " + name);
    return;
  }
  // A REG_SZ gets here without words only when its text cannot be quoted, hence its own message.
  // Other values are described by type and size: a REG_DWORD of 2 bytes reads "is of type 4 with 2
  // bytes".
  if (const std::optional<std::string> words = ValueWords(type, data))
    out.Line("registry set " + std::string(root) + " " + keyWord + " " + nameWord + " " + *words);
  else if (type == REG_SZ)
    out.Comment(key + " \"" + name + "\" holds a text a scenario line cannot hold");
  else
    out.Comment(key + " \"" + name + "\" is of type " + std::to_string(type) + " with " + std::to_string(data.size()) +
                " bytes, which a scenario line cannot give");
}

// A hexadecimal field of a device name as the module reads it: 0 for any other character, the
// last eight digits of a longer one.
DWORD HexField(const std::string& text) {
  // Each digit shifts the value four bits, so digits before the last eight fall off the top:
  // "123456789" gives 0x23456789. An empty text gives 0.
  DWORD value = 0;
  for (char c : text) {
    const int digit = machine::HexDigit(c);
    if (digit < 0) return 0;
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  return value;
}

}  // namespace

// A line end would end the comment, so it stands as a space.
void CaptureWriter::Comment(const std::string& text) {
  std::string shown;
  for (char c : text) shown += (c == '\r' || c == '\n') ? ' ' : c;
  out_ << "# " << shown << "\n";
}

// A text as one quoted word, or nothing when the format has no way to write it: a line end, or a
// "${" that the reader would take for a name.
bool QuotedWord(const std::string& text, std::string* word) {
  if (text.find_first_of("\r\n") != std::string::npos || text.find("${") != std::string::npos) return false;
  *word = "\"";
  for (char c : text) *word += c == '"' ? std::string("\\\"") : std::string(1, c);
  *word += "\"";
  return true;
}

// Bytes 06 00 00 00 of a REG_DWORD become `dword 6`. The size is checked before each copy into a
// fixed-size variable.
std::optional<std::string> ValueWords(DWORD type, const std::vector<BYTE>& data) {
  if (type == REG_DWORD && data.size() == 4) {
    DWORD value = 0;
    std::memcpy(&value, data.data(), 4);
    return "dword " + std::to_string(value);
  }
  // Has to come before the general binary case, which would otherwise take 16-byte values too and
  // write them as plain bytes.
  if (type == REG_BINARY && data.size() == 16) {
    GUID layout;
    std::memcpy(&layout, data.data(), 16);
    return "layout " + machine::LayoutWord(machine::Guid(layout));
  }
  if (type == REG_BINARY && !data.empty())
    return "binary " + machine::HexBytes(std::vector<uint8_t>(data.begin(), data.end()));
  if (type == REG_SZ) {
    // Stored text may or may not end in a null, so the search for one is bounded by the size. The
    // bytes 'a', 'b', 0 give `sz "ab"`; anything after the first null is dropped.
    std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    text.resize(strnlen(text.c_str(), text.size()));
    std::string word;
    if (QuotedWord(text, &word)) return "sz " + word;
  }
  // Reached by empty binary data, a REG_DWORD that is not 4 bytes long, text that cannot be
  // quoted, and types not handled above.
  return std::nullopt;
}

// Calls itself for each subkey. A key that cannot be opened yields no entries at all, which sets
// it apart from an empty key, which yields one.
std::vector<RegistryEntry> ReadTree(HKEY root, const std::string& path) {
  std::vector<RegistryEntry> entries;
  tavrin::RegKey opened;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, opened.put()) != ERROR_SUCCESS) return entries;
  HKEY key = opened.get();
  std::vector<std::string> values, subkeys;
  char name[16384];
  for (DWORD index = 0;; ++index) {
    // The call overwrites `size` with the length of the name, so it must be reset to the full
    // buffer on each turn.
    DWORD size = sizeof name;
    if (RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    values.emplace_back(name, size);
  }
  for (DWORD index = 0;; ++index) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name, size);
  }
  RegistryEntry self;
  self.key = path;
  self.empty = values.empty() && subkeys.empty();
  entries.push_back(self);
  for (const std::string& value : values) {
    RegistryEntry entry;
    entry.key = path;
    entry.value = value;
    // A value that fails to read keeps its entry with `readable` false, so that WriteTree can
    // mention it.
    entry.readable = ReadValue(key, value.c_str(), &entry.type, &entry.data);
    entries.push_back(std::move(entry));
  }
  // The names are copied by now, so the key is closed before going down; the walk holds one key
  // open at a time however deep the tree is.
  opened.reset();
  for (const std::string& subkey : subkeys) {
    std::vector<RegistryEntry> below = ReadTree(root, path + "\\" + subkey);
    entries.insert(entries.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return entries;
}

void WriteTree(CaptureWriter& out, HKEY root, const char* rootWord, const std::string& path) {
  for (const RegistryEntry& entry : ReadTree(root, path)) {
    std::string keyWord;
    // An entry without a value stands for the key itself. A key that holds something gets no line,
    // since the lines for its contents already carry its path.
    if (!entry.value) {
      if (entry.empty && QuotedWord(entry.key, &keyWord))
        out.Line("registry key " + std::string(rootWord) + " " + keyWord);
    } else if (entry.readable) {
      WriteValue(out, rootWord, entry.key, *entry.value, entry.type, entry.data);
    } else {
      out.Comment(entry.key + " \"" + *entry.value + "\" could not be read");
    }
  }
}

std::string DirectSoundKey(const std::string& name, const std::vector<std::string>& paths) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Splits at each dash; two dashes in a row give an empty field, and the text after the last dash
  // is added below.
  for (size_t dash; (dash = name.find('-', start)) != std::string::npos; start = dash + 1)
    fields.push_back(name.substr(start, dash - start));
  fields.push_back(name.substr(start));
  DWORD deviceId = 0, subsystemId = 0;
  // The fifth field is the device id, and the last one, less its final character, the subsystem
  // id. With fewer than six fields both stay 0.
  if (fields.size() >= 6) {
    deviceId = HexField(fields[4]);
    const std::string& last = fields.back();
    subsystemId = HexField(last.empty() ? last : last.substr(0, last.size() - 1));
  }
  char pattern[64];
  // Fields "0044" and "12345678}" give VEN_7A31&DEV_0044&SUBSYS_12345678. The digits are upper
  // case, so the paths are raised to upper case before the search.
  std::snprintf(pattern, sizeof pattern, "VEN_7A31&DEV_%.4lX&SUBSYS_%.8lX", static_cast<unsigned long>(deviceId),
                static_cast<unsigned long>(subsystemId));
  std::string key;
  for (std::string path : paths) {
    for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (path.find(pattern) == std::string::npos) continue;
    // For `PCI#A#B#C` the pieces taken are A and B, giving `...\PCI\A\B\DirectSound`. A missing
    // '#' carries npos through to the check on `third`.
    const size_t first = path.find('#');
    const size_t second = first == std::string::npos ? first : path.find('#', first + 1);
    const size_t third = second == std::string::npos ? second : path.find('#', second + 1);
    if (third == std::string::npos) continue;
    // The loop goes on after a match, so the last matching path decides the key.
    key = kHardwareProfileEnumPci + path.substr(first + 1, second - first - 1) + "\\" +
          path.substr(second + 1, third - second - 1) + "\\DirectSound";
  }
  return key;
}

void WriteSpeakerValues(CaptureWriter& out, const std::vector<std::string>& keys) {
  for (size_t index = 0; index < keys.size(); ++index) {
    const std::string& base = keys[index];
    if (base.empty()) continue;
    bool any = false;
    for (const char* value : kSpeakerValues) {
      const std::string key = base + "\\" + value;
      tavrin::RegKey opened;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, opened.put()) != ERROR_SUCCESS) continue;
      // Set once the subkey opens, whether or not its value can be read; a subkey without a
      // readable value is written as a bare key below.
      any = true;
      DWORD type = 0;
      std::vector<BYTE> data;
      std::string keyWord;
      if (ReadValue(opened.get(), value, &type, &data)) {
        WriteValue(out, "hklm", key, value, type, data);
      } else if (QuotedWord(key, &keyWord)) {
        out.Line("registry key hklm " + keyWord);
      }
    }
    if (!any) out.Comment("device " + std::to_string(index) + " has no DirectSound speaker keys at " + base);
  }
}

}  // namespace scenario
