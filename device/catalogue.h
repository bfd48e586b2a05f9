// The one place where the card's layouts meet Windows' speaker vocabularies.
#pragma once
#include "contract/layouts.h"
#include "platform/win.h"

// What DsConfigFromLayout gives: nothing, or a configuration with an optional speaker type.
struct DsSpeakerValues {
  bool present;
  DWORD config;
  bool hasSpeakerType;
  DWORD speakerType;
};

// Digit of a stored DirectSound speaker configuration (its low hex digit, a-f read as 0) to layout;
// LAYOUT_NONE when the digit has no card equivalent.
SpeakerLayout LayoutFromDsConfig(int digit);
// Configuration (and, for 6.1 and 7.1 on extended Windows, speaker type) to write for a layout.
DsSpeakerValues DsConfigFromLayout(const SpeakerLayout& layout, DWORD extendedSpeakerType);
// Channel mask of Windows speaker-position bits; false (no mask) for LAYOUT_HEADPHONES only.
bool ChannelMaskFromLayout(const SpeakerLayout& layout, DWORD* mask);
// Registry subkey word of an operating mode, or nullptr for a mode outside the three.
const char* ModeSubkeyName(const OperatingMode& mode);
