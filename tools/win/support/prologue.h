// What every Windows test program starts with: where it is and where the module beside it is,
// the system directory, the module's two exports, and its lines of output, each flushed as it is
// printed so that a script reading the program's output sees it at once.
#pragma once
#include <windows.h>

#include <string>

namespace winsupport {

constexpr char kModuleName[] = "Tavrin.dll";

// The folder of this program, ending in a backslash; empty when its path cannot be read.
std::string ProgramFolder();
// The module's path beside this program.
std::string ModuleBesideProgram();
// The system directory, without a closing backslash; empty when it cannot be read.
std::string SystemDirectoryPath();

using ExportFn = void(__cdecl*)();
struct ModuleExports {
  ExportFn init = nullptr;     // InitDLL
  ExportFn release = nullptr;  // ReleaseDLL
  explicit operator bool() const { return init && release; }
};
ModuleExports ExportsOf(HMODULE module);

// Throws std::runtime_error naming `what` and the result when the call failed.
void Check(HRESULT hr, const std::string& what);

// A line of output; and a failure's ("FAIL: what"), which returns the exit code it is given.
void Say(const std::string& line);
int Fail(int exitCode, const std::string& what);

}  // namespace winsupport
