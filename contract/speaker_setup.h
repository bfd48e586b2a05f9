// What the module and every machine that hosts or observes it agree on, beyond the device service:
// how the speaker-setup tool is started and what its start answers, where a device format keeps
// its channel count, and the message the watcher posts. One definition each, which the module, the
// simulated platform, the Windows machine, the machine model and the scenario runner include.
// Plain values, so that a file that includes no Windows header can include this one.
#pragma once
#include <cstdint>

namespace contract {

// "open" of "QVSETSPK.EXE" in the system directory, shown maximised (SW_SHOWMAXIMIZED).
constexpr char kToolFile[] = "QVSETSPK.EXE";
constexpr char kToolVerb[] = "open";
constexpr int kToolShow = 3;
// ShellExecuteA results above this are successful starts.
constexpr int kLastShellError = 32;
// What a test machine's start of the tool gives unless told otherwise: a successful start.
constexpr int kToolStarted = 42;

// PKEY_AudioEngine_DeviceFormat is a WAVEFORMATEXTENSIBLE blob of this size; its nChannels
// (WAVEFORMATEX) is the little-endian 16 bits at this offset.
constexpr uint32_t kExtensibleFormatSize = 40;
constexpr uint32_t kChannelCountOffset = 2;
constexpr uint32_t kChannelCountEnd = kChannelCountOffset + 2;

// WM_SPKCFG_CHANGED: WM_USER + 0x11, posted to the synchronizer's window when a watched speaker
// value changes.
constexpr unsigned kSpeakerConfigChangedMessage = 0x0400 + 0x11;

}  // namespace contract
