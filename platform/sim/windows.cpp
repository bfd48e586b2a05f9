// The simulated windows: modeless dialogs made from the loaded module's templates, with their
// controls as child windows, and the posting of messages to them.
//
// Behaviour worth knowing:
// - A window belongs to the thread that created it: posted messages go to that thread's queue, and
//   only that thread may destroy it (another thread's DestroyWindow fails and is reported).
// - CreateDialogParamA sends WM_INITDIALOG before it returns; a window whose template has
//   WS_VISIBLE is shown after that, any other stays hidden.
// - DestroyWindow sends WM_DESTROY while the window still exists, then the window, its controls
//   and every message queued for them are gone. Top-level windows are audited as "window".
// - Handles are never given out twice. Windows go with the machine (sim::Reset); templates are the
//   loaded module's resources and stay, as the module may stay loaded across machines.
// - A window's timers run on the machine's own clock, which moves only in PassTimeStep: a timer
//   falls due its interval (10 ms at least, as on Windows) after it was set or last fell due, and
//   its WM_TIMER is then posted to the window's thread. Setting a timer again replaces it; killing
//   it leaves a WM_TIMER already queued in place; destroying the window ends its timers.
// - PostedMessageCount counts every PostMessageA call with the message, whatever its result, as
//   every count of the module's calls does.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/core_internal.h"
#include "platform/sim/kernel_state.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

constexpr ULONG_PTR kMaxResourceId = 0xFFFFu;  // a template name at or below is a numeric id
constexpr ULONG_PTR kFirstWindow = 0x000B0010u;
constexpr ULONG_PTR kWindowStep = 0x10u;
constexpr DWORD kErrorInvalidWindowHandle = 1400;     // ERROR_INVALID_WINDOW_HANDLE
constexpr DWORD kErrorInvalidIndex = 1413;            // ERROR_INVALID_INDEX
constexpr DWORD kErrorResourceNameNotFound = 1814;    // ERROR_RESOURCE_NAME_NOT_FOUND

struct DialogTemplate {
  DWORD style;
  std::string caption;
  int controls;
};

struct Window {
  DWORD owner = 0;
  HWND parent = nullptr;
  bool control = false;
  DLGPROC proc = nullptr;
  LONG_PTR msgResult = 0;
  LONG_PTR user = 0;
  bool visible = false;
  bool destroying = false;  // WM_DESTROY is being handled
  std::string caption;
  std::vector<HWND> controls;
};

struct Timer {
  DWORD interval = 0;
  DWORD due = 0;
  unsigned long long order = 0;  // of setting: timers due at once fall due in this order
};

struct WindowTable {
  std::map<UINT, DialogTemplate> templates;
  std::map<HWND, Window> windows;  // handles grow, so this is creation order
  std::map<UINT, int> posts;
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
  DWORD now = 0;  // the machine's clock, in milliseconds since Reset
  unsigned long long timersSet = 0;
  ULONG_PTR nextWindow = kFirstWindow;  // never reset: see above
};

constexpr DWORD kMinimumTimerInterval = 10;  // USER_TIMER_MINIMUM


// Never destroyed, like the rest of the machine.
WindowTable& Table() {
  static WindowTable* table = new WindowTable;
  return *table;
}

void EndTimersOf(HWND window) {
  auto& timers = Table().timers;
  for (auto it = timers.begin(); it != timers.end();) it = it->first.first == window ? timers.erase(it) : std::next(it);
}

Window* Find(HWND handle) {
  auto found = Table().windows.find(handle);
  return found == Table().windows.end() ? nullptr : &found->second;
}

HWND NewWindow() {
  WindowTable& table = Table();
  const ULONG_PTR value = table.nextWindow;
  table.nextWindow += kWindowStep;
  return reinterpret_cast<HWND>(value);
}

bool Visible(const Window& window) {
  if (!window.visible) return false;
  const Window* parent = window.control ? Find(window.parent) : nullptr;
  return !parent || parent->visible;
}

}  // namespace

namespace kernel {

bool FindWindowProc(HWND handle, DLGPROC* proc) {
  const Window* window = Find(handle);
  if (!window) return false;
  *proc = window->proc;
  return true;
}

void ResetWindows() {
  WindowTable& table = Table();
  table.windows.clear();
  table.timers.clear();
  table.now = 0;
}

}  // namespace kernel

