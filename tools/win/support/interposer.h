// Pointing a module's imports at wrappers: each entry of its import table that names a hook's DLL
// and function is made to call the hook instead. The hook reaches the function it wraps through
// Real(), which goes past every wrapper: the program's own imports are never patched.
#pragma once
#include <windows.h>

#include <vector>

namespace winsupport {

struct Hook {
  const char* dll;
  const char* name;
  void* function;
};

// Points the entries of the module's import table that name a hook at its function. Imports by
// ordinal are left alone.
void PatchImports(HMODULE module, const std::vector<Hook>& hooks);

// Where the module's import of a DLL's function points now (a wrapper, when one was patched in),
// or null when it imports no such function.
void* ImportTarget(HMODULE module, const char* dll, const char* name);

// The real function of a DLL, past any wrapper.
template <typename Function>
Function Real(const char* dll, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(dll), name)));
}

}  // namespace winsupport
