// What each kind of call to the device service costs, as COM makes it: measured, not assumed, so
// that the call counts of tools/bench.sh can be read as time. From a single-threaded apartment, as
// the module's host thread is, against the substitute device service in its own process:
//   new instance          CoCreateInstance of the service (its process already running)
//   method call           GetDescriptor on a device the caller holds
//   first QueryInterface  IEventSource asked of a control proxy that has not given it yet
//   cached QueryInterface the same asked again (the proxy answers it)
//   final Release         the last reference of a control proxy
//   other Release         a Release that leaves references
//   Advise, Unadvise      of a sink of this process on a control's event source (the service
//                         then holds a proxy of the sink, and gives it back)
// and, of Wine's audio endpoint service (in the caller's process), each call the module makes of
// it on a render endpoint: the collection, its count, an item, its property store, the store's
// count, a key, a value, the endpoint's id; "endpoint call" is their mean.
// Each is timed over many rounds with the performance counter; a line gives the rounds, the mean
// and the fastest in microseconds. The service's first start is timed apart.
//
//   tavrin_com_costs [--rounds N]       (default 200)
//
// Prints "cost NAME ROUNDS MEAN MIN" lines (NAME without spaces, for scripts) after a table a
// reader can read. Exit codes: 0 measured; 2 usage; 3 no COM; 4 no device service; 5 the device
// could not be described or a call failed.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/device_service.h"
#include "platform/owners.h"
#include "platform/win.h"
#include "tools/win/support/service_control.h"

namespace {

enum ExitCode : int { kMeasured = 0, kUsage = 2, kNoCom = 3, kNoService = 4, kCallFailed = 5 };
constexpr int kDefaultRounds = 200;
// The one device the service lists: its ids in the fields the module reads.
constexpr char kDescription[] = "device \"Bench-1-0-0-5-000000311\" current 5.1\n";

double Microseconds(LONGLONG ticks) {
  static const double perSecond = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
  }();
  return static_cast<double>(ticks) * 1e6 / perSecond;
}

LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// The times of one kind of call.
struct Samples {
  const char* name;
  const char* words;
  std::vector<double> us;
  void Add(LONGLONG from, LONGLONG to) { us.push_back(Microseconds(to - from)); }
};

double Mean(const std::vector<double>& us) {
  double sum = 0;
  for (double one : us) sum += one;
  return us.empty() ? 0 : sum / static_cast<double>(us.size());
}

double Least(const std::vector<double>& us) { return us.empty() ? 0 : *std::min_element(us.begin(), us.end()); }

void Print(const std::vector<Samples*>& all) {
  std::printf("%-44s %7s %11s %11s\n", "call (from an STA)", "rounds", "mean us", "min us");
  for (const Samples* samples : all)
    std::printf("%-44s %7zu %11.1f %11.1f\n", samples->words, samples->us.size(), Mean(samples->us),
                Least(samples->us));
  for (const Samples* samples : all)
    std::printf("cost %s %zu %.1f %.1f\n", samples->name, samples->us.size(), Mean(samples->us), Least(samples->us));
  std::fflush(stdout);
}

// A sink that takes every event and does nothing; it lives on the stack of Measure.
class Sink final : public INotifySink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_INotifySink)) return E_NOINTERFACE;
    *object = static_cast<INotifySink*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&count_)); }
  HRESULT STDMETHODCALLTYPE Notify(DWORD, LONG) override { return S_OK; }

 private:
  LONG count_ = 1;
};

// Times f once into samples; false when f fails.
template <typename F>
bool Timed(Samples& samples, F f) {
  const LONGLONG from = Now();
  const HRESULT result = f();
  samples.Add(from, Now());
  return SUCCEEDED(result);
}

// The calls of Wine's endpoint service on its first render endpoint, `rounds` times each, into
// endpoint.
bool MeasureEndpoints(int rounds, Samples& endpoint) {
  tavrin::ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, TAVRIN_IID_PPV_ARGS(enumerator))))
    return false;
  for (int round = 0; round < rounds; ++round) {
    tavrin::ComPtr<IMMDeviceCollection> collection;
    tavrin::ComPtr<IMMDevice> device;
    tavrin::ComPtr<IPropertyStore> store;
    UINT count = 0;
    DWORD properties = 0;
    PROPERTYKEY key = {};
    tavrin::PropVariantValue value;
    tavrin::CoTaskMemString id;
    const bool measured =
        Timed(endpoint, [&] { return enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()); }) &&
        Timed(endpoint, [&] { return collection->GetCount(&count); }) && count > 0 &&
        Timed(endpoint, [&] { return collection->Item(0, device.put()); }) &&
        Timed(endpoint, [&] { return device->OpenPropertyStore(STGM_READ, store.put()); }) &&
        Timed(endpoint, [&] { return store->GetCount(&properties); }) && properties > 0 &&
        Timed(endpoint, [&] { return store->GetAt(0, &key); }) &&
        Timed(endpoint, [&] { return store->GetValue(key, value.put()); }) &&
        Timed(endpoint, [&] { return device->GetId(id.put()); });
    if (!measured) return false;
  }
  return true;
}

