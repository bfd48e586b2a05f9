// Selecting a layout on a card device by its GUID, and the per-mode memory of the layout that was
// selected before the headphones took over: HKEY_CURRENT_USER\<base>\<device key name>\<mode word>,
// value "Speaker Mode", the layout's 16 bytes.
#include <cstring>

#include "device/catalogue.h"
#include "device/control_reads.h"
#include "device/current_layout.h"
#include "device/device_table.h"
#include "device/name_digest.h"
#include "device/service_instance.h"
#include "platform/owners.h"
#include "platform/text_builder.h"
#include "synchronizer/spidlg.h"

namespace {

using tavrin::TextBuilder;

constexpr char MemoryKeyBase[] = "Software\\Quivel Tech\\RaDazazi";
constexpr char kSpeakerModeValue[] = "Speaker Mode";
constexpr DWORD kLayoutBytes = 16;
constexpr size_t kMemoryPathSize = MAX_PATH;

// A device's key name below the base key takes one of three forms, and no form can give a key of
// another, so no two names share a key (bar the case of letters, which the registry ignores and in
// which plain names must keep their keys):
// - a name of fewer than 64 bytes without a backslash stands as it is, which is where earlier runs
//   stored its memory; only an escape mark followed by two hexadecimal digits, which would read as
//   an escape of the next form, is written as the mark and "25";
// - a name of fewer than 64 bytes with a backslash, which would open a further key level and reach
//   keys that belong to others, has the backslash, control bytes, bytes above 0x7F (several of
//   which may become one character in the ANSI code page) and every mark written as the mark and
//   two upper-case hexadecimal digits, as such names have always been written;
// - a longer name, which no earlier run kept, has its leading printable ASCII (without backslash or
//   mark, at most 63 bytes) for the reader, then "%00", which no name holds, then the 64 upper-case
//   hexadecimal digits of its SHA-256 digest. That is at most 130 characters, well inside the 255 of
//   a key name, and the same in every run.
constexpr char kEscapeMark = '%';
constexpr char kKeyLevelSeparator = '\\';
constexpr size_t kShortNameLimit = 63;
constexpr size_t kEscapedByteSize = 3;  // the mark and two digits
constexpr char kDigestMark[] = "%00";
constexpr size_t kDeviceKeyNameSize = kShortNameLimit * kEscapedByteSize + 1;
static_assert(kShortNameLimit + sizeof(kDigestMark) - 1 + 2 * kNameDigestBytes < kDeviceKeyNameSize,
              "a long name's key fits where a short name's does");

static_assert(sizeof(GUID) == kLayoutBytes, "a layout is stored as its 16 bytes");

bool StandsAsItself(unsigned char byte) {
  constexpr unsigned char kFirstPrintable = 0x20;
  constexpr unsigned char kLastPrintable = 0x7E;
  return byte >= kFirstPrintable && byte <= kLastPrintable && byte != kKeyLevelSeparator && byte != kEscapeMark;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

TextBuilder& AppendEscaped(TextBuilder& key, unsigned char byte) {
  const char mark = kEscapeMark;
  return key.Append(&mark, 1).AppendHex(byte, 2, tavrin::HexDigits::kUpper);
}

void AppendPlainName(TextBuilder& key, const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const bool readsAsEscape = name[i] == kEscapeMark && i + 2 < length && IsHexDigit(name[i + 1]) &&
                               IsHexDigit(name[i + 2]);
    if (readsAsEscape)
      AppendEscaped(key, static_cast<unsigned char>(name[i]));
    else
      key.Append(&name[i], 1);
  }
}

void AppendEscapedName(TextBuilder& key, const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(name[i]);
    if (StandsAsItself(byte))
      key.Append(&name[i], 1);
    else
      AppendEscaped(key, byte);
  }
}

void AppendDigestName(TextBuilder& key, const char* name, size_t length) {
  size_t lead = 0;
  while (lead < length && lead < kShortNameLimit && StandsAsItself(static_cast<unsigned char>(name[lead]))) ++lead;
  key.Append(name, lead).Append(kDigestMark);
  uint8_t digest[kNameDigestBytes];
  NameDigest(name, length, digest);
  for (uint8_t byte : digest) key.AppendHex(byte, 2, tavrin::HexDigits::kUpper);
}

