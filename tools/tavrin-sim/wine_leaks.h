// How the runner's Windows machine names what the module leaves behind (Machine::Leaks and
// Machine::Registrations), and what a stop that gave up waiting leaves to the pull still under way
// (Machine::LeftToPull). One place for both, since what is left to the pull is named as the leaks
// name it.
#pragma once
#include <string>
#include <vector>

#include "tools/tavrin-sim/wine_observation.h"

namespace scenario {

// How Registrations() and Leaks() name what a pull keeps.
inline constexpr const char* kClientLeft = "an endpoint notification client";
inline constexpr const char* kEnumeratorLeft = "the endpoint enumerator the module created is still referenced";
inline constexpr const char* kKeptEventLeft = "the event a stop gave up waiting for is left open";

std::string SelfReferencesLeft(int references);

// Whether an endpoint enumerator the module created is still referenced.
bool EnumeratorReferenced(Observation& seen);

// What a stop that gave up waiting for one of its events while a pull ran leaves to that pull,
// from what the module held as the stop began: references on itself, a notification client, an
// endpoint enumerator.
std::vector<std::string> LeftToThePull(bool pinned, bool client, bool enumerator);

// Adds to `leaks` what the observation holds the module left behind: references on itself, open
// keys and kernel handles, the objects it created, the endpoint service's objects. The caller
// holds seen.lock.
void AddObservedLeaks(Observation& seen, std::vector<std::string>& leaks);

}  // namespace scenario
