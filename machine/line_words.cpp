/*
 * Splits text into lines and words, and gives callers a reader that takes a line's words one by
 * one. ReadLines runs each line through SplitLine, which expands `${NAME}` from the lets gathered
 * so far, then keeps a let for itself or hands the words to a callback. The callback usually wraps
 * them in a WordReader, whose position moves forward only when a word is taken. Errors are thrown
 * as LineError from any depth and caught in ReadLines, which adds the line number and stops there.
 */
#include "machine/line_words.h"

#include "machine/words.h"

namespace machine {
namespace {

using Failed = LineError;

// Editors on Windows begin a UTF-8 text with it; it is no part of the first line.
const char kByteOrderMark[] = "\xEF\xBB\xBF";

std::string Shown(const Word& word) { return "\"" + word.text + "\""; }

// The carriage return counts as a blank, so lines ending in CR LF read the same as lines ending in
// LF.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsNameChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '-');
}

// The text of a quoted word: `\"` is a quote, every other backslash stays; `${NAME}` is replaced.
std::string Unquote(const std::string& raw, const std::map<std::string, std::string>& lets) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    // SplitLine leaves the backslash and quote together in the raw text, and this is where the
    // pair becomes one quote.
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') {
      text += '"';
      ++i;
    } else if (raw[i] == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
      size_t close = raw.find('}', i + 2);
      if (close == std::string::npos) throw Failed{"expected } to close ${ in a quoted word"};
      std::string name = raw.substr(i + 2, close - i - 2);
      auto found = lets.find(name);
      if (found == lets.end()) throw Failed{"expected a text defined by an earlier let, found ${" + name + "}"};
      text += found->second;
      // Continues after the closing brace, so the inserted text is not scanned again: a `${` or
      // `\"` that comes from a let stays as it is.
      i = close;
    } else {
      text += raw[i];
    }
  }
  return text;
}

// Splits a line into words. `code` receives the line without its comment, `comment` the comment.
std::vector<Word> SplitLine(const std::string& line, const std::map<std::string, std::string>& lets, std::string* code,
                            std::string* comment) {
  std::vector<Word> words;
  size_t i = 0;
  size_t codeEnd = line.size();
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
      continue;
    }
    // Reached only outside quotes, so `"a#b"` is one word. An unquoted `a#b` is the word `a` and
    // the comment `b`, since the loop for plain words stops at `#` too.
    if (line[i] == '#') {
      codeEnd = i;
      *comment = line.substr(i + 1);
      break;
    }
    if (line[i] == '"') {
      std::string raw;
      size_t j = i + 1;
      bool closed = false;
      while (j < line.size()) {
        // An escaped quote must be recognised before the test for a closing one, or it would end
        // the word early.
        if (line[j] == '\\' && j + 1 < line.size() && line[j + 1] == '"') {
          raw += "\\\"";
          j += 2;
        } else if (line[j] == '"') {
          closed = true;
          break;
        } else {
          raw += line[j++];
        }
      }
      if (!closed) throw Failed{"expected a closing quote before the end of the line"};
      ++j;
      // Keeps `"a"b` from being read as two words; a comment may follow the quote directly.
      if (j < line.size() && !IsBlank(line[j]) && line[j] != '#') {
        throw Failed{"expected a blank after the closing quote, found '" + std::string(1, line[j]) + "'"};
      }
      words.push_back({Unquote(raw, lets), true});
      i = j;
      continue;
    }
    std::string text;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
      if (line[i] == '"') throw Failed{"expected a blank before a quote (a quote may only start a word)"};
      text += line[i++];
    }
    words.push_back({text, false});
  }
  // The code keeps its quotes and `${NAME}` as written, unlike the words, so messages can show the
  // line as its writer knows it.
  std::string kept = line.substr(0, codeEnd);
  size_t first = kept.find_first_not_of(" \t\r");
  size_t last = kept.find_last_not_of(" \t\r");
  *code = first == std::string::npos ? std::string() : kept.substr(first, last - first + 1);
  return words;
}

// Expects the whole line, with `let` as its first word.
void ReadLet(const std::vector<Word>& words, std::map<std::string, std::string>& lets) {
  if (words.size() < 2 || words[1].quoted) throw Failed{"expected a name after let"};
  const std::string& name = words[1].text;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0)) throw Failed{"expected a name of letters, digits, _ and - after let, found \"" + name + "\""};
  }
  if (words.size() < 3) throw Failed{"expected a text after let " + name + ", found the end of the line"};
  if (words.size() > 3) throw Failed{"expected the end of the line, found \"" + words[3].text + "\""};
  // A later let of the same name replaces the text for the lines that follow. A quoted text was
  // already expanded by SplitLine, so one let can build on earlier ones.
  lets[name] = words[2].text;
}

}  // namespace