// The record of that index, or none. The set-up of the endpoint path works on a record before
// DeviceCount is raised past it, so the count is no bound here; callers pass indices of the table.
CardDevice* Record(CardDevice* devices, int deviceIndex) {
  if (!devices || deviceIndex < 0) return nullptr;
  return &devices[deviceIndex];
}

// The device's key name below the base key. False for a device without a name: the base key
// itself is no device's key, so such a device has no memory.
bool DeviceKeyName(const CardDevice& device, char (&keyName)[kDeviceKeyNameSize]) {
  const void* terminator = std::memchr(device.name, '\0', sizeof(device.name));
  const size_t length = terminator ? static_cast<size_t>(static_cast<const char*>(terminator) - device.name) : 0;
  if (length == 0) return false;
  TextBuilder key(keyName);
  if (length > kShortNameLimit)
    AppendDigestName(key, device.name, length);
  else if (std::memchr(device.name, kKeyLevelSeparator, length))
    AppendEscapedName(key, device.name, length);
  else
    AppendPlainName(key, device.name, length);
  return key.fits();
}

// "<base>\<name>"
bool DeviceKeyPath(const CardDevice& device, char (&path)[kMemoryPathSize]) {
  char keyName[kDeviceKeyNameSize];
  return DeviceKeyName(device, keyName) &&
         tavrin::TextBuilder(path).Append(MemoryKeyBase).Append("\\").Append(keyName).fits();
}

// "<base>\<name>\<mode word>"
bool ModeSubkeyPath(const CardDevice& device, const char* modeName, char (&path)[kMemoryPathSize]) {
  char keyName[kDeviceKeyNameSize];
  return DeviceKeyName(device, keyName) && tavrin::TextBuilder(path)
                                               .Append(MemoryKeyBase)
                                               .Append("\\")
                                               .Append(keyName)
                                               .Append("\\")
                                               .Append(modeName)
                                               .fits();
}

// The GUID structure as it lies in memory on the module's machines: Data1, Data2 and Data3
// little-endian, then Data4. Earlier runs stored it so, and later runs must read it back alike.
void LayoutToBytes(const GUID& layout, BYTE (&bytes)[kLayoutBytes]) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(layout.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<BYTE>(layout.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<BYTE>(layout.Data3 >> (8 * i));
  std::memcpy(bytes + 8, layout.Data4, sizeof(layout.Data4));
}

GUID LayoutFromBytes(const BYTE (&bytes)[kLayoutBytes]) {
  GUID layout = {};
  for (int i = 0; i < 4; ++i) layout.Data1 |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  for (int i = 0; i < 2; ++i) layout.Data2 = static_cast<uint16_t>(layout.Data2 | bytes[4 + i] << (8 * i));
  for (int i = 0; i < 2; ++i) layout.Data3 = static_cast<uint16_t>(layout.Data3 | bytes[6 + i] << (8 * i));
  std::memcpy(layout.Data4, bytes + 8, sizeof(layout.Data4));
  return layout;
}

// Only a binary value of exactly 16 bytes is a remembered layout; a value of another type or size
// would select half a GUID, so it reads as unreadable.
bool ReadRememberedLayout(HKEY modeKey, GUID* layout) {
  BYTE bytes[kLayoutBytes] = {};
  DWORD type = REG_BINARY;
  DWORD size = sizeof(bytes);
  if (RegQueryValueExA(modeKey, kSpeakerModeValue, nullptr, &type, bytes, &size) != ERROR_SUCCESS) return false;
  if (type != REG_BINARY || size != kLayoutBytes) return false;
  *layout = LayoutFromBytes(bytes);
  return true;
}

// SelectLayout's steps after the current layout has been read, by the caller or by it.
void SelectUnlessCurrent(ISpeakerLayoutControl* control, const GUID& current, const GUID& layout) {
  if (current == layout) return;  // already selected
  SelectFirstItemWith(control, layout);
}

}  // namespace

void SPIDLG::SelectLayout(int deviceIndex, const GUID& layout) {
  CardDevice* device = Record(Devices, deviceIndex);
  if (!device || !device->layoutControl) return;
  ISpeakerLayoutControl* control = device->layoutControl.get();
  GUID current;
  if (!ReadCurrentLayout(control, &current)) return;
  SelectUnlessCurrent(control, current, layout);
}

