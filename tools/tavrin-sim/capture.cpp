// tavrin-sim --capture: the machine it runs on, written as a scenario file's set-up.
//
// Everything is read through the calls the module itself makes (the device service's contract,
// the endpoint service, SetupAPI, DirectSound's listing, the registry), so that the file describes
// the machine as the module would find it, whichever device service the machine has. Nothing is
// written anywhere but to the output file: no selection, no feature write, no registry key opened
// for writing, no device opened. What cannot be read is written as a comment, never guessed.
#include "tools/tavrin-sim/capture.h"

#include <windows.h>
#include <objbase.h>
#include <dsound.h>
#include <mmdeviceapi.h>
#include <setupapi.h>
#include <propidl.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/card_events.h"
#include "contract/device_service.h"
#include "machine/words.h"
#include "platform/owners.h"
#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/standins.h"
#include "tools/tavrin-sim/wine_machine.h"

extern const GUID KSCATEGORY_CAPTURE;
extern const GUID KSNODETYPE_SPDIF_INTERFACE;

namespace scenario {
namespace {

using tavrin::ComPtr;

// The setting CaptureJack asks the jack control for, written as the "detection" option.
constexpr DWORD kDetectionSetting = 1;

// The calls through which the capture reads what Windows answers: Windows' own, or, for a set-up
// that the runner's machine made, what that machine answers the module with (its stand-ins serve
// the file's version, endpoints and DirectSound devices to the module, where Wine cannot be made to).
struct Calls {
  decltype(&::GetVersionExA) getVersion = &::GetVersionExA;
  decltype(&::CoCreateInstance) create = &::CoCreateInstance;
  decltype(&::DirectSoundEnumerateA) listDirectSound = &::DirectSoundEnumerateA;
};
// One table shared by the Windows, card, DirectSound and endpoint parts. RunSetUpCapture
// overwrites its entries before it calls CaptureMachine, and they stay overwritten from then on.
// SetupAPI is called directly, not through here.
Calls calls;

// Pads to eight upper-case digits, so 0x3F is written as 0x0000003F. An unsigned long has 32 bits
// on Windows, so the ten characters and the terminator fit the buffer.
std::string Hex32(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// Keeps the low byte of each UTF-16 unit. U+00E9 becomes the byte E9 and stays exact, while U+20AC
// would become AC and clears the flag, so the result may stand for the text only when exact is
// true. The flag is set afresh on each call, and text must not be null.
std::string Narrow(const wchar_t* text, bool* exact) {
  std::string narrow;
  *exact = true;
  for (; *text; ++text) {
    if (*text > 0xFF) *exact = false;
    narrow.push_back(static_cast<char>(*text));
  }
  return narrow;
}

// ---- Windows

// The word a scenario file names this Windows with, or nullptr for a version without one.
const char* WindowsName(DWORD platform, DWORD major, DWORD minor) {
  machine::WindowsVersion version;
  version.platformId = platform;
  version.major = major;
  version.minor = minor;
  return machine::WindowsWord(version);
}

// A version without a name is written as its three numbers: platform 2, major 9, minor 9 would
// give "version 2 9 9".
std::string WindowsWords(DWORD platform, DWORD major, DWORD minor) {
  if (const char* name = WindowsName(platform, major, minor)) return name;
  return "version " + std::to_string(platform) + " " + std::to_string(major) + " " + std::to_string(minor);
}

void CaptureWindows(CaptureWriter& out) {
  OSVERSIONINFOEXA version = {};
  // The size tells GetVersionExA which of the two structures it was handed. The extended one
  // begins with the same fields as the plain one, which is why the cast works.
  version.dwOSVersionInfoSize = sizeof version;
  if (calls.getVersion(reinterpret_cast<OSVERSIONINFOA*>(&version))) {
    out.Line("windows " + WindowsWords(version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion) + " sp " +
             std::to_string(version.wServicePackMajor));
    return;
  }
  OSVERSIONINFOA plain = {};
  plain.dwOSVersionInfoSize = sizeof plain;
  if (!calls.getVersion(&plain)) {
    out.Line("windows version-query-fails");
    return;
  }
  // Only the extended query gives the service pack, so the module never learns it either.
  out.Comment("the extended version query failed: the service pack is not known");
  // The "plain-query-only" option is written only after a version's name, so a version without one
  // loses that fact from its line and a comment records it instead.
  if (WindowsName(plain.dwPlatformId, plain.dwMajorVersion, plain.dwMinorVersion)) {
    out.Line("windows " + WindowsWords(plain.dwPlatformId, plain.dwMajorVersion, plain.dwMinorVersion) +
             " plain-query-only");
  } else {
    out.Comment("a scenario line cannot give a version without a name whose extended query fails");
    out.Line("windows " + WindowsWords(plain.dwPlatformId, plain.dwMajorVersion, plain.dwMinorVersion));
  }
}

// ---- the card, through the device service's contract

struct CapturedDevice {
  // The name as the descriptor gave it, kept even when the device line had to say "" instead,
  // because the DirectSound registry key is derived from the real name.
  std::string name;
  // Tells a device whose descriptor failed from one whose name is merely empty. CaptureMachine
  // gives the former an empty speaker key.
  bool named = false;
};

// The device's layout items, current item and feature list, as options of its device line.
void CaptureLayouts(ICardDevice* device, std::string* line, CaptureWriter& notes) {
  // The feature list is queried from this same control, so a device without layout control gets
  // neither layouts nor features on its line.
  ComPtr<ISpeakerLayoutControl> layouts;
  if (FAILED(device->GetControl(TAVRIN_IID_PPV_ARGS(layouts)))) {
    *line += " without layout-control";
    return;
  }
  DWORD count = 0;
  std::vector<GUID> items;
  // One unreadable item drops the whole list. The current item is an index into the items, so a
  // gap would shift the later ones and make that index name the wrong layout.
  bool complete = SUCCEEDED(layouts->GetItemCount(&count));
  if (!complete) notes.Comment("its layout control's item count could not be read; its items are not known");
  for (DWORD index = 0; complete && index < count; ++index) {
    LayoutItem item = {};
    if (FAILED(layouts->GetItem(index, &item))) {
      notes.Comment("its layout item " + std::to_string(index) + " could not be read; its items are not known");
      complete = false;
      break;
    }
    items.push_back(item.layout);
  }
  if (complete) {
    *line += " layouts";
    for (const GUID& layout : items) *line += " " + machine::LayoutWord(machine::Guid(layout));
    DWORD current = 0;
    if (FAILED(layouts->GetCurrentItem(&current))) {
      notes.Comment("its current layout item could not be read");
    } else if (current >= items.size()) {
      notes.Comment("its current layout item is " + std::to_string(current) + ", past its items");
    } else {
      // The line names the current item by its layout, not its index, which is only unambiguous
      // for the first item of that layout. With items A, B, A and current 2 the search stops at 0,
      // so a comment is written; with current 1 it stops at 1 and "current B" is written. The
      // search always ends, at the latest on the current item itself.
      DWORD first = 0;
      while (!IsEqualGUID(items[first], items[current])) ++first;
      if (first != current)
        notes.Comment("its current layout item is " + std::to_string(current) +
                      ", after an earlier item of the same layout, which a device line cannot say");
      else
        *line += " current " + machine::LayoutWord(machine::Guid(items[current]));
    }
  }

  ComPtr<IFeatureList> features;
  if (FAILED(layouts.query(features))) {
    notes.Comment("its layout control offers no feature list");
    return;
  }
  for (DWORD index = 0;; ++index) {
    FeatureEntry entry = {};
    // There is no count to ask for, so the first entry that fails is taken as the end of the list.
    if (FAILED(features->GetFeatureEntry(index, &entry))) break;
    // Read by its id right after the entry was handed out, the value is that entry's own.
    DWORD value = 0;
    const bool readable = SUCCEEDED(features->GetFeatureValue(entry.id, &value));
    // The sync feature has a form for a value that cannot be read; the other features have none
    // and leave a comment. A readable feature 5 with value 3 would add " feature 5 3".
    if (entry.id == FEATURE_SYNC)
      *line += readable ? " sync " + std::to_string(value) : std::string(" sync unreadable");
    else if (readable)
      *line += " feature " + std::to_string(entry.id) + " " + std::to_string(value);
    else
      notes.Comment("its feature entry " + std::to_string(index) + " (id " + std::to_string(entry.id) +
                    ") has a value that cannot be read");
  }
}

void CaptureMode(ICardDevice* device, std::string* line, CaptureWriter& notes) {
  // A missing control and a failed read are kept apart: the first is a fact the line can state,
  // the second leaves the mode out of the line and adds a comment.
  ComPtr<IOperatingModeControl> mode;
  if (FAILED(device->GetControl(TAVRIN_IID_PPV_ARGS(mode)))) {
    *line += " without mode-control";
    return;
  }
  GUID current = {};
  if (FAILED(mode->GetCurrentMode(&current)))
    notes.Comment("its operating mode could not be read");
  else
    *line += " mode " + machine::ModeWord(machine::Guid(current));
}

void CaptureJack(ICardDevice* device, std::string* line, CaptureWriter& notes) {
  ComPtr<IJackSenseControl> jack;
  if (FAILED(device->GetControl(TAVRIN_IID_PPV_ARGS(jack)))) {
    *line += " without jack-control";
    return;
  }
  // The two values are read independently, so one failing does not lose the other. Any jack state
  // other than zero counts as plugged in.
  DWORD state = 0, detection = 0;
  if (FAILED(jack->GetJackState(&state)))
    notes.Comment("its jack state could not be read");
  else
    *line += state ? " jack in" : " jack out";
  if (FAILED(jack->GetSetting(kDetectionSetting, &detection)))
    notes.Comment("its headphone detection setting could not be read");
  else
    *line += " detection " + std::to_string(detection);
}

std::vector<CapturedDevice> CaptureCard(CaptureWriter& out) {
  std::vector<CapturedDevice> captured;
  ComPtr<ICardDeviceList> list;
  const HRESULT created =
      calls.create(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(list));
  // Only this result proves that the service is absent, so only it writes the "device-service
  // absent" line. Any other failure leaves the devices unknown, and a line saying absent would
  // describe a different machine.
  if (created == REGDB_E_CLASSNOTREG) {
    out.Comment("no device service is registered on this machine");
    out.Line("device-service absent");
    return captured;
  }
  if (FAILED(created)) {
    out.Comment("the device service could not be created (" + Hex32(static_cast<unsigned long>(created)) +
                "); the card's devices are not known");
    return captured;
  }
  // Devices are asked for by index until one fails. Every device handed out gets a line and an
  // entry in the result, even when its descriptor fails, so an entry's position is the device's
  // number.
  for (DWORD index = 0;; ++index) {
    ComPtr<ICardDevice> device;
    if (FAILED(list->GetDevice(index, device.put()))) break;
    // Comments found while the line is still being put together are held here, so that they can be
    // written above the finished line and not in the middle of it.
    CaptureWriter notes;
    CapturedDevice record;
    DeviceDescriptor descriptor = {};
    // The callee learns from this field how large the caller's structure is, so it has to be set
    // before the call.
    descriptor.size = sizeof descriptor;
    std::string line = "device ";
    if (FAILED(device->GetDescriptor(&descriptor))) {
      line += "\"\" descriptor-fails";
    } else {
      // The length is bounded by the array, so a name that fills it without a terminator is not
      // read past its end.
      record.name.assign(descriptor.name, strnlen(descriptor.name, sizeof descriptor.name));
      record.named = true;
      std::string word;
      if (!QuotedWord(record.name, &word)) {
        out.Comment("device " + std::to_string(index) + " has a name a scenario line cannot hold: " + record.name);
        out.Comment("its place is kept by a device named \"\", so that later devices keep their numbers");
        word = "\"\"";
      }
      line += word;
    }
    CaptureLayouts(device.get(), &line, notes);
    CaptureMode(device.get(), &line, notes);
    CaptureJack(device.get(), &line, notes);
    out.Comment("device " + std::to_string(index));
    const std::string noted = notes.Text();
    // The last character is the final line end, which Line adds again. The test for empty text
    // keeps a device without notes from getting a blank line.
    if (!noted.empty()) out.Line(noted.substr(0, noted.size() - 1));
    out.Line(line);
    captured.push_back(record);
  }
  if (captured.empty()) out.Comment("the device service lists no device");
  return captured;
}

// ---- device interfaces and DirectSound

std::vector<std::string> CaptureInterfaces(CaptureWriter& out) {
  // Holds just the paths that got a line, so the speaker keys derived from them later rest on the
  // same interfaces the file lists.
  std::vector<std::string> paths;
  tavrin::DevInfoList owned(
      SetupDiGetClassDevsA(&KSCATEGORY_CAPTURE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  HDEVINFO set = owned.get();
  if (!owned) {
    out.Comment("the audio capture interfaces could not be listed");
    return paths;
  }
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, index, &data); ++index) {
    DWORD size = 0;
    // Called without a buffer, this is expected to fail and only report the size needed, so its
    // result is not looked at. If it fails for another reason, size stays 0 and the next test
    // catches it.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    if (size <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) {
      out.Comment("the path of capture interface " + std::to_string(index) + " could not be read");
      continue;
    }
    // The extra zeroed byte keeps the path terminated whatever the call fills in.
    std::vector<BYTE> buffer(size + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // SetupAPI wants the size of the fixed structure here, not of the whole buffer, and refuses
    // the call otherwise.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr)) {
      out.Comment("the path of capture interface " + std::to_string(index) + " could not be read");
      continue;
    }
    const std::string path = detail->DevicePath;
    std::string word;
    if (QuotedWord(path, &word)) {
      out.Line("capture-interface " + word);
      paths.push_back(path);
    } else {
      out.Comment("a capture interface whose path a scenario line cannot hold: " + path);
    }
  }
  if (paths.empty()) out.Comment("no audio capture interface is present");
  return paths;
}

// Called once for each DirectSound device, with the CaptureWriter as context. Either text may be
// null and is then written as empty. TRUE keeps the listing going, so a device that cannot be
// written does not hide the ones after it.
BOOL CALLBACK ListDirectSound(LPGUID, LPCSTR description, LPCSTR module, LPVOID context) {
  auto* out = static_cast<CaptureWriter*>(context);
  std::string describedWord, moduleWord;
  if (QuotedWord(description ? description : "", &describedWord) && QuotedWord(module ? module : "", &moduleWord))
    out->Line("dsound " + describedWord + " " + moduleWord);
  else
    out->Comment("a DirectSound device a scenario line cannot hold: " + std::string(description ? description : ""));
  return TRUE;
}

void CaptureDirectSound(CaptureWriter& out) {
  // The devices go to a writer of their own, so a listing that fails leaves no partial list in the
  // file, and the comment about opening can stand above the lines.
  CaptureWriter listed;
  if (FAILED(calls.listDirectSound(&ListDirectSound, &listed))) {
    out.Comment("the DirectSound devices could not be listed");
    return;
  }
  const std::string text = listed.Text();
  if (text.empty()) {
    out.Comment("DirectSound lists no device");
    return;
  }
  out.Comment("no DirectSound device was opened: whether each one opens is not known");
  out.Line(text.substr(0, text.size() - 1));
}

// ---- render endpoints

const PROPERTYKEY kPhysicalSpeakers = {{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 3};
const PROPERTYKEY kDeviceFormat = {{0xF19F064D, 0x082C, 0x4E27, {0xBC, 0x73, 0x68, 0x82, 0xA1, 0xBB, 0x8E, 0x4C}}, 0};

// Both parts must match, since one format GUID can cover several properties told apart by their
// number.
bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) { return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid; }

// What the module's S/PDIF test finds: the kind of part behind the endpoint's first connector.
std::string Topology(IMMDevice* endpoint, CaptureWriter& notes) {
  // Follows the endpoint's connector 0 to the connector at its other end and asks that one for its
  // part's subtype. Where the chain breaks picks the word: "none" without a topology or connector,
  // "unconnected" without a peer. A part of another kind adds nothing to the line.
  ComPtr<IDeviceTopology> topology;
  if (FAILED(endpoint->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, topology.put_void())))
    return " topology none";
  ComPtr<IConnector> connector;
  if (FAILED(topology->GetConnector(0, connector.put()))) return " topology none";
  ComPtr<IConnector> connectedTo;
  if (FAILED(connector->GetConnectedTo(connectedTo.put()))) return " topology unconnected";
  ComPtr<IPart> part;
  GUID subtype = {};
  if (FAILED(connectedTo.query(part)) || FAILED(part->GetSubType(&subtype))) {
    notes.Comment("the part behind its first connector could not be read; the module takes it for no S/PDIF output");
    return "";
  }
  return IsEqualGUID(subtype, KSNODETYPE_SPDIF_INTERFACE) ? " spdif" : "";
}

// The endpoint's line; its id when the line was written.
std::optional<std::string> CaptureEndpoint(CaptureWriter& out, UINT index, IMMDevice* endpoint) {
  CaptureWriter notes;
  tavrin::CoTaskMemString id;
  if (FAILED(endpoint->GetId(id.put()))) {
    out.Comment("endpoint " + std::to_string(index) + ": its id could not be read; it is left out");
    return std::nullopt;
  }
  bool exact = true;
  const std::string narrowId = Narrow(id.get(), &exact);
  id.reset();
  std::string line;
  if (!exact || !QuotedWord(narrowId, &line)) {
    out.Comment("endpoint " + std::to_string(index) + ": an id a scenario line cannot hold; it is left out");
    return std::nullopt;
  }
  line = "endpoint " + line;
  DWORD state = 0;
  // Disabled and unplugged endpoints, and those whose state cannot be read, all end up marked
  // "inactive".
  const bool active = SUCCEEDED(endpoint->GetState(&state)) && state == DEVICE_STATE_ACTIVE;

  ComPtr<IPropertyStore> store;
  bool speakers = false, format = false;
  // Used when the format blob is too short to hold a channel count: the line then says "channels
  // 2", with a comment that the count was not there.
  uint32_t channels = 2;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.put()))) {
    notes.Comment("its property store could not be opened; its texts, speakers and format are not known");
  } else {
    DWORD count = 0;
    if (FAILED(store->GetCount(&count))) notes.Comment("its property store's count could not be read");
    // Walks the whole store instead of asking for the two known keys, so that the text properties
    // are found too and keep the store's order on the line.
    for (DWORD at = 0; at < count; ++at) {
      PROPERTYKEY key = {};
      if (FAILED(store->GetAt(at, &key))) {
        notes.Comment("its property " + std::to_string(at) + " could not be named");
        continue;
      }
      tavrin::PropVariantValue held;
      if (FAILED(store->GetValue(key, held.put()))) {
        notes.Comment("its property " + std::to_string(at) + " could not be read");
        continue;
      }
      const PROPVARIANT& value = held.get();
      std::string word;
      // The type is tested along with the key. A speakers value of another type is not taken as a
      // mask, and the line then says "speakers none".
      if (SameKey(key, kPhysicalSpeakers) && value.vt == VT_UI4) {
        speakers = true;
        line += " speakers " + Hex32(value.ulVal);
      } else if (SameKey(key, kDeviceFormat) && value.vt == VT_BLOB) {
        format = true;
        line += " format-size " + std::to_string(value.blob.cbSize);
        if (value.blob.cbSize >= 4) {
          // The channel count is the second 16-bit field of a wave format, low byte first: bytes
          // 06 00 give 6. Reading it byte by byte needs only four bytes of the blob and no
          // alignment.
          channels = static_cast<uint32_t>(value.blob.pBlobData[2] | value.blob.pBlobData[3] << 8);
        } else {
          notes.Comment("its device format of " + std::to_string(value.blob.cbSize) + " bytes holds no channel count");
        }
      } else if (value.vt == VT_LPWSTR && value.pwszVal) {
        const std::string text = Narrow(value.pwszVal, &exact);
        if (exact && QuotedWord(text, &word))
          line += " prop " + word;
        else
          notes.Comment("a text property a scenario line cannot hold: " + text);
      } else if (value.vt == VT_LPSTR && value.pszVal) {
        if (QuotedWord(value.pszVal, &word))
          line += " prop-lpstr " + word;
        else
          notes.Comment("a narrow text property a scenario line cannot hold: " + std::string(value.pszVal));
      }
    }
    // These options are written only when the store was opened. An endpoint whose store stayed
    // closed must not be described as having no speakers or no format.
    if (!speakers) line += " speakers none";
    if (format) line += " channels " + std::to_string(channels);
    else line += " no-format";
  }
  line += Topology(endpoint, notes);
  if (!active) line += " inactive";
  out.Comment("endpoint " + std::to_string(index));
  const std::string noted = notes.Text();
  if (!noted.empty()) out.Line(noted.substr(0, noted.size() - 1));
  out.Line(line);
  return narrowId;
}

