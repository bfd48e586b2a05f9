#include "tools/win/support/stall_report.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "contract/speaker_setup.h"
#include "tools/win/support/prologue.h"

namespace winsupport {
namespace {

// How long winedbg may take over its backtraces (it attaches to each process of the prefix in
// turn, a few seconds in all on a quiet machine), and how much of them is kept.
constexpr DWORD kBacktraceMilliseconds = 60000;
constexpr size_t kBacktraceLines = 800;
constexpr char kBacktraceHeading[] = "Backtracing for thread";

// The parts of a report. Taken shared while a report describes them, so that a part's owner
// that ends meanwhile waits for the report rather than leaving it a part that is gone.
SRWLOCK partsLock = SRWLOCK_INIT;
std::vector<const std::function<std::string()>*>& Parts() {
  static std::vector<const std::function<std::string()>*> parts;
  return parts;
}

// One report per process: a second stall seen while the first is written waits for the first,
// whose caller ends the process.
LONG reporting = 0;

void Write(const std::string& text) {
  const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  for (size_t at = 0; at < text.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - at, 65536));
    if (!WriteFile(errors, text.data() + at, chunk, &written, nullptr) || written == 0) return;
    at += written;
  }
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What winedbg writes for `bt all`: every thread of every process of the prefix, each after a
// heading naming its process's image. Nothing when it cannot be started (on Windows itself).
std::string RunWinedbg(std::string* failure) {
  wchar_t folder[MAX_PATH] = {}, name[MAX_PATH] = {};
  if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"bt", 0, name)) {
    *failure = "no temporary file for winedbg's output";
    return std::string();
  }
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  const tavrin::KernelHandle output(CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                                                CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                                nullptr));
  if (!output) {
    *failure = "no temporary file for winedbg's output";
    return std::string();
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  wchar_t command[] = L"winedbg.exe --command \"bt all\"";
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &started)) {
    *failure = "winedbg cannot be started (error " + std::to_string(GetLastError()) + ")";
    return std::string();
  }
  const tavrin::KernelHandle process(started.hProcess);
  const tavrin::KernelHandle thread(started.hThread);
  if (WaitForSingleObject(process.get(), kBacktraceMilliseconds) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    *failure = "winedbg did not end within " + std::to_string(kBacktraceMilliseconds / 1000) + " s: what it wrote";
  }
  std::string text;
  SetFilePointer(output.get(), 0, nullptr, FILE_BEGIN);
  char buffer[16384];
  DWORD read = 0;
  while (ReadFile(output.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}

// The blocks of the backtraces that are of this program's folder or of the speaker-setup tool,
// then those of COM's activation service, without winedbg's own remarks between them; cut to
// kBacktraceLines.
std::string KeptBacktraces(const std::string& text) {
  const std::string folder = LowerCase(ProgramFolder());
  const std::string tool = LowerCase(contract::kToolFile);
  std::string kept, later;
  std::string* into = nullptr;
  size_t lines = 0, left = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, sizeof kBacktraceHeading - 1, kBacktraceHeading) == 0) {
      const std::string heading = LowerCase(line);
      into = heading.find(folder) != std::string::npos || heading.find(tool) != std::string::npos ? &kept
             : heading.find("rpcss.exe") != std::string::npos                                      ? &later
                                                                                                    : nullptr;
    }
    if (!into || line.compare(0, 2, "0x") == 0) continue;  // winedbg's own remarks as it detaches
    if (lines >= kBacktraceLines) {
      ++left;
      continue;
    }
    ++lines;
    *into += line + "\n";
  }
  kept += later;
  if (left) kept += "(" + std::to_string(left) + " more lines left out)\n";
  return kept;
}

}  // namespace

StallPart::StallPart(std::function<std::string()> describe) : describe_(std::move(describe)) {
  AcquireSRWLockExclusive(&partsLock);
  Parts().push_back(&describe_);
  ReleaseSRWLockExclusive(&partsLock);
}

StallPart::~StallPart() {
  AcquireSRWLockExclusive(&partsLock);
  auto& parts = Parts();
  parts.erase(std::remove(parts.begin(), parts.end(), &describe_), parts.end());
  ReleaseSRWLockExclusive(&partsLock);
}

void ReportStall(const std::string& why) {
  if (InterlockedExchange(&reporting, 1) != 0) Sleep(INFINITE);
  Write("stalled: " + why + "\n");
  AcquireSRWLockShared(&partsLock);
  for (const auto* describe : Parts()) Write((*describe)());
  ReleaseSRWLockShared(&partsLock);
  Write("what each thread of the run's programs is doing, as winedbg sees it:\n");
  std::string failure;
  const std::string backtraces = RunWinedbg(&failure);
  if (!failure.empty()) Write("(" + failure + ")\n");
  Write(KeptBacktraces(backtraces));
}

StallDeadline::StallDeadline(DWORD seconds) : seconds_(seconds) {
  if (seconds_ == 0) return;
  ended_.attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (ended_) thread_.attach(CreateThread(nullptr, 0, &StallDeadline::Main, this, 0, nullptr));
}

StallDeadline::~StallDeadline() {
  if (!thread_) return;
  SetEvent(ended_.get());
  WaitForSingleObject(thread_.get(), INFINITE);
}

DWORD WINAPI StallDeadline::Main(void* self) {
  auto* deadline = static_cast<StallDeadline*>(self);
  if (WaitForSingleObject(deadline->ended_.get(), deadline->seconds_ * 1000) != WAIT_TIMEOUT) return 0;
  ReportStall("the run did not end within " + std::to_string(deadline->seconds_) +
              " s (TAVRIN_STALL_SECONDS); it ends here");
  TerminateProcess(GetCurrentProcess(), 1);
  return 0;
}

DWORD StallSecondsFromEnvironment() {
  char text[16] = {};
  const DWORD length = GetEnvironmentVariableA("TAVRIN_STALL_SECONDS", text, sizeof text);
  if (length == 0 || length >= sizeof text) return 0;
  for (DWORD i = 0; i < length; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  const unsigned long seconds = std::strtoul(text, nullptr, 10);
  return seconds > 86400 ? 86400 : static_cast<DWORD>(seconds);
}

}  // namespace winsupport
