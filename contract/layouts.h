// Speaker layouts and operating modes of the card, as the device service names them.
#pragma once
#include "platform/win.h"

typedef GUID SpeakerLayout;
typedef GUID OperatingMode;

extern const SpeakerLayout LAYOUT_HEADPHONES;
extern const SpeakerLayout LAYOUT_STEREO;
extern const SpeakerLayout LAYOUT_QUAD;
extern const SpeakerLayout LAYOUT_QUAD_B;
extern const SpeakerLayout LAYOUT_5_1;
extern const SpeakerLayout LAYOUT_5_1_SIDE;
extern const SpeakerLayout LAYOUT_6_1;
extern const SpeakerLayout LAYOUT_6_1_SIDE;
extern const SpeakerLayout LAYOUT_7_1;
extern const SpeakerLayout LAYOUT_NONE;  // all zero: no layout

extern const OperatingMode MODE_GAMING;
extern const OperatingMode MODE_ENTERTAINMENT;
extern const OperatingMode MODE_AUDIOCREATION;
