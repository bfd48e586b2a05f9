/*
 * Turns the outcomes of a scenario run into one XML test suite written to a stream. WriteJUnit
 * goes over the outcomes twice, since the opening tag carries totals that must be known before the
 * first test case is written. Outcome strings reach the stream through XmlText, directly or by way
 * of Attribute, and XmlText relies on Utf8Length to decide which bytes may be copied.
 */
#include "tools/tavrin-sim/junit.h"

#include <cstdint>

namespace scenario {
namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  uint32_t least = 0;
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    least = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads every continuation byte without a bounds check.
  if (at + length > text.size()) return 0;
  // The shift leaves just the lead's payload bits: 1F, 0F or 07 for lengths 2, 3 and 4. E2 82 AC
  // gives 2, then 82, then 20AC.
  uint32_t point = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  // `least` rejects overlong forms: E0 80 80 decodes to 0, below 800. F4 90 80 80 decodes to
  // 110000, past the last code point. XML 1.0 also excludes surrogates, FFFE and FFFF.
  if (point < least || point > 0x10FFFF || surrogate || point == 0xFFFE || point == 0xFFFF) return 0;
  return length;
}

std::string Attribute(const char* name, const std::string& value) { return std::string(" ") + name + "=\"" + XmlText(value) + "\""; }

std::string FailureText(const CheckFailure& failure) {
  return "line " + std::to_string(failure.line) + ": " + failure.text + ": actual " + failure.actual;
}

}  // namespace

std::string XmlText(const std::string& text) {
  std::string safe;
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8Length(text, at);
    // Skipping a single byte lets a valid character right after a broken sequence survive: E2 82
    // 41 becomes two replacements and "A".
    if (length == 0) {
      safe += kReplacement;
      ++at;
      continue;
    }
    switch (c) {
      case '&': safe += "&amp;"; break;
      case '<': safe += "&lt;"; break;
      case '>': safe += "&gt;"; break;
      case '"': safe += "&quot;"; break;
      case '\'': safe += "&#39;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          safe += kReplacement;
        } else {
          safe.append(text, at, length);
        }
    }
    at += length;
  }
  return safe;
}

void WriteJUnit(const std::vector<FileOutcome>& outcomes, std::ostream& out) {
  int failures = 0;
  int errors = 0;
  int skipped = 0;
  for (const FileOutcome& outcome : outcomes) {
    const bool machineError = !outcome.run.machineError.empty();
    // A failed outcome with a machine error counts as an error alone, matching the element chosen
    // for it below.
    failures += outcome.result == FileOutcome::Result::Failed && !machineError;
    errors += outcome.result == FileOutcome::Result::Refused || machineError;
    skipped += outcome.result == FileOutcome::Result::Skipped;
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite" << Attribute("name", "tavrin-sim")
      << Attribute("tests", std::to_string(outcomes.size())) << Attribute("failures", std::to_string(failures))
      << Attribute("errors", std::to_string(errors)) << Attribute("skipped", std::to_string(skipped)) << ">\n";
  for (const FileOutcome& outcome : outcomes) {
    out << "  <testcase" << Attribute("classname", "scenario") << Attribute("name", outcome.path)
        << Attribute("file", outcome.path) << ">\n";
    const RunResult& run = outcome.run;
    switch (outcome.result) {
      case FileOutcome::Result::Passed: break;
      case FileOutcome::Result::Skipped: out << "    <skipped" << Attribute("message", outcome.reason) << "/>\n"; break;
      case FileOutcome::Result::Refused:
        out << "    <error" << Attribute("type", "refused") << Attribute("message", outcome.reason) << "/>\n";
        break;
      case FileOutcome::Result::Failed: {
        const bool machineError = !run.machineError.empty();
        // The first failure is the message; the text lists every failed check, one a line.
        std::string all;
        // May stay empty when a machine error ended the run before any check failed.
        for (const CheckFailure& failure : run.failures) all += FailureText(failure) + "\n";
        if (machineError) {
          out << "    <error" << Attribute("type", "machine") << Attribute("message", outcome.reason) << ">"
              << XmlText(all) << "</error>\n";
        } else {
          // Needs a non-empty list: a Failed outcome without a machine error must carry at least
          // one failure.
          const CheckFailure& first = run.failures.front();
          out << "    <failure" << Attribute("type", first.actual == kDidNotSettle ? "did not settle" : "check")
              << Attribute("message", FailureText(first)) << ">" << XmlText(all) << "</failure>\n";
        }
        break;
      }
    }
    out << "  </testcase>\n";
  }
  out << "</testsuite>\n</testsuites>\n";
}

}  // namespace scenario
