// A substitute for the speaker-setup tool the module starts on Windows 6 and later:
//
//   QVSETSPK.EXE <endpoint id> <channel mask as 8 hexadecimal digits>
//
// It sets the render endpoint's physical speakers to the mask and its device format to as many
// channels as the mask has bits, with that channel mask (a mask of 0 leaves the format alone),
// through the endpoint's property store, as Windows' speaker set-up does.
//
// Every start is recorded, so a runner can tell what was started, from where, and how it ended:
// one line "start<TAB>PID<TAB>WORKING DIRECTORY<TAB>PARAMETERS" when it starts and one line
// "end<TAB>PID<TAB>EXIT CODE" when it ends, UTF-8, appended to the file named by the environment
// variable TAVRIN_TOOL_RECORD, else to QVSETSPK.log beside the program.
//
// Exit codes:
//   0  the endpoint was set
//   2  malformed command line (nothing written)
//   3  the endpoint service could not be reached
//   4  no endpoint has that id
//   5  the endpoint's properties could not be written (some may have been)
#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/owners.h"
#include "platform/win32/known_ids.h"

namespace {

enum ExitCode : int {
  kSet = 0,
  kMalformed = 2,
  kNoService = 3,
  kNoEndpoint = 4,
  kWriteFailed = 5,
};

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
  return out;
}

std::wstring RecordPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"TAVRIN_TOOL_RECORD", path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return path;
  const DWORD module = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring beside(path, module);
  const size_t slash = beside.find_last_of(L"\\/");
  beside.erase(slash == std::wstring::npos ? 0 : slash + 1);
  return beside + L"QVSETSPK.log";
}

// Appends one line in a single write, so lines of tools running at once do not interleave.
void Record(const std::string& line) {
  const tavrin::KernelHandle file(CreateFileW(RecordPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  const std::string text = line + "\r\n";
  DWORD written = 0;
  WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The command line after the program's own name (quoted or not) and the blanks after it.
std::wstring Parameters() {
  const wchar_t* at = GetCommandLineW();
  if (*at == L'"') {
    ++at;
    while (*at && *at != L'"') ++at;
    if (*at) ++at;
  } else {
    while (*at && *at != L' ' && *at != L'\t') ++at;
  }
  while (*at == L' ' || *at == L'\t') ++at;
  return at;
}

// "<id> <8 hex digits>": one blank between them, nothing after.
bool ParseParameters(const std::wstring& parameters, std::wstring& id, DWORD& mask) {
  const size_t blank = parameters.find(L' ');
  if (blank == 0 || blank == std::wstring::npos) return false;
  id = parameters.substr(0, blank);
  const std::wstring digits = parameters.substr(blank + 1);
  if (digits.size() != 8) return false;
  mask = 0;
  for (wchar_t c : digits) {
    int value;
    if (c >= L'0' && c <= L'9') value = c - L'0';
    else if (c >= L'A' && c <= L'F') value = c - L'A' + 10;
    else if (c >= L'a' && c <= L'f') value = c - L'a' + 10;
    else return false;
    mask = mask << 4 | static_cast<DWORD>(value);
  }
  return id.find_first_of(L" \t") == std::wstring::npos;
}

int Bits(DWORD mask) {
  int bits = 0;
  for (; mask; mask &= mask - 1) ++bits;
  return bits;
}

// The device format as the endpoint service stored it, read before this process has an endpoint
// enumerator: Wine rewrites every endpoint's format from its driver when a process creates its
// first one, so what the store gives afterwards is the driver's format, not the one that was set.
bool StoredFormat(const std::wstring& id, WAVEFORMATEXTENSIBLE& format) {
  const size_t dot = id.find(L"}.{");
  if (dot == std::wstring::npos) return false;
  const std::wstring key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" + id.substr(dot + 2) + L"\\Properties";
  tavrin::RegKey properties;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, properties.put()) !=
      ERROR_SUCCESS)
    return false;
  BYTE data[256];
  DWORD size = sizeof data, type = 0;
  const bool read = RegQueryValueExW(properties.get(), L"{F19F064D-082C-4E27-BC73-6882A1BB8E4C},0", nullptr, &type, data,
                                     &size) == ERROR_SUCCESS &&
                    type == REG_BINARY && size >= sizeof(WAVEFORMATEX);
  properties.reset();
  if (!read) return false;
  format = {};
  std::memcpy(&format, data, std::min<size_t>(size, sizeof format));
  return true;
}

// The device format with the mask's channels: the one set before (or the store's current one), or
// a 16-bit 48 kHz one when the endpoint has none.
WAVEFORMATEXTENSIBLE FormatFor(IPropertyStore* store, const WAVEFORMATEXTENSIBLE* before, DWORD mask) {
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nSamplesPerSec = 48000;
  format.Format.wBitsPerSample = 16;
  format.Format.cbSize = sizeof format - sizeof format.Format;
  format.Samples.wValidBitsPerSample = 16;
  format.SubFormat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};  // PCM
  tavrin::PropVariantValue value;
  if (before) {
    format = *before;
  } else if (SUCCEEDED(store->GetValue(PKEY_AudioEngine_DeviceFormat, value.put())) && value.get().vt == VT_BLOB &&
             value.get().blob.cbSize >= sizeof(WAVEFORMATEX)) {
    std::memcpy(&format, value.get().blob.pBlobData, std::min<size_t>(value.get().blob.cbSize, sizeof format));
  }
  value.reset();
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.cbSize = sizeof format - sizeof format.Format;
  format.Format.nChannels = static_cast<WORD>(Bits(mask));
  format.Format.nBlockAlign = static_cast<WORD>(format.Format.nChannels * format.Format.wBitsPerSample / 8);
  format.Format.nAvgBytesPerSec = format.Format.nSamplesPerSec * format.Format.nBlockAlign;
  format.dwChannelMask = mask;
  return format;
}