// The ids of the endpoints written, in the order of their lines.
std::vector<std::string> CaptureEndpoints(CaptureWriter& out) {
  std::vector<std::string> ids;
  ComPtr<IMMDeviceEnumerator> enumerator;
  const HRESULT created =
      calls.create(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, TAVRIN_IID_PPV_ARGS(enumerator));
  if (FAILED(created)) {
    out.Comment("the endpoint service could not be reached (" + Hex32(static_cast<unsigned long>(created)) +
                "); the render endpoints are not known");
    return ids;
  }
  ComPtr<IMMDeviceCollection> endpoints;
  UINT count = 0;
  // Endpoints in the "not present" state are not asked for, so devices that were removed from the
  // machine do not appear.
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED,
                                            endpoints.put())) ||
      FAILED(endpoints->GetCount(&count))) {
    out.Comment("the render endpoints could not be listed");
    return ids;
  }
  if (count == 0) out.Comment("the endpoint service lists no render endpoint");
  for (UINT index = 0; index < count; ++index) {
    ComPtr<IMMDevice> endpoint;
    if (FAILED(endpoints->Item(index, endpoint.put()))) {
      out.Comment("render endpoint " + std::to_string(index) + " could not be had; it is left out");
      continue;
    }
    // Endpoints that were left out add no id, so the ids match the written endpoint lines one to
    // one. The number in the comments is the service's index and can run ahead of them.
    if (std::optional<std::string> id = CaptureEndpoint(out, index, endpoint.get())) ids.push_back(*id);
  }
  return ids;
}

