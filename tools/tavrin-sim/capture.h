// tavrin-sim --capture OUT.scn (Windows build): the machine it runs on as a scenario file's set-up,
// read through the calls the module makes and through nothing that writes. tavrin-sim --record
// (record.h) starts from the same capture.
#pragma once
#include <windows.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace scenario {

// What the file's header says the capture was made for.
enum class Purpose { Capture, Record };

// The set-up lines of the running machine, with a header saying when and that it only read, and
// what a recording goes on to watch: each card device's DirectSound key as the legacy path finds it
// (empty where it finds none), and the ids of the endpoints in the order of their lines.
struct CapturedMachine {
  std::string text;
  size_t devices = 0;
  std::vector<std::string> speakerKeys;
  std::vector<std::string> endpointIds;
};
// COM must be initialised on the calling thread.
CapturedMachine CaptureMachine(Purpose purpose);

// Captures into the file at `path`; 0 when written, 2 when it could not be.
int RunCapture(const std::string& path, std::ostream& err);

// Makes the set-up of a scenario file (its lines before the first start) on this machine, captures
// it into `path`, and checks that the capture changed nothing there: the registry below the keys the
// module and Windows keep the values it reads in, and each card device's layout and counts. 0: the
// capture was written and changed nothing; 1: it changed something (listed on `err`); 2: the file
// or the machine failed; 3: this machine cannot make the file's set-up.
int RunSetUpCapture(const std::string& file, const std::string& path, std::ostream& err);

// ---- the capture's lines, their words, and the registry as they say it (capture_registry.cpp)

// The lines of a capture, each ended by a line end.
class CaptureWriter {
 public:
  void Line(const std::string& text) { out_ << text << "\n"; }
  // A comment line; a line end in `text` stands as a space, since it would end the comment.
  void Comment(const std::string& text);
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// A text as one quoted word; false when no word can hold it (a line end, a "${").
bool QuotedWord(const std::string& text, std::string* word);
// A registry value as the words after its name in a `registry set` line (`dword 6`, `layout 5.1`,
// `binary ...`, `sz "..."`), or nothing when no line can hold it.
std::optional<std::string> ValueWords(DWORD type, const std::vector<BYTE>& data);

// A key and everything below it, as the registry holds it now: one entry per key (no value; `empty`
// when it holds neither values nor subkeys), then one per value of that key, then the subkeys'.
struct RegistryEntry {
  std::string key;
  std::optional<std::string> value;
  bool empty = false;
  bool readable = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};
std::vector<RegistryEntry> ReadTree(HKEY root, const std::string& path);

// The key at `path` below `root` (named `rootWord` in the lines) and everything below it, as
// `registry` lines: a key only where it is empty, a value where a line can hold it, a comment
// saying why where none can.
void WriteTree(CaptureWriter& out, HKEY root, const char* rootWord, const std::string& path);

// The DirectSound key of the card device named `name`, as the legacy path finds it among the
// capture interfaces' `paths`, or empty when none matches.
std::string DirectSoundKey(const std::string& name, const std::vector<std::string>& paths);
// The speaker values below each device's DirectSound key (`keys`, by device; empty: none), as
// `registry` lines, and a comment for a device whose key holds none.
void WriteSpeakerValues(CaptureWriter& out, const std::vector<std::string>& keys);

// The key below HKCU where the module keeps its per-mode memory.
extern const char kModeMemoryKey[];

}  // namespace scenario
