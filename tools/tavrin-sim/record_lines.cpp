// tavrin-sim --record's rule for who made a change (docs/capture.md), and the lines it writes.
#include "tools/tavrin-sim/record_lines.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace scenario {
namespace {

// The observations in spells: a spell ends after kQuietMs of quiet, and a user's change on the card
// begins one, since the module makes none, unless it was seen in the same look as the change before
// it (the look cannot tell which came first; the user's leads, below).
std::vector<std::vector<RecordedChange>> Spells(const std::vector<RecordedChange>& seen) {
  std::vector<std::vector<RecordedChange>> spells;
  for (const RecordedChange& observation : seen) {
    const RecordedChange* last = spells.empty() ? nullptr : &spells.back().back();
    const bool newSpell = !last || observation.at - last->at > kQuietMs ||
                          (observation.side == Side::User && last->side != Side::User && observation.at != last->at);
    if (newSpell) spells.emplace_back();
    spells.back().push_back(observation);
  }
  // A user's change leads its spell wherever it was seen in it: only it can have been the cause.
  for (auto& spell : spells)
    std::stable_partition(spell.begin(), spell.end(), [](const RecordedChange& seen) { return seen.side == Side::User; });
  return spells;
}

// Whether `next` belongs to the cause begun by `first`: a user's several changes on the card at
// once, or Windows' several values before anything answers them.
bool SameCause(const RecordedChange& first, const RecordedChange& next) {
  return (first.side == Side::User && next.side == Side::User) ||
         (first.side == Side::Windows && next.side == Side::Windows);
}

std::string Seconds(unsigned long long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

// The layout a card check names, into the device's place in `layouts`.
void NoteLayout(const std::pair<std::string, std::string>& check, std::vector<std::optional<std::string>>* layouts) {
  if (check.first.rfind("card ", 0) != 0) return;
  const size_t device = std::stoul(check.first.substr(5));
  if (device < layouts->size()) (*layouts)[device] = check.second.substr(check.second.rfind(' ') + 1);
}

void WriteSpell(const std::vector<RecordedChange>& spell, std::vector<std::optional<std::string>>* layouts,
                std::ostringstream& out) {
  out << "\n# at " << Seconds(spell.front().at) << " s\n";
  // The cause: the first change that is neither a write into the module's memory nor a tool start,
  // which are only ever answers, unless the spell holds nothing else; with it, the changes of the
  // same cause that follow.
  auto answerOnly = [](const RecordedChange& seen) { return seen.side == Side::Memory || seen.side == Side::Tool; };
  size_t first = 0;
  while (first < spell.size() && answerOnly(spell[first])) ++first;
  if (first == spell.size()) {
    first = 0;
    while (first < spell.size() && spell[first].side == Side::Tool) ++first;
    if (first < spell.size()) out << "# only the module's memory changed: taken for a write by another program\n";
  }
  std::vector<bool> inCause(spell.size(), false);
  for (size_t next = first; next < spell.size(); ++next) {
    if (next != first && answerOnly(spell[next])) continue;
    if (next != first && !SameCause(spell[first], spell[next])) break;
    inCause[next] = true;
  }
  for (size_t at = 0; at < spell.size(); ++at) {
    if (!inCause[at]) continue;
    const RecordedChange& cause = spell[at];
    if (!cause.comment.empty()) out << "# " << cause.comment << "\n";
    if (!cause.command.empty()) out << cause.command << "\n";
    else if (cause.comment.empty()) out << "# a change no scenario line can make\n";
    for (const auto& check : cause.checks) NoteLayout(check, layouts);
  }
  // The module's answer: each thing's last state, in the order things were first touched.
  std::vector<std::string> order;
  std::map<std::string, std::string> last;
  out << "# the answer, until " << Seconds(kQuietMs) << " s of quiet\n";
  for (size_t at = 0; at < spell.size(); ++at) {
    if (inCause[at]) continue;
    if (!spell[at].comment.empty()) out << "# " << spell[at].comment << "\n";
    for (const auto& check : spell[at].checks) {
      if (!last.count(check.first)) order.push_back(check.first);
      last[check.first] = check.second;
      NoteLayout(check, layouts);
    }
  }
  for (const std::string& thing : order)
    if (thing.rfind("card ", 0) != 0) out << last[thing] << "\n";
  // Every device's layout, changed or not: a module that moves a card it should leave fails here.
  for (size_t device = 0; device < layouts->size(); ++device)
    if ((*layouts)[device]) out << "expect card " << device << " layout " << *(*layouts)[device] << "\n";
}

}  // namespace

std::string RecordedLines(int seconds, const std::vector<RecordedChange>& seen,
                          std::vector<std::optional<std::string>> layouts) {
  std::ostringstream out;
  out << "\n# What happened in the " << seconds << " s that followed. A change after " << Seconds(kQuietMs)
      << " s of quiet is taken for a cause and\n"
      << "# written as a command; what follows it until the next quiet is taken for the module's answer and\n"
      << "# written as checks of the state it left (docs/capture.md). The module was running on the machine;\n"
      << "# the replay starts it on the set-up above. What it held only in its own memory is not in the file.\n";
  out << "start\n";
  for (const auto& spell : Spells(seen)) WriteSpell(spell, &layouts, out);
  out << "\n# the recording ended at " << seconds << " s\n";
  return out.str();
}

}  // namespace scenario
