/*
 * Puts into words what the module still holds: references on itself, registry keys, kernel handles
 * and objects. AddObservedLeaks reads this from the observation, while LeftToThePull builds its
 * list from facts its caller noted before a stop; both use the same phrases, so the two lists can
 * be compared by text.
 */
#include "tools/tavrin-sim/wine_leaks.h"

#include <objbase.h>
#include <mmdeviceapi.h>

#include <algorithm>

#include "tools/tavrin-sim/standins.h"

namespace scenario {

std::string SelfReferencesLeft(int references) {
  return references == 1 ? "a reference the module holds on itself"
                         : std::to_string(references) + " references the module holds on itself";
}

bool EnumeratorReferenced(Observation& seen) {
  const std::vector<CLSID> made = seen.created.StillReferenced();
  return std::any_of(made.begin(), made.end(),
                     [](const CLSID& clsid) { return IsEqualCLSID(clsid, CLSID_MMDeviceEnumerator) != FALSE; });
}

std::vector<std::string> LeftToThePull(bool pinned, bool client, bool enumerator) {
  std::vector<std::string> left;
  if (pinned) left.push_back(SelfReferencesLeft(1));
  if (client) left.push_back(kClientLeft);
  if (enumerator) left.push_back(kEnumeratorLeft);
  // Added whatever the flags say, so the list is never empty.
  left.push_back(kKeptEventLeft);
  return left;
}

void AddObservedLeaks(Observation& seen, std::vector<std::string>& leaks) {
  if (seen.selfReferences > 0) leaks.push_back(SelfReferencesLeft(seen.selfReferences));
  for (const auto& key : seen.keys) leaks.push_back("registry key " + KeyText(key.second) + " left open");
  // The kept event is named on its own and taken off the count: three open handles including it
  // give its line and "2 kernel handles left open".
  size_t handles = seen.handles.size();
  if (seen.keptEvent && seen.handles.count(seen.keptEvent)) {
    leaks.push_back(kKeptEventLeft);
    --handles;
  }
  if (handles) leaks.push_back(std::to_string(handles) + " kernel handles left open");
  for (const CLSID& made : seen.created.StillReferenced())
    leaks.push_back(IsEqualCLSID(made, CLSID_MMDeviceEnumerator) ? kEnumeratorLeft
                                                                : "an object the module created is still referenced");
  if (const long live = standin::LiveEndpointObjects())
    leaks.push_back(std::to_string(live) + " endpoint service objects still referenced");
}

}  // namespace scenario