std::string CaptureTime() {
  const std::time_t now = std::time(nullptr);
  char text[40] = "an unknown time";
  // gmtime may return null, and the text then keeps its initial words. The formatted time takes 23
  // characters, well within the buffer.
  if (const std::tm* utc = std::gmtime(&now)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc);
  return text;
}

}  // namespace

// COM must already be initialized on the calling thread. The purpose changes only the heading; the
// reads are the same for both.
CapturedMachine CaptureMachine(Purpose purpose) {
  CaptureWriter out;
  CapturedMachine captured;
  if (purpose == Purpose::Capture) {
    out.Comment("The speaker set-up of a machine, captured by tavrin-sim --capture at " + CaptureTime() + ".");
    out.Comment("The capture only read: it wrote nothing to the registry, the card or the endpoints.");
  } else {
    out.Comment("A machine's speaker set-up and what happened on it, recorded by tavrin-sim --record from " +
                CaptureTime() + ".");
    out.Comment("The recording only read and listened: it wrote nothing to the registry, the card or the endpoints.");
  }
  out.Comment("This file holds the machine's device names, endpoint ids and device paths.");
  out.Comment("Whatever could not be read stands below as a comment.");
  out.Line("");
  CaptureWindows(out);
  out.Line("");
  // This and the interface listing must come before the speaker values, which are looked up by a
  // device's name together with the interface paths.
  const std::vector<CapturedDevice> devices = CaptureCard(out);
  captured.devices = devices.size();
  out.Line("");
  const std::vector<std::string> paths = CaptureInterfaces(out);
  CaptureDirectSound(out);
  out.Line("");
  out.Comment("the DirectSound speaker values at each device's location");
  // Each device gets exactly one key, empty when its name is not known, so that positions in
  // speakerKeys remain device numbers.
  for (const CapturedDevice& device : devices)
    captured.speakerKeys.push_back(device.named ? DirectSoundKey(device.name, paths) : std::string());
  WriteSpeakerValues(out, captured.speakerKeys);
  out.Comment("the per-mode memory");
  WriteTree(out, HKEY_CURRENT_USER, "hkcu", kModeMemoryKey);
  out.Line("");
  captured.endpointIds = CaptureEndpoints(out);
  captured.text = out.Text();
  return captured;
}

