// Starts the substitute speaker-setup tool as the module does (its command line, the system
// directory as working directory) and checks from this process what it wrote to the default
// render endpoint, what it recorded and how it ended; a malformed command line writes nothing.
// Usage: tavrin_tool_test <path of QVSETSPK.EXE>. Exit code 0: every check held.
#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "platform/win32/known_ids.h"
#include "tools/win/checks.h"

namespace {

struct EndpointState {
  DWORD speakers = 0;
  WORD channels = 0;
  DWORD channelMask = 0;
};

EndpointState Read(IMMDeviceEnumerator* enumerator, const std::wstring& id) {
  EndpointState state;
  tavrin::ComPtr<IMMDevice> endpoint;
  tavrin::ComPtr<IPropertyStore> store;
  if (FAILED(enumerator->GetDevice(id.c_str(), endpoint.put()))) return state;
  if (SUCCEEDED(endpoint->OpenPropertyStore(STGM_READ, store.put()))) {
    tavrin::PropVariantValue value;
    if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_PhysicalSpeakers, value.put())) && value.get().vt == VT_UI4)
      state.speakers = value.get().ulVal;
    if (SUCCEEDED(store->GetValue(PKEY_AudioEngine_DeviceFormat, value.put())) && value.get().vt == VT_BLOB &&
        value.get().blob.cbSize >= sizeof(WAVEFORMATEXTENSIBLE)) {
      WAVEFORMATEXTENSIBLE format;
      std::memcpy(&format, value.get().blob.pBlobData, sizeof format);
      state.channels = format.Format.nChannels;
      state.channelMask = format.dwChannelMask;
    }
  }
  return state;
}

// Starts the tool with the parameters and the system directory as working directory; its exit code.
DWORD Run(const std::wstring& tool, const std::wstring& parameters, const std::wstring& directory) {
  std::wstring command = L"\"" + tool + L"\" " + parameters;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(tool.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(), &startup,
                      &process))
    return 0xFFFFFFFF;
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &code);
  tavrin::KernelHandle(process.hThread).reset();
  tavrin::KernelHandle(process.hProcess).reset();
  return code;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);  // the test's texts are ASCII
  return out;
}

std::vector<std::string> Lines(const std::wstring& path) {
  std::vector<std::string> lines;
  tavrin::KernelHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  if (!file) return lines;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  file.reset();
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) lines.push_back(text.substr(at, end - at));
  return lines;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: tavrin_tool_test <path of QVSETSPK.EXE>\n");
    return 2;
  }
  const std::wstring tool = argv[1];
  tavrin::ScopedComInit com;
  if (!com) return 3;
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  wchar_t folder[MAX_PATH], record[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  GetTempFileNameW(folder, L"spk", 0, record);
  DeleteFileW(record);
  SetEnvironmentVariableW(L"TAVRIN_TOOL_RECORD", record);

  // This process's own enumerator first: Wine rewrites the formats when a process creates its first.
  tavrin::ComPtr<IMMDeviceEnumerator> enumerator;
  tavrin::ComPtr<IMMDevice> endpoint;
  tavrin::CoTaskMemString rawId;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, TAVRIN_IID_PPV_ARGS(enumerator))) ||
      FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.put())) ||
      FAILED(endpoint->GetId(rawId.put()))) {
    std::printf("FAIL: no render endpoint to set\n");
    return 1;
  }
  const std::wstring id = rawId.get();
  rawId.reset();
  endpoint.reset();

  struct Case {
    std::wstring parameters;
    DWORD exitCode;
    DWORD speakers;  // what the endpoint holds afterwards
    WORD channels;  // 0: not checked
  };
  const Case cases[] = {
      {id + L" 0000003F", 0, 0x3F, 6},
      {id + L" 00000003", 0, 0x3, 2},
      {id + L" 0000063f", 0, 0x63F, 8},  // lower-case digits are digits too
      {id + L" 00000000", 0, 0x0, 8},   // no speakers: the format is left as it was
      // Malformed: nothing is written.
      {id, 2, 0x0, 8},
      {id + L" 3F", 2, 0x0, 8},
      {id + L" 0000003G", 2, 0x0, 8},
      {id + L" 0000003F extra", 2, 0x0, 8},
      {id + L"  0000003F", 2, 0x0, 8},
      {L"", 2, 0x0, 8},
      // No such endpoint. (Under Wine the tool's start has rewritten every endpoint's format from
      // its driver by then, as any process's first enumerator does.)
      {L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000} 00000003", 4, 0x0, 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ++n;
    const DWORD code = Run(tool, c.parameters, system);
    const EndpointState state = Read(enumerator.get(), id);
    if (code != c.exitCode || state.speakers != c.speakers || (c.channels && state.channels != c.channels)) {
      std::printf("FAIL case %zu \"%s\": exit %lu speakers 0x%lX channels %u (expected %lu 0x%lX %u)\n", n,
                  Narrow(c.parameters).c_str(), static_cast<unsigned long>(code), static_cast<unsigned long>(state.speakers),
                  state.channels, static_cast<unsigned long>(c.exitCode), static_cast<unsigned long>(c.speakers),
                  c.channels);
      ++checks::failures;
    }
    if (c.exitCode == 0 && c.speakers != 0) CHECK(state.channelMask == c.speakers);
  }

  // Every start left its two lines, in order: what it was given, from where, and how it ended.
  const std::vector<std::string> lines = Lines(record);
  CHECK(lines.size() == 2 * n);
  for (size_t i = 0; i + 1 < lines.size() && i / 2 < n; i += 2) {
    const Case& c = cases[i / 2];
    const std::string start = lines[i], end = lines[i + 1];
    const size_t tab1 = start.find('\t'), tab2 = start.find('\t', tab1 + 1), tab3 = start.find('\t', tab2 + 1);
    CHECK(start.compare(0, 6, "start\t") == 0 && tab3 != std::string::npos);
    if (tab3 == std::string::npos) continue;
    const std::string pid = start.substr(tab1 + 1, tab2 - tab1 - 1);
    CHECK(start.substr(tab2 + 1, tab3 - tab2 - 1) == Narrow(system));
    CHECK(start.substr(tab3 + 1) == Narrow(c.parameters));
    CHECK(end == "end\t" + pid + "\t" + std::to_string(c.exitCode));
  }
  DeleteFileW(record);
  enumerator.reset();
  com.reset();
  std::printf("%s: %d failed checks\n", checks::failures ? "FAIL" : "ok", checks::failures);
  return checks::failures ? 1 : 0;
}
