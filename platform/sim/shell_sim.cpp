// The simulated shell: GetSystemDirectoryA, and ShellExecuteA with the one program the module
// starts, the speaker-setup tool, which lives in the system directory. Every ShellExecuteA call is
// recorded as a launch. A tool that starts acts as a separate process would, later: once the host
// thread is idle again it sets the endpoint its command line names, and the endpoint service
// notifies the change.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "contract/speaker_setup.h"
#include "platform/sim/core_internal.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

using contract::kToolFile;
constexpr const char* kOpenVerb = contract::kToolVerb;
constexpr int kNoAssociation = 31;  // SE_ERR_NOASSOC: a verb the file does not have
constexpr int kSuccessAbove = contract::kLastShellError;

struct Shell {
  int toolResult = kToolStarted;
  std::string systemDirectory = kSystemDirectory;
  std::vector<ToolLaunch> launches;
};

Shell& State() {
  static Shell* shell = new Shell;
  return *shell;
}

bool SameTextIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// The tool's command line: the endpoint id, then the channel mask in hexadecimal. A command line
// that does not have both does nothing, as the tool would refuse it.
void RunTool(const std::string& parameters) {
  std::istringstream words(parameters);
  std::string id;
  std::string maskText;
  if (!(words >> id >> maskText)) return;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(maskText.c_str(), &end, 16);
  if (end == maskText.c_str() || *end != '\0') return;
  ApplySpeakerSetup(id, static_cast<DWORD>(mask));
}

// The system directory's tool, named by its full path or, as the shell's search would find it
// there, by its bare name. Any other file is not there.
bool IsTool(const char* file) {
  const std::string path = State().systemDirectory + "\\" + kToolFile;
  return file && (SameTextIgnoringCase(file, path.c_str()) || SameTextIgnoringCase(file, kToolFile));
}

}  // namespace

void core::ResetShell() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().toolResult = kToolStarted;
  State().systemDirectory = kSystemDirectory;
}

std::string SystemDirectory() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return State().systemDirectory;
}

void SetSystemDirectory(const std::string& directory) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().systemDirectory = directory;
}

void core::ResetShellCounters() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().launches.clear();
}

void SetToolResult(int result) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().toolResult = result;
}

std::vector<ToolLaunch> ToolLaunches() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return State().launches;
}

void ForgetToolLaunches() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().launches.clear();
}

}  // namespace sim

UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size) {
  std::lock_guard<std::recursive_mutex> guard(sim::Lock());
  if (sim::ShouldFail(sim::Operation::GetSystemDirectoryA, sim::kShellScope)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  const std::string& directory = sim::State().systemDirectory;
  const UINT length = static_cast<UINT>(directory.size());
  if (!buffer || size <= length) return length + 1;  // the size needed, terminator included
  std::memcpy(buffer, directory.c_str(), length + 1);
  return length;
}

HINSTANCE WINAPI ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show) {
  sim::ToolLaunch launch = sim::ToolLaunch::Asked(verb, file, parameters, directory, show);
  {
    std::lock_guard<std::recursive_mutex> guard(sim::Lock());
    const bool isTool = sim::IsTool(file);
    const bool opens = !verb || std::strcmp(verb, sim::kOpenVerb) == 0;
    launch.result = !isTool ? sim::kToolMissing : !opens ? sim::kNoAssociation : sim::State().toolResult;
    sim::State().launches.push_back(launch);
    sim::RecordEffect(sim::Effect::Launched(launch));
  }
  // Whatever working directory it was given, a started tool finds its endpoint.
  if (launch.result > sim::kSuccessAbove) {
    const std::string toolParameters = launch.parameters;
    sim::QueueIdleAction([toolParameters] { sim::RunTool(toolParameters); });
  }
  return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(launch.result));
}
