// Which render endpoint belongs to which card device: the three ids of a device's name, as the
// endpoint's property texts carry them.
#pragma once

// Everything a push, a pull or a handler needs to know about one endpoint's ids (lower-case hex).
struct DeviceIdStrings {
  char fourthField[9];
  char deviceId[9];
  char subsystemId[9];
};
