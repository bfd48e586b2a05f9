#include "tools/win/support/prologue.h"

#include <cstdio>
#include <stdexcept>

namespace winsupport {

std::string ProgramFolder() {
  char path[MAX_PATH] = "";
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::string();
  std::string folder(path, length);
  const size_t slash = folder.rfind('\\');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

std::string ModuleBesideProgram() { return ProgramFolder() + kModuleName; }

std::string SystemDirectoryPath() {
  char directory[MAX_PATH] = "";
  const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(directory, length) : std::string();
}

ModuleExports ExportsOf(HMODULE module) {
  ModuleExports exports;
  if (!module) return exports;
  exports.init = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "InitDLL")));
  exports.release = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "ReleaseDLL")));
  return exports;
}

void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    throw std::runtime_error(what + " failed with " + code);
  }
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Fail(int exitCode, const std::string& what) {
  Say("FAIL: " + what);
  return exitCode;
}

}  // namespace winsupport
