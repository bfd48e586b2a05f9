#include "tools/win/support/threads.h"

#include <tlhelp32.h>

namespace winsupport {
namespace {
using QueryThreadFn = LONG(NTAPI*)(HANDLE thread, ULONG infoClass, PVOID info, ULONG size, PULONG returned);
constexpr ULONG kThreadStartAddressClass = 9;  // NtQueryInformationThread: the thread's start address
}  // namespace

void ModuleThreads::Started(HANDLE thread) {
  HANDLE ours = nullptr;
  DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &ours, SYNCHRONIZE | THREAD_QUERY_INFORMATION,
                  FALSE, 0);
  tavrin::KernelHandle held(ours);
  if (!held) return;
  Locked locked(lock_);
  threads_.push_back(std::move(held));
}

void ModuleThreads::EnterWait() {
  Locked locked(lock_);
  ++waiting_[GetCurrentThreadId()];
}

void ModuleThreads::LeaveWait() {
  Locked locked(lock_);
  --waiting_[GetCurrentThreadId()];
}

int ModuleThreads::Running() {
  Locked locked(lock_);
  int running = 0;
  for (const tavrin::KernelHandle& thread : threads_)
    running += WaitForSingleObject(thread.get(), 0) == WAIT_TIMEOUT ? 1 : 0;
  return running;
}

bool ModuleThreads::AllWaiting() {
  Locked locked(lock_);
  for (const tavrin::KernelHandle& thread : threads_) {
    if (WaitForSingleObject(thread.get(), 0) != WAIT_TIMEOUT) continue;
    if (waiting_[GetThreadId(thread.get())] <= 0) return false;
  }
  return true;
}

void ModuleThreads::Clear() {
  std::vector<tavrin::KernelHandle> threads;
  Locked locked(lock_);
  threads.swap(threads_);
}

std::vector<DWORD> ThreadsStartedIn(HMODULE module) {
  std::vector<DWORD> found;
  const auto queryThread = reinterpret_cast<QueryThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  if (!module || !queryThread) return found;
  const auto base = reinterpret_cast<const BYTE*>(module);
  const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto begin = reinterpret_cast<ULONG_PTR>(base);
  const ULONG_PTR end = begin + nt->OptionalHeader.SizeOfImage;
  const tavrin::KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return found;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const tavrin::KernelHandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID));
    if (!thread) continue;
    ULONG_PTR start = 0;
    if (queryThread(thread.get(), kThreadStartAddressClass, &start, sizeof(start), nullptr) == 0 && start >= begin &&
        start < end)
      found.push_back(entry.th32ThreadID);
  }
  return found;
}

}  // namespace winsupport