std::optional<uint32_t> NumberOf(const Word& word) {
  if (word.quoted || word.text.empty()) return std::nullopt;
  const std::string& t = word.text;
  uint64_t value = 0;
  // A bare `0x` is too short for this branch and fails below at its `x`; so does an upper-case
  // `0X` prefix.
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    for (size_t i = 2; i < t.size(); ++i) {
      const int digit = HexDigit(t[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<uint64_t>(digit);
      // Tested after each digit, so the 64-bit value cannot wrap however long the word is.
      // 0xFFFFFFFF passes, and a further digit makes it too large.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  }
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string Join(const std::set<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The array's size includes its terminating NUL, hence the one less: the text starts at 3 after a
// mark, else at 0.
size_t TextStart(const std::string& text) { return text.rfind(kByteOrderMark, 0) == 0 ? sizeof kByteOrderMark - 1 : 0; }

std::optional<LineFailure> ReadLines(const std::string& text, const LineHandler& line, const NoteHandler& note) {
  std::map<std::string, std::string> lets;
  int lineNumber = 0;
  size_t from = TextStart(text);
  // An empty text still counts as one line. `a` with a newline after it gives two, the second
  // empty and passed to neither callback.
  while (from <= text.size()) {
    size_t newline = text.find('\n', from);
    if (newline == std::string::npos) newline = text.size();
    const std::string written = text.substr(from, newline - from);
    ++lineNumber;
    // Moved on before the line is handled; `newline` itself stays for the end test at the bottom
    // of the loop.
    from = newline + 1;
    try {
      std::string code;
      std::string comment;
      const std::vector<Word> words = SplitLine(written, lets, &code, &comment);
      if (words.empty()) {
        // A comment of blanks only, such as a lone `#`, yields no note.
        const size_t start = comment.find_first_not_of(" \t");
        if (code.empty() && start != std::string::npos) {
          const size_t end = comment.find_last_not_of(" \t\r");
          note(lineNumber, code, comment.substr(start, end - start + 1));
        }
      } else if (!words[0].quoted && words[0].text == "let") {
        ReadLet(words, lets);
      } else {
        line(lineNumber, words, code);
      }
    } catch (const LineError& failed) {
      return LineFailure{lineNumber, failed.message};
    }
    if (newline == text.size()) break;
  }
  return std::nullopt;
}

// ---- WordReader

bool WordReader::PeekNumberThen(const char* keyword) const {
  // Looks ahead without taking anything, so the caller can still choose how to read the line.
  return PeekNumber() && at_ + 1 < words_.size() && !words_[at_ + 1].quoted && words_[at_ + 1].text == keyword;
}

std::string WordReader::Found() const { return AtEnd() ? "the end of the line" : Shown(words_[at_]); }

void WordReader::Fail(const std::string& expected) const { throw Failed{"expected " + expected + ", found " + Found()}; }

std::string WordReader::Keyword(const std::string& what) {
  if (AtEnd() || words_[at_].quoted) Fail(what);
  return words_[at_++].text;
}

void WordReader::Expect(const char* keyword) {
  if (!PeekIs(keyword)) Fail(std::string(keyword));
  ++at_;
}

std::string WordReader::OneOf(std::initializer_list<const char*> choices) {
  std::string list;
  // The list for the message grows as choices are ruled out, so it is complete when Fail is
  // reached: `expected in|out, found ...`. Fail does not return, so no result is needed after it.
  for (const char* c : choices) {
    if (PeekIs(c)) {
      ++at_;
      return c;
    }
    list += (list.empty() ? "" : "|") + std::string(c);
  }
  Fail(list);
}

void WordReader::End() const {
  if (!AtEnd()) Fail("the end of the line");
}

// Takes quoted and plain words alike, including an empty quoted one.
std::string WordReader::Text(const std::string& what) {
  if (AtEnd()) Fail(what);
  return words_[at_++].text;
}

uint32_t WordReader::Number(const std::string& what) {
  if (AtEnd()) Fail(what + " (decimal or 0x hexadecimal)");
  // The position moves only after success, so Fail shows the word that was refused.
  auto value = NumberOf(words_[at_]);
  if (!value) Fail(what + " (decimal or 0x hexadecimal, at most 0xFFFFFFFF)");
  ++at_;
  return *value;
}

Guid WordReader::GuidWord(const std::string& what) {
  if (AtEnd() || words_[at_].quoted) Fail(what);
  auto guid = GuidFromText(words_[at_].text);
  if (!guid) Fail(what);
  ++at_;
  return *guid;
}

Named WordReader::Layout() {
  if (AtEnd() || words_[at_].quoted) Fail(std::string("a layout (") + kLayoutWords + ")");
  auto guid = LayoutFromWord(words_[at_].text);
  if (!guid) Fail(std::string("a layout (") + kLayoutWords + ")");
  // Braced initialisers run left to right, and the step past the word comes with the last one.
  return {*guid, words_[at_++].text};
}

Named WordReader::Mode() {
  if (AtEnd() || words_[at_].quoted) Fail(std::string("a mode (") + kModeWords + ")");
  auto guid = ModeFromWord(words_[at_].text);
  if (!guid) Fail(std::string("a mode (") + kModeWords + ")");
  return {*guid, words_[at_++].text};
}

Failure WordReader::ReadFailure(NamedBy line) {
  std::set<std::string> names;
  // Only the operations this kind of line may name are accepted, and the same set supplies the
  // message.
  for (Operation operation : OperationsNamedBy(line)) names.insert(OperationName(operation));
  if (AtEnd() || words_[at_].quoted || !names.count(words_[at_].text)) Fail("an operation (" + Join(names) + ")");
  Failure failure;
  failure.operation = *FindOperation(words_[at_++].text);
  // The number is optional: without one `nth` stays 0, which means every call. That is why a
  // written 0 is refused instead of being taken as a call number.
  if (PeekNumber()) {
    failure.nth = Number("a call number");
    if (failure.nth == 0) throw Failed{"expected a call number counted from 1, found 0"};
  }
  return failure;
}

int WordReader::DeviceIndex(size_t devices) {
  if (AtEnd()) Fail("a device index");
  const uint32_t index = Number("a device index");
  if (index >= devices) {
    throw Failed{"expected the index of a device set up earlier (" + std::to_string(devices) +
                 " so far, counted from 0), found " + std::to_string(index)};
  }
  return static_cast<int>(index);
}

}  // namespace machine
