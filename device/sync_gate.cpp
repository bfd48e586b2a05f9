// Whether a device takes part in the mirroring with Windows: its FEATURE_SYNC setting. The gate
// fails open: only a setting that is present, readable and 0 keeps a device out.
#include "device/device_table.h"
#include "device/service_instance.h"
#include "device/sync_gate.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

namespace {

// The walk relies on the service failing past the last entry. A list that never does would hold
// the host thread (or the endpoint service's) for good, so the walk stops after this many
// entries, far more than a device has settings.
constexpr DWORD kMaxFeatureEntries = 256;

// Visits every entry: with several FEATURE_SYNC entries the last one whose value can be read
// decides. One whose value cannot be read is switched on.
DWORD WalkFeatureList(IFeatureList* list) {
  DWORD answer = 1;
  FeatureEntry entry = {0, 0};
  for (DWORD index = 0; index < kMaxFeatureEntries; ++index) {
    if (FAILED(list->GetFeatureEntry(index, &entry))) break;
    if (entry.id != FEATURE_SYNC) continue;
    DWORD value = 0;
    if (SUCCEEDED(list->GetFeatureValue(FEATURE_SYNC, &value)))
      answer = value != 0 ? 1 : 0;
    else
      list->SetFeatureValue(FEATURE_SYNC, 1);  // whether the repair took is not the gate's concern
  }
  return answer;
}

}  // namespace

// Runs on the host thread and on the endpoint service's threads. The fresh-instance way may meet
// a thread already in a multithreaded apartment, where CoInitialize fails: only an initialisation
// that succeeded is undone, so the caller's apartment stays as it was.
DWORD SPIDLG::IsSyncEnabled(int deviceIndex) {
  const int count = DeviceCount.load(std::memory_order_acquire);
  if (!Devices || deviceIndex < 0 || deviceIndex >= count) return 1;
  const tavrin::ComPtr<ISpeakerLayoutControl>& cached = Devices[deviceIndex].layoutControl;
  if (!cached) return 1;

  DWORD answer = 1;
  if (ReadSyncSetting(cached.get(), &answer)) return answer;

  // The cached control gives no feature list: the same device in an instance of the gate's own.
  // Scope releases the list, the control, the device and the instance, in that order, then COM.
  tavrin::ScopedComInit com;
  FreshLayoutControl fresh;
  if (!OpenFreshLayoutControl(deviceIndex, fresh)) return 1;
  return ReadSyncSetting(fresh.control.get(), &answer) ? answer : 1;
}

bool ReadSyncSetting(ISpeakerLayoutControl* control, DWORD* answer) {
  tavrin::ComPtr<IFeatureList> list;
  if (FAILED(control->QueryInterface(TAVRIN_IID_PPV_ARGS(list)))) return false;
  *answer = WalkFeatureList(list.get());
  return true;
}
