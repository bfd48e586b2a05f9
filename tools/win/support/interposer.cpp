#include "tools/win/support/interposer.h"

#include <cstring>

namespace winsupport {
namespace {

// Calls visit(dll, name, slot) for each entry of the module's import table imported by name.
template <typename Visit>
void ForEachImport(HMODULE module, Visit visit) {
  BYTE* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
       ++import) {
    const char* dll = reinterpret_cast<const char*>(base + import->Name);
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (import->OriginalFirstThunk ? import->OriginalFirstThunk : import->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name = reinterpret_cast<const char*>(
          reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
      visit(dll, name, slots);
    }
  }
}

}  // namespace

void PatchImports(HMODULE module, const std::vector<Hook>& hooks) {
  ForEachImport(module, [&hooks](const char* dll, const char* name, IMAGE_THUNK_DATA* slot) {
    for (const Hook& hook : hooks) {
      if (_stricmp(dll, hook.dll) != 0 || std::strcmp(name, hook.name) != 0) continue;
      DWORD old = 0;
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &old);
      slot->u1.Function = reinterpret_cast<ULONG_PTR>(hook.function);
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, old, &old);
    }
  });
}

void* ImportTarget(HMODULE module, const char* dll, const char* name) {
  void* target = nullptr;
  ForEachImport(module, [&](const char* importDll, const char* importName, IMAGE_THUNK_DATA* slot) {
    if (_stricmp(importDll, dll) == 0 && std::strcmp(importName, name) == 0)
      target = reinterpret_cast<void*>(slot->u1.Function);
  });
  return target;
}

}  // namespace winsupport