int Measure(int rounds) {
  Samples start{"service_start", "the service's first start", {}};
  Samples instance{"new_instance", "new instance (CoCreateInstance)", {}};
  Samples instanceRelease{"instance_release", "final Release of an instance", {}};
  Samples method{"method_call", "method call (GetDescriptor)", {}};
  Samples getControl{"get_control", "GetControl (a method, a new proxy)", {}};
  Samples firstQuery{"first_query", "first QueryInterface of an interface", {}};
  Samples cachedQuery{"cached_query", "cached QueryInterface", {}};
  Samples otherRelease{"other_release", "Release that leaves references", {}};
  Samples finalRelease{"final_release", "final Release of a proxy", {}};
  Samples advise{"advise", "Advise of a sink", {}};
  Samples unadvise{"unadvise", "Unadvise", {}};
  Sink sink;
  Samples endpoint{"endpoint_call", "endpoint call (Wine's endpoint service)", {}};

  tavrin::ComPtr<IDeviceServiceControl> control;
  LONGLONG from = Now();
  if (FAILED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(control)))) {
    std::printf("FAIL: no device service (tools/wine/register-service.sh)\n");
    return kNoService;
  }
  start.Add(from, Now());
  DWORD errorLine = 0;
  if (FAILED(control->DescribeDevices(kDescription, &errorLine))) {
    std::printf("FAIL: the service refused the device\n");
    return kCallFailed;
  }

  for (int round = 0; round < rounds; ++round) {
    tavrin::ComPtr<ICardDeviceList> list;
    from = Now();
    const HRESULT made = CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(list));
    instance.Add(from, Now());
    if (FAILED(made) || !list) return kCallFailed;
    from = Now();
    list.reset();
    instanceRelease.Add(from, Now());
  }

  tavrin::ComPtr<ICardDeviceList> list;
  tavrin::ComPtr<ICardDevice> device;
  if (FAILED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(list))) ||
      FAILED(list->GetDevice(0, device.put())))
    return kCallFailed;
  for (int round = 0; round < rounds; ++round) {
    DeviceDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    descriptor.size = sizeof(descriptor);
    from = Now();
    const HRESULT read = device->GetDescriptor(&descriptor);
    method.Add(from, Now());
    if (FAILED(read)) return kCallFailed;
  }
  for (int round = 0; round < rounds; ++round) {
    tavrin::ComPtr<ISpeakerLayoutControl> layout;
    from = Now();
    const HRESULT got = device->GetControl(TAVRIN_IID_PPV_ARGS(layout));
    getControl.Add(from, Now());
    if (FAILED(got) || !layout) return kCallFailed;
    tavrin::ComPtr<IEventSource> events;
    from = Now();
    const HRESULT first = layout.query(events);
    firstQuery.Add(from, Now());
    if (FAILED(first) || !events) return kCallFailed;
    tavrin::ComPtr<IEventSource> again;
    from = Now();
    const HRESULT cached = layout.query(again);
    cachedQuery.Add(from, Now());
    if (FAILED(cached) || !again) return kCallFailed;
    from = Now();
    again.reset();
    otherRelease.Add(from, Now());
    DWORD cookie = 0;
    if (!Timed(advise, [&] { return events->Advise(0, &cookie, &sink); }) ||
        !Timed(unadvise, [&] { return events->Unadvise(cookie); }))
      return kCallFailed;
    events.reset();
    from = Now();
    layout.reset();  // the proxy's last reference
    finalRelease.Add(from, Now());
  }
  if (!MeasureEndpoints(rounds, endpoint)) {
    std::printf("FAIL: Wine's endpoint service lists no render endpoint with a property\n");
    return kCallFailed;
  }
  Print({&start, &instance, &instanceRelease, &method, &getControl, &firstQuery, &cachedQuery, &otherRelease,
         &finalRelease, &advise, &unadvise, &endpoint});
  return kMeasured;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = kDefaultRounds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds > 0) continue;
    }
    std::fprintf(stderr, "usage: tavrin_com_costs [--rounds N]\n");
    return kUsage;
  }
  if (FAILED(CoInitialize(nullptr))) {
    std::printf("FAIL: no COM\n");
    return kNoCom;
  }
  const int result = Measure(rounds);
  CoUninitialize();
  return result;
}