namespace {

// What a capture must leave as it found it: the registry where the module keeps its values and
// Windows the DirectSound ones and the device interfaces, and what the card's users did. Wine's
// endpoint store (MMDevices) is left out: Wine's audio service rewrites it on its own schedule.
std::string MachineState(Machine& machine, int devices) {
  CaptureWriter state;
  WriteTree(state, HKEY_CURRENT_USER, "hkcu", "Software");
  WriteTree(state, HKEY_LOCAL_MACHINE, "hklm", "System\\CurrentControlSet\\Hardware Profiles");
  WriteTree(state, HKEY_LOCAL_MACHINE, "hklm", "System\\CurrentControlSet\\Control\\DeviceClasses");
  // The card is compared by its current layout and by running counts, so a selection or feature
  // write that was undone before the second look still shows.
  for (int device = 0; device < devices; ++device) {
    const std::optional<machine::Guid> layout = machine.CardLayout(device);
    state.Line("card " + std::to_string(device) + " layout " + (layout ? machine::LayoutWord(*layout) : "unreadable") +
               " selections " + std::to_string(machine.CardSelections(device)) + " pauses " +
               std::to_string(machine.CardPauses(device)) + " paused " +
               std::to_string(machine.CardPausedCookies(device)) + " feature-writes " +
               std::to_string(machine.CardFeatureWrites(device)));
  }
  return state.Text();
}

bool WriteCapture(const std::string& path, const std::string& text, std::ostream& err) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Flushing first brings out errors that would otherwise surface only when the file closes. A
  // file that failed to open fails the same test.
  file.flush();
  if (file) return true;
  err << "tavrin-sim: " << path << ": the capture could not be written\n";
  return false;
}