bool WriteFormat(IPropertyStore* store, WAVEFORMATEXTENSIBLE format) {
  PROPVARIANT blob;
  PropVariantInit(&blob);
  blob.vt = VT_BLOB;
  blob.blob.cbSize = sizeof format;
  blob.blob.pBlobData = reinterpret_cast<BYTE*>(&format);
  return SUCCEEDED(store->SetValue(PKEY_AudioEngine_DeviceFormat, blob));
}

int SetEndpoint(const std::wstring& id, DWORD mask) {
  WAVEFORMATEXTENSIBLE before;
  const bool hadFormat = StoredFormat(id, before);
  // Every write comes after this process's first enumerator, and so after Wine's rewrite of the
  // formats; the endpoint's own format is then written back from what it was before.
  tavrin::ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, TAVRIN_IID_PPV_ARGS(enumerator))))
    return kNoService;
  int result = kNoEndpoint;
  tavrin::ComPtr<IMMDevice> endpoint;
  if (SUCCEEDED(enumerator->GetDevice(id.c_str(), endpoint.put()))) {
    result = kWriteFailed;
    tavrin::ComPtr<IPropertyStore> store;
    if (SUCCEEDED(endpoint->OpenPropertyStore(STGM_READWRITE, store.put()))) {
      PROPVARIANT speakers;
      PropVariantInit(&speakers);
      speakers.vt = VT_UI4;
      speakers.ulVal = mask;
      bool written = SUCCEEDED(store->SetValue(PKEY_AudioEndpoint_PhysicalSpeakers, speakers));
      if (written && mask != 0) {
        written = WriteFormat(store.get(), FormatFor(store.get(), hadFormat ? &before : nullptr, mask));
      } else if (written && hadFormat) {
        written = WriteFormat(store.get(), before);  // no speakers: the format stays as it was
      }
      store->Commit();  // where SetValue stores at once (as Wine's does), there is nothing left to do
      if (written) result = kSet;
      store.reset();
    }
    endpoint.reset();
  }
  enumerator.reset();
  return result;
}

}  // namespace

int main() {
  const std::wstring parameters = Parameters();
  wchar_t directory[MAX_PATH] = L"";
  GetCurrentDirectoryW(MAX_PATH, directory);
  const std::string pid = std::to_string(GetCurrentProcessId());
  Record("start\t" + pid + "\t" + Utf8(directory) + "\t" + Utf8(parameters));

  int result = kMalformed;
  std::wstring id;
  DWORD mask = 0;
  if (ParseParameters(parameters, id, mask)) {
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
      result = SetEndpoint(id, mask);
      CoUninitialize();
    } else {
      result = kNoService;
    }
  }
  Record("end\t" + pid + "\t" + std::to_string(result));
  return result;
}
