// Which render endpoint belongs to which card device: the three ids of a device's name, as the
// endpoint's property texts carry them.
#pragma once

// Everything a push, a pull or a handler needs to know about one endpoint's ids (lower-case hex).
struct DeviceIdStrings {
  char fourthField[9];
  char deviceId[9];
  char subsystemId[9];
  // Whether the device's name supplied all three ids. The strings of a name that did not are
  // those of 0, which any text with a "0" holds: such a device would claim other devices'
  // endpoints, so it matches none.
  bool carried;
};