// The lines of `before` that `after` lacks, and the other way round.
std::string Differences(const std::string& before, const std::string& after) {
  // set_difference needs sorted input, so lines that only changed places are not reported. Repeats
  // count: a line found twice before and once after is listed once as "before only".
  auto lines = [](const std::string& text) {
    std::vector<std::string> split;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) split.push_back(line);
    std::sort(split.begin(), split.end());
    return split;
  };
  const std::vector<std::string> was = lines(before), is = lines(after);
  std::vector<std::string> gone, came;
  std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(gone));
  std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(came));
  std::string text;
  for (const std::string& line : gone) text += "  before only: " + line + "\n";
  for (const std::string& line : came) text += "  after only:  " + line + "\n";
  return text;
}

}  // namespace

// Returns 0 when the capture was written and the machine stayed the same, 1 when it changed, 2
// when the file was refused, the set-up failed or the output could not be written, and 3 when this
// machine cannot make the set-up.
int RunSetUpCapture(const std::string& file, const std::string& path, std::ostream& err) {
  std::istringstream none;
  const ScenarioFile loaded = LoadScenarioFile(file, none);
  if (!loaded.refusal.empty()) {
    err << loaded.refusal << "\n";
    return 2;
  }
  if (std::optional<std::string> reason = WineSkipReason(loaded.scenario)) {
    err << "tavrin-sim: " << file << ": this machine cannot make its set-up: " << *reason << "\n";
    return 3;
  }
  std::string text, changed;
  try {
    std::unique_ptr<Machine> machine = MakeWineMachine();
    int devices = 0;
    bool absent = false;
    // Only what stands before the first Start describes the machine; checks in between are
    // skipped, and nothing from Start on is carried out.
    for (const Command& command : loaded.scenario.commands) {
      if (std::holds_alternative<Start>(command.operation)) break;
      if (IsCheck(command.operation)) continue;
      if (std::holds_alternative<AddDevice>(command.operation)) ++devices;
      if (std::holds_alternative<DeviceServiceAbsent>(command.operation)) absent = true;
      CarryOut(command.operation, *machine);
    }
    machine->MakeSetUp();
    for (const standin::Hook& hook : standin::Hooks()) {
      const std::string name = hook.name;
      if (name == "GetVersionExA") calls.getVersion = reinterpret_cast<decltype(calls.getVersion)>(hook.function);
      if (name == "CoCreateInstance") calls.create = reinterpret_cast<decltype(calls.create)>(hook.function);
      if (name == "DirectSoundEnumerateA")
        calls.listDirectSound = reinterpret_cast<decltype(calls.listDirectSound)>(hook.function);
    }
    // Windows' endpoint service is running before anyone looks at it; Wine's writes its endpoints
    // into the registry when it is first asked, which is Wine starting, not the capture writing.
    {
      ComPtr<IMMDeviceEnumerator> enumerator;
      // The listing itself is thrown away; asking is what matters, and it has to happen before the
      // first state is taken. It uses Windows' own CoCreateInstance, not the table's entry.
      ComPtr<IMMDeviceCollection> endpoints;
      if (SUCCEEDED(
              CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, TAVRIN_IID_PPV_ARGS(enumerator))))
        enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, endpoints.put());
    }
    if (absent) devices = 0;  // a service that is absent has no counts to compare
    const std::string before = MachineState(*machine, devices);
    text = CaptureMachine(Purpose::Capture).text;
    changed = Differences(before, MachineState(*machine, devices));
  } catch (const std::exception& error) {
    err << "tavrin-sim: " << file << ": the machine could not make its set-up: " << error.what() << "\n";
    return 2;
  }
  // The capture is written before the differences are judged, so after a result of 1 the file is
  // still there to look at.
  if (!WriteCapture(path, text, err)) return 2;
  if (!changed.empty()) {
    err << "tavrin-sim: capturing " << file << " changed the machine:\n" << changed;
    return 1;
  }
  return 0;
}

int RunCapture(const std::string& path, std::ostream& err) {
  const HRESULT initialized = CoInitialize(nullptr);
  const std::string text = CaptureMachine(Purpose::Capture).text;
  // Only a successful CoInitialize may be balanced, and that includes the one reporting COM as
  // already initialized. If it failed because the thread uses another mode, COM belongs to someone
  // else and is left alone. CaptureMachine has released its interfaces by now.
  if (SUCCEEDED(initialized)) CoUninitialize();
  return WriteCapture(path, text, err) ? 0 : 2;
}

}  // namespace scenario
