// Module threads that pin the module: the reference taken here is dropped by
// FreeLibraryAndExitThread, which leaves the module's code before the reference goes.
#include "platform/module_thread.h"

#include <new>

namespace {

struct ModuleThreadStart {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  HMODULE module;
};

DWORD WINAPI ModuleThreadProc(LPVOID raw) {
  const ModuleThreadStart start = *static_cast<ModuleThreadStart*>(raw);
  delete static_cast<ModuleThreadStart*>(raw);
  const DWORD exitCode = start.start(start.parameter);
  FreeLibraryAndExitThread(start.module, exitCode);
}

}  // namespace

HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, LPDWORD threadId) {
  // 1. A reference of the thread's own, found from an address inside the module.
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ModuleThreadProc),
                          &module)) {
    return nullptr;
  }
  // 2. What the thread needs; it frees this itself once it has copied it.
  ModuleThreadStart* context = new (std::nothrow) ModuleThreadStart{start, parameter, module};
  if (!context) {
    FreeLibrary(module);
    return nullptr;
  }
  // 3. From here on the reference is the thread's to drop; without a thread, it is dropped here.
  HANDLE thread = CreateThread(nullptr, 0, ModuleThreadProc, context, 0, threadId);
  if (!thread) {
    delete context;
    FreeLibrary(module);
  }
  return thread;
}

bool PinModule() {
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ModuleThreadProc),
                            &module) != FALSE;
}

void UnpinModule() {
  HMODULE module = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&ModuleThreadProc), &module)) {
    FreeLibrary(module);
  }
}