// Runs on whatever thread asks, the endpoint service's among them, and touches nothing of the
// table but the index. That thread may already be in a multithreaded apartment, where
// CoInitialize fails: only an initialisation that succeeded is undone, so the caller's apartment
// is never torn down.
void SPIDLG::SelectLayoutViaService(int deviceIndex, const GUID& layout) {
  tavrin::ScopedComInit com;
  FreshLayoutControl fresh;
  if (!OpenFreshLayoutControl(deviceIndex, fresh)) return;

  // Unlike the cached way, nothing read here ends the attempt early: a current item that cannot be
  // read, index or item, matches nothing, and the layout is searched for. The first item read in
  // its place would make its layout look selected when the card may be on another.
  GUID current;
  if (ReadCurrentLayout(fresh.control.get(), &current) && current == layout) return;
  SelectFirstItemWith(fresh.control.get(), layout);
}

void SPIDLG::SaveLayoutAndSelectHeadphones(int deviceIndex, const GUID& currentLayout) {
  CardDevice* device = Record(Devices, deviceIndex);
  if (!device) return;
  // A mode outside the three has no subkey, and nothing is stored for it: no restore would read
  // it, and it must not land in the device key itself.
  const char* modeName = ModeSubkeyName(device->operatingMode);
  char path[kMemoryPathSize];
  if (modeName && ModeSubkeyPath(*device, modeName, path)) {
    tavrin::RegKey key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) ==
        ERROR_SUCCESS) {
      BYTE bytes[kLayoutBytes];
      LayoutToBytes(currentLayout, bytes);
      // A failed write only means nothing is remembered; headphones are selected all the same.
      RegSetValueExA(key.get(), kSpeakerModeValue, 0, REG_BINARY, bytes, sizeof(bytes));
    }
  }
  // The caller has just read the current layout: it is not read again.
  if (device->layoutControl) SelectUnlessCurrent(device->layoutControl.get(), currentLayout, LAYOUT_HEADPHONES);
}

void SPIDLG::RestoreSavedLayout(int deviceIndex) { RestoreSavedLayout(deviceIndex, JustRead{nullptr, false}); }

void SPIDLG::RestoreSavedLayout(int deviceIndex, const JustRead& justRead) {
  CardDevice* device = Record(Devices, deviceIndex);
  if (!device) return;
  // The memory of the mode the device is in now, or none: the mode it had before may be the one
  // it has just left, and that mode's memory is not this one's to spend. A handler that has just
  // read the mode is not asked again.
  if (device->modeControl && !justRead.operatingMode &&
      !ReadOperatingMode(device->modeControl.get(), &device->operatingMode))
    return;
  const char* modeName = ModeSubkeyName(device->operatingMode);
  if (!modeName) return;
  char modePath[kMemoryPathSize];
  char devicePath[kMemoryPathSize];
  if (!ModeSubkeyPath(*device, modeName, modePath) || !DeviceKeyPath(*device, devicePath)) return;

  {
    tavrin::RegKey modeKey;
    if (RegOpenKeyA(HKEY_CURRENT_USER, modePath, modeKey.put()) != ERROR_SUCCESS) return;
    GUID remembered;
    if (ReadRememberedLayout(modeKey.get(), &remembered)) {
      device->savedLayout = remembered;
      // Headphones are never brought back: they are the state the memory exists to leave.
      if (remembered != LAYOUT_HEADPHONES) {
        if (!justRead.currentLayout)
          SelectLayout(deviceIndex, remembered);
        else if (device->layoutControl)
          SelectUnlessCurrent(device->layoutControl.get(), *justRead.currentLayout, remembered);
      }
    }
  }  // the mode subkey is closed before it is deleted

  // Once the memory could be opened it is spent, whatever it held or selected.
  tavrin::RegKey deviceKey;
  if (RegOpenKeyA(HKEY_CURRENT_USER, devicePath, deviceKey.put()) != ERROR_SUCCESS) return;
  RegDeleteKeyA(deviceKey.get(), modeName);  // a failure leaves the entry for a later restore
}
