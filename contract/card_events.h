// What the card's device service passes to INotifySink::Notify, and the ids of its settings and
// features that users read. Plain constants, the same for every build.
#pragma once
#include <cstdint>

// Card events.
constexpr uint32_t EVENT_JACK = 0x801;
constexpr uint32_t EVENT_PROPERTY = 0x809;
constexpr uint32_t EVENT_LAYOUT = 0x80B;
// Parameters of EVENT_PROPERTY.
constexpr int32_t PROPERTY_MODE = static_cast<int32_t>(0xC0001101u);
constexpr int32_t PROPERTY_LAYOUT = static_cast<int32_t>(0xC0001103u);

constexpr uint32_t SETTING_HEADPHONE_DETECTION = 1;  // id of the jack-sense setting; value 1 is on
constexpr uint32_t FEATURE_SYNC = 1;                 // feature-list entry that keeps a device in sync