void core::ResetWindowCounters() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Table().posts.clear();
}

void RegisterDialogTemplate(UINT id, DWORD style, const std::string& caption, int controls) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Table().templates[id] = DialogTemplate{style, caption, controls};
}

std::vector<HWND> Windows() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::vector<HWND> result;
  for (const auto& [handle, window] : Table().windows) {
    if (!window.control) result.push_back(handle);
  }
  return result;
}

WindowInfo GetWindowInfo(HWND handle) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const Window* window = Find(handle);
  if (!window) return WindowInfo{false, false, 0, ""};
  return WindowInfo{true, Visible(*window), static_cast<int>(window->controls.size()), window->caption};
}

int PostedMessageCount(UINT message) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  auto found = Table().posts.find(message);
  return found == Table().posts.end() ? 0 : found->second;
}

}  // namespace sim

using sim::Lock;

HWND WINAPI CreateDialogParamA(HINSTANCE, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM init) {
  using namespace sim;
  HWND handle = nullptr;
  DWORD style = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    if (ShouldFail(Operation::CreateDialogParamA)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    WindowTable& table = Table();
    const ULONG_PTR name = reinterpret_cast<ULONG_PTR>(templateName);
    auto found = name != 0 && name <= kMaxResourceId ? table.templates.find(static_cast<UINT>(name))
                                                     : table.templates.end();
    if (found == table.templates.end()) {
      SetLastError(kErrorResourceNameNotFound);
      return nullptr;
    }
    if (parent && !Find(parent)) {
      SetLastError(kErrorInvalidWindowHandle);
      return nullptr;
    }
    const DialogTemplate& dialog = found->second;
    style = dialog.style;
    const DWORD owner = kernel::CurrentThread();
    handle = NewWindow();
    Window& window = table.windows[handle];
    window.owner = owner;
    window.parent = parent;
    window.proc = proc;
    window.caption = dialog.caption;
    // The controls exist, visible within their dialog, before the dialog procedure first runs.
    for (int i = 0; i < dialog.controls; ++i) {
      const HWND control = NewWindow();
      Window& child = table.windows[control];
      child.owner = owner;
      child.parent = handle;
      child.control = true;
      child.visible = true;
      table.windows[handle].controls.push_back(control);
    }
    TrackOpen("window", handle, "dialog " + std::to_string(found->first) + " \"" + dialog.caption + "\"");
  }
  if (proc) proc(handle, WM_INITDIALOG, 0, init);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Window* window = Find(handle);
  if (!window) return nullptr;  // destroyed by its own initialisation
  if (style & WS_VISIBLE) window->visible = true;
  return handle;
}

BOOL WINAPI DestroyWindow(HWND handle) {
  using namespace sim;
  DLGPROC proc = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    if (ShouldFail(Operation::DestroyWindow)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    Window* window = Find(handle);
    if (!window || window->destroying) {
      SetLastError(kErrorInvalidWindowHandle);
      return FALSE;
    }
    if (window->owner != kernel::CurrentThread()) {
      ReportFault("DestroyWindow on a thread that does not own the window");
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    window->destroying = true;
    window->visible = false;
    proc = window->proc;
  }
  if (proc) proc(handle, WM_DESTROY, 0, 0);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  WindowTable& table = Table();
  Window* window = Find(handle);
  if (!window) return TRUE;
  for (HWND control : window->controls) {
    table.windows.erase(control);
    EndTimersOf(control);
    kernel::DropQueuedFor(control);
  }
  if (window->control) {
    if (Window* parent = Find(window->parent)) {
      auto& siblings = parent->controls;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
    }
  } else {
    TrackClose("window", handle);
  }
  table.windows.erase(handle);
  EndTimersOf(handle);
  kernel::DropQueuedFor(handle);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND handle) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return sim::Find(handle) ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND handle) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const sim::Window* window = sim::Find(handle);
  return window && sim::Visible(*window) ? TRUE : FALSE;
}

