// The simulated COM runtime: an initialisation depth per thread, a class table for
// CoCreateInstance, and the task allocator, whose blocks are audited so that a string or blob the
// module forgets to free shows up as open.
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "platform/sim/core_internal.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

// Not in our declarations because the module never sees them.
constexpr HRESULT kClassNoAggregation = static_cast<HRESULT>(0x80040110u);
constexpr const char* kTaskMemCategory = "cotaskmem";

struct ComClass {
  ClassFactory factory;
  Part part;
};

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct ComRuntime {
  std::map<CLSID, ComClass, GuidLess> classes;
  std::map<DWORD, int> depths;  // by thread id
  std::set<DWORD> multithreaded;  // threads in the multithreaded apartment
  std::set<DWORD> machineOwned;   // those whose apartment the machine entered (the endpoint service's)
  std::set<void*> blocks;       // CoTaskMem blocks not yet freed
};

ComRuntime& Com() {
  static ComRuntime* com = new ComRuntime;
  return *com;
}

int DepthOf(DWORD threadId) {
  auto found = Com().depths.find(threadId);
  return found == Com().depths.end() ? 0 : found->second;
}

// One initialisation of the calling thread in the apartment asked for. A thread stays in the
// apartment its first initialisation entered until its last CoUninitialize; asking for the other
// one meanwhile is refused and counts nothing. Called with the lock held.
HRESULT Initialise(bool multithreaded) {
  const DWORD thread = GetCurrentThreadId();
  ComRuntime& com = Com();
  const bool inMultithreaded = com.multithreaded.count(thread) != 0;
  if (DepthOf(thread) > 0 && inMultithreaded != multithreaded) {
    RecordEffect(Effect::ComInitRefused());
    return RPC_E_CHANGED_MODE;
  }
  const int depth = ++com.depths[thread];
  if (multithreaded) com.multithreaded.insert(thread);
  RecordEffect(Effect::ComInit(depth));
  return depth == 1 ? S_OK : S_FALSE;
}

}  // namespace

void RegisterComClass(const CLSID& clsid, ClassFactory factory, Part part) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Com().classes[clsid] = ComClass{std::move(factory), part};
}

void UnregisterComClass(const CLSID& clsid) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Com().classes.erase(clsid);
}

ClassFactory ComClassFactory(const CLSID& clsid) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  auto found = Com().classes.find(clsid);
  return found == Com().classes.end() ? ClassFactory() : found->second.factory;
}

int ComInitDepth() { return ComInitDepthOf(GetCurrentThreadId()); }

int ComInitDepthOf(DWORD threadId) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return DepthOf(threadId);
}

void EnterMultithreadedApartment() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const DWORD thread = GetCurrentThreadId();
  Com().multithreaded.insert(thread);
  Com().machineOwned.insert(thread);
  Com().depths[thread] = 1;
}

Apartment CurrentApartment() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const DWORD thread = GetCurrentThreadId();
  return Com().multithreaded.count(thread) ? kMultithreadedApartment : thread;
}

namespace core {

std::vector<void*> ResetComRuntime() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  ComRuntime& com = Com();
  com.classes.clear();
  com.depths.clear();
  com.multithreaded.clear();
  com.machineOwned.clear();
  std::vector<void*> old(com.blocks.begin(), com.blocks.end());
  com.blocks.clear();
  return old;
}

void FreeComBlocks(std::vector<void*>& blocks) {
  for (void* block : blocks) std::free(block);
  blocks.clear();
}

}  // namespace core
}  // namespace sim

HRESULT WINAPI CoInitialize(LPVOID reserved) {
  std::lock_guard<std::recursive_mutex> guard(sim::Lock());
  if (sim::ShouldFail(sim::Operation::CoInitialize)) return E_FAIL;
  return sim::Initialise(false);
}

// The module never calls it: the machine's threads and the tests enter an apartment with it, so it is
// not one of the operations that can be made to fail.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit) {
  std::lock_guard<std::recursive_mutex> guard(sim::Lock());
  return sim::Initialise((coInit & COINIT_APARTMENTTHREADED) == 0);
}

void WINAPI CoUninitialize() {
  std::lock_guard<std::recursive_mutex> guard(sim::Lock());
  const DWORD thread = GetCurrentThreadId();
  auto found = sim::Com().depths.find(thread);
  if (found == sim::Com().depths.end() || found->second == 0) {
    sim::ReportFault("CoUninitialize without CoInitialize on thread " + std::to_string(thread));
    return;
  }
  const int depth = --found->second;
  sim::RecordEffect(sim::Effect::ComUninit(depth));
  if (depth > 0) return;
  if (sim::Com().machineOwned.count(thread)) {
    sim::ReportFault("CoUninitialize left the multithreaded apartment of thread " + std::to_string(thread) +
                     ", which its owner entered");
    return;
  }
  sim::Com().multithreaded.erase(thread);
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  sim::ClassFactory factory;
  {
    std::lock_guard<std::recursive_mutex> guard(sim::Lock());
    auto found = sim::Com().classes.find(clsid);
    // Every call is counted, also one that fails before reaching the class.
    const bool injected = sim::ShouldFail(sim::Operation::CoCreateInstance,
                                          sim::Scope{found == sim::Com().classes.end() ? sim::Part::Windows : found->second.part});
    if (sim::DepthOf(GetCurrentThreadId()) == 0) return CO_E_NOTINITIALIZED;
    if (found == sim::Com().classes.end()) return REGDB_E_CLASSNOTREG;
    if (injected) return E_FAIL;
    if (outer) return sim::kClassNoAggregation;
    factory = found->second.factory;
  }
  // The factory belongs to a service, which takes the lock itself where it needs it.
  const HRESULT hr = factory(iid, object);
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) {
  // A zero-byte request still yields a distinct block, as the task allocator's does.
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(sim::Lock());
  sim::Com().blocks.insert(block);
  sim::TrackOpen(sim::kTaskMemCategory, block, "block of " + std::to_string(size) + " bytes");
  return block;
}

void WINAPI CoTaskMemFree(LPVOID block) {
  if (!block) return;
  {
    std::lock_guard<std::recursive_mutex> guard(sim::Lock());
    if (sim::Com().blocks.erase(block) == 0) {
      // Freeing it would corrupt the heap; the fault says enough.
      sim::ReportFault("CoTaskMemFree of a block that is not allocated (freed twice or never allocated)");
      return;
    }
    sim::TrackClose(sim::kTaskMemCategory, block);
  }
  std::free(block);
}

HRESULT WINAPI PropVariantClear(PROPVARIANT* value) {
  if (!value) return E_INVALIDARG;
  switch (value->vt) {
    case VT_LPSTR:
      CoTaskMemFree(value->pszVal);
      break;
    case VT_LPWSTR:
      CoTaskMemFree(value->pwszVal);
      break;
    case VT_BLOB:
      CoTaskMemFree(value->blob.pBlobData);
      break;
    case VT_CLSID:
      CoTaskMemFree(value->puuid);
      break;
    default:
      break;
  }
  PropVariantInit(value);
  return S_OK;
}
