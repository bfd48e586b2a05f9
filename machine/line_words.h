// The words of a line as scenario files and device descriptions write them: blanks between words,
// `#` to the end of the line a comment, double quotes around a word with blanks (`\"` a quote,
// every other backslash kept), `let NAME "TEXT"` lines and `${NAME}` inside later quoted words.
// A line that cannot be read throws LineError with what was expected and what was found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "machine/model.h"

namespace machine {

struct Word {
  std::string text;
  bool quoted = false;
};

// Why a line cannot be read: what was expected, and what was found.
struct LineError {
  std::string message;
};

// A line that cannot be read, named by its number (from 1).
struct LineFailure {
  int line = 0;
  std::string message;
};

// A layout or mode as written, with the GUID it names. `word` is the text shown in messages.
struct Named {
  Guid guid;
  std::string word;
};

// A decimal or 0x hexadecimal number of an unquoted word, up to 0xFFFFFFFF.
std::optional<uint32_t> NumberOf(const Word& word);
// The words, blank-separated, in order.
std::string Join(const std::set<std::string>& words);

// Reads a text line by line. A let line defines its text for later lines; a line that holds only
// a comment goes to `note` with the comment's text; every other line with words goes to `line`
// with its words and its text without the comment and outer blanks. Returns the first line that
// cannot be read (a LineError thrown by the reading or by either callback), or none.
using LineHandler = std::function<void(int number, const std::vector<Word>& words, const std::string& code)>;
using NoteHandler = std::function<void(int number, const std::string& code, const std::string& comment)>;
std::optional<LineFailure> ReadLines(const std::string& text, const LineHandler& line, const NoteHandler& note);
// Where a text's first line begins: after the byte order mark editors on Windows may put first.
size_t TextStart(const std::string& text);

// Reads the words of one line in turn, throwing LineError for what it does not find.
class WordReader {
 public:
  explicit WordReader(const std::vector<Word>& words) : words_(words) {}

  bool AtEnd() const { return at_ >= words_.size(); }
  bool PeekIs(const char* keyword) const { return !AtEnd() && !words_[at_].quoted && words_[at_].text == keyword; }
  bool PeekNumber() const { return !AtEnd() && NumberOf(words_[at_]).has_value(); }
  // The words after the current one, as the current one: whether the line goes on with an
  // unquoted number and then the keyword.
  bool PeekNumberThen(const char* keyword) const;
  // The current word, and taking it (there must be one).
  const Word& Current() const { return words_[at_]; }
  std::string Next() { return words_[at_++].text; }
  void Skip() { ++at_; }
  // The current word as a message shows it, or "the end of the line".
  std::string Found() const;
  [[noreturn]] void Fail(const std::string& expected) const;

  std::string Keyword(const std::string& what);
  void Expect(const char* keyword);
  std::string OneOf(std::initializer_list<const char*> choices);
  void End() const;
  std::string Text(const std::string& what);
  uint32_t Number(const std::string& what);
  Guid GuidWord(const std::string& what);
  Named Layout();
  Named Mode();
  // An operation that the line may name, and the call that fails (none: every call).
  Failure ReadFailure(NamedBy line);
  // The index of a device set up earlier, of `devices` so far.
  int DeviceIndex(size_t devices);

 protected:
  const std::vector<Word>& words_;
  size_t at_ = 0;
};

}  // namespace machine