HWND WINAPI GetWindow(HWND handle, UINT command) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const sim::Window* window = sim::Find(handle);
  if (!window) {
    SetLastError(sim::kErrorInvalidWindowHandle);
    return nullptr;
  }
  if (command != GW_CHILD || window->controls.empty()) return nullptr;
  return window->controls.front();
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND handle, int index, LONG_PTR value) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  sim::Window* window = sim::Find(handle);
  if (!window) {
    SetLastError(sim::kErrorInvalidWindowHandle);
    return 0;
  }
  LONG_PTR previous = 0;
  switch (index) {
    case DWLP_MSGRESULT:
      previous = window->msgResult;
      window->msgResult = value;
      break;
    case DWLP_DLGPROC:
      previous = reinterpret_cast<LONG_PTR>(window->proc);
      window->proc = reinterpret_cast<DLGPROC>(value);
      break;
    case DWLP_USER:
      previous = window->user;
      window->user = value;
      break;
    default:
      SetLastError(sim::kErrorInvalidIndex);
      return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return previous;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND handle, int index) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const sim::Window* window = sim::Find(handle);
  if (!window) {
    SetLastError(sim::kErrorInvalidWindowHandle);
    return 0;
  }
  switch (index) {
    case DWLP_MSGRESULT:
      return window->msgResult;
    case DWLP_DLGPROC:
      return reinterpret_cast<LONG_PTR>(window->proc);
    case DWLP_USER:
      return window->user;
    default:
      SetLastError(sim::kErrorInvalidIndex);
      return 0;
  }
}

// A null window posts to the calling thread, as Windows does.
BOOL WINAPI PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  using namespace sim;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  ++Table().posts[message];
  if (ShouldFail(Operation::PostMessageA)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const MSG queued{handle, message, wParam, lParam, 0, {0, 0}};
  if (!handle) {
    kernel::Enqueue(kernel::CurrentThread(), queued);
    RecordEffect(Effect::Posted(message, false));
    return TRUE;
  }
  const Window* window = Find(handle);
  if (!window || !kernel::Enqueue(window->owner, queued)) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  RecordEffect(Effect::Posted(message, true));
  return TRUE;
}

UINT_PTR WINAPI SetTimer(HWND handle, UINT_PTR id, UINT milliseconds, TIMERPROC proc) {
  using namespace sim;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (ShouldFail(Operation::SetTimer)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Only what the module uses: a timer of a window, announced by WM_TIMER.
  if (!handle || proc) {
    ReportFault("SetTimer without a window, or with a timer procedure");
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!Find(handle)) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  WindowTable& table = Table();
  Timer timer;
  timer.interval = std::max<DWORD>(milliseconds, kMinimumTimerInterval);
  timer.due = table.now + timer.interval;
  timer.order = ++table.timersSet;
  table.timers[{handle, id}] = timer;
  return 1;
}

BOOL WINAPI KillTimer(HWND handle, UINT_PTR id) {
  using namespace sim;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (ShouldFail(Operation::KillTimer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (Table().timers.erase({handle, id}) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

namespace sim {

bool PassTimeStep(DWORD end) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  WindowTable& table = Table();
  auto next = table.timers.end();
  for (auto it = table.timers.begin(); it != table.timers.end(); ++it) {
    if (it->second.due > end) continue;
    if (next == table.timers.end() || it->second.due < next->second.due ||
        (it->second.due == next->second.due && it->second.order < next->second.order))
      next = it;
  }
  // A hanging call whose answer is due first ends on its own step: what it does next settles
  // before a later timer falls due.
  DWORD hangEnd = 0;
  if (kernel::EarliestHangEnd(&hangEnd) && hangEnd <= end &&
      (next == table.timers.end() || hangEnd < next->second.due)) {
    table.now = hangEnd;
    kernel::StateChanged().notify_all();
    return true;
  }
  if (next == table.timers.end()) {
    table.now = std::max(table.now, end);
    kernel::StateChanged().notify_all();
    return false;
  }
  const HWND handle = next->first.first;
  const UINT_PTR id = next->first.second;
  table.now = next->second.due;
  kernel::StateChanged().notify_all();
  next->second.due += next->second.interval;
  if (const Window* window = Find(handle)) kernel::Enqueue(window->owner, MSG{handle, WM_TIMER, id, 0, 0, {0, 0}});
  return true;
}

DWORD MachineTime() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return Table().now;
}

int ActiveTimers() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return static_cast<int>(Table().timers.size());
}

}  // namespace sim
