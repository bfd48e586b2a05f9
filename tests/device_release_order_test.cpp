// The release order of the device table is a contract with the card maker's service: per device,
// each event source is unadvised (if its Advise was accepted) and released before the next source,
// in the path's order, the mode source last; then the jack, layout and mode controls. Strict
// stand-ins record every call and fail the test on any call teardown has no business making.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_table.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"

namespace {

using Log = std::vector<std::string>;

// Calls that only teardown's Release (and a source's Unadvise) may make.
class Recorded {
 protected:
  Recorded(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  // ADD_FAILURE marks the test failed but lets it run on, so one run reports each stray call. The
  // E_FAIL result lets an override report and return in one expression.
  HRESULT Unexpected(const char* call) {
    ADD_FAILURE() << "teardown called " << call << " on " << name_;
    return E_FAIL;
  }
  ULONG Released() {
    log_.push_back("release " + name_);
    return 0;
  }
  Log& log_;
  std::string name_;
};

// One class serves the layout, jack and mode sources; only the name in the log tells them apart.
class Source final : public IEventSource, Recorded {
 public:
  Source(Log& log, const std::string& name) : Recorded(log, name + " source") {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return Unexpected("QueryInterface"); }
  // The comma drops the HRESULT and answers 1, since AddRef returns a count. Because AddRef fails
  // the test, a ComPtr built from a raw pointer has to take over the reference instead of adding
  // one.
  ULONG STDMETHODCALLTYPE AddRef() override { return Unexpected("AddRef"), 1; }
  ULONG STDMETHODCALLTYPE Release() override { return Released(); }
  HRESULT STDMETHODCALLTYPE Advise(ULONG_PTR, DWORD*, INotifySink*) override { return Unexpected("Advise"); }
  HRESULT STDMETHODCALLTYPE Reserved1() override { return Unexpected("Reserved1"); }
  // The cookie goes into the log, so ending a connection with another source's cookie shows up as
  // well as a wrong order.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    log_.push_back("unadvise " + name_ + " " + std::to_string(cookie));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ResumeEvents(DWORD) override { return Unexpected("ResumeEvents"); }
  HRESULT STDMETHODCALLTYPE PauseEvents(DWORD) override { return Unexpected("PauseEvents"); }
};

class LayoutControl final : public ISpeakerLayoutControl, Recorded {
 public:
  explicit LayoutControl(Log& log) : Recorded(log, "layout control") {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return Unexpected("QueryInterface"); }
  ULONG STDMETHODCALLTYPE AddRef() override { return Unexpected("AddRef"), 1; }
  ULONG STDMETHODCALLTYPE Release() override { return Released(); }
  HRESULT STDMETHODCALLTYPE GetItemCount(DWORD*) override { return Unexpected("GetItemCount"); }
  HRESULT STDMETHODCALLTYPE GetItem(DWORD, LayoutItem*) override { return Unexpected("GetItem"); }
  HRESULT STDMETHODCALLTYPE Reserved1() override { return Unexpected("Reserved1"); }
  HRESULT STDMETHODCALLTYPE GetCurrentItem(DWORD*) override { return Unexpected("GetCurrentItem"); }
  HRESULT STDMETHODCALLTYPE SelectItem(DWORD, DWORD) override { return Unexpected("SelectItem"); }
};

class ModeControl final : public IOperatingModeControl, Recorded {
 public:
  explicit ModeControl(Log& log) : Recorded(log, "mode control") {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return Unexpected("QueryInterface"); }
  ULONG STDMETHODCALLTYPE AddRef() override { return Unexpected("AddRef"), 1; }
  ULONG STDMETHODCALLTYPE Release() override { return Released(); }
  HRESULT STDMETHODCALLTYPE Reserved1() override { return Unexpected("Reserved1"); }
  HRESULT STDMETHODCALLTYPE Reserved2() override { return Unexpected("Reserved2"); }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return Unexpected("Reserved3"); }
  HRESULT STDMETHODCALLTYPE GetCurrentMode(GUID*) override { return Unexpected("GetCurrentMode"); }
};

class JackControl final : public IJackSenseControl, Recorded {
 public:
  explicit JackControl(Log& log) : Recorded(log, "jack control") {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return Unexpected("QueryInterface"); }
  ULONG STDMETHODCALLTYPE AddRef() override { return Unexpected("AddRef"), 1; }
  ULONG STDMETHODCALLTYPE Release() override { return Released(); }
  HRESULT STDMETHODCALLTYPE GetJackState(DWORD*) override { return Unexpected("GetJackState"); }
  HRESULT STDMETHODCALLTYPE Reserved1() override { return Unexpected("Reserved1"); }
  HRESULT STDMETHODCALLTYPE GetSetting(DWORD, DWORD*) override { return Unexpected("GetSetting"); }
};

// One device's interfaces, handed to its record as set-up would leave them. A cookie of NO_COOKIE
// stands for an Advise the service rejected, after writing 0 where the cookie goes: the connection
// of the service's that holds cookie 0 is not the module's to end.
struct DeviceObjects {
  explicit DeviceObjects(Log& log)
      : layoutSource(log, "layout"), jackSource(log, "jack"), modeSource(log, "mode"),
        layout(log), mode(log), jack(log) {}
  Source layoutSource, jackSource, modeSource;
  LayoutControl layout;
  ModeControl mode;
  JackControl jack;

  // The cookies come in the order layout, jack, mode. Each control pointer passes to the record as
  // an owned reference, so teardown owes it exactly one Release.
  void HandTo(CardDevice& record, DWORD layoutCookie, DWORD jackCookie, DWORD modeCookie) {
    Connect(record.layoutEvents, layoutSource, layoutCookie);
    Connect(record.jackEvents, jackSource, jackCookie);
    Connect(record.modeEvents, modeSource, modeCookie);
    record.layoutControl = tavrin::ComPtr<ISpeakerLayoutControl>(&layout);
    record.modeControl = tavrin::ComPtr<IOperatingModeControl>(&mode);
    record.jackControl = tavrin::ComPtr<IJackSenseControl>(&jack);
  }

 private:
  // The callable plays the part of Advise, which keeps Source::Advise out of the set-up, where it
  // would fail the test. With NO_COOKIE it writes 0 and fails; a teardown that trusted the written
  // value would then log "unadvise ... 0".
  static void Connect(EventConnection& connection, Source& source, DWORD cookie) {
    connection.attach(tavrin::ComPtr<IEventSource>(&source), [cookie](IEventSource*, DWORD* given) {
      if (cookie == NO_COOKIE) {
        *given = 0;
        return E_FAIL;
      }
      *given = cookie;
      return S_OK;
    });
  }
};

class DeviceReleaseOrder : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
};

TEST_F(DeviceReleaseOrder, EachPathReleasesInItsOwnOrder) {
  struct OrderCase {
    const char* what;
    // Passed to ReleaseDeviceTable: true expects the layout source before the jack source, false
    // the reverse. The mode source and the controls keep their places either way.
    bool endpointOrder;
    DWORD modeCookie;
    // The lines expected for the first device: nine when all three cookies are real, eight when
    // the mode source has none to unadvise.
    Log device0;
  };
  const OrderCase cases[] = {
      {"endpoint path", true, 13,
       {"unadvise layout source 11", "release layout source", "unadvise jack source 12", "release jack source",
        "unadvise mode source 13", "release mode source", "release jack control", "release layout control",
        "release mode control"}},
      {"legacy path", false, 13,
       {"unadvise jack source 12", "release jack source", "unadvise layout source 11", "release layout source",
        "unadvise mode source 13", "release mode source", "release jack control", "release layout control",
        "release mode control"}},
      {"rejected mode Advise: released, never unadvised", true, NO_COOKIE,
       {"unadvise layout source 11", "release layout source", "unadvise jack source 12", "release jack source",
        "release mode source", "release jack control", "release layout control", "release mode control"}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Log log;
    DeviceObjects first(log);
    DeviceObjects second(log);
    {
      // The dialog is gone before the log is compared, so a release made late by its destructor
      // would be counted too.
      SPIDLG dialog;
      dialog.Devices = AllocateDeviceTable(2);
      ASSERT_NE(dialog.Devices, nullptr);
      first.HandTo(dialog.Devices[0], 11, 12, c.modeCookie);
      // The second device has real cookies in every case, so its share of the log is always nine
      // lines.
      second.HandTo(dialog.Devices[1], 21, 22, 23);
      // No start-up ran to count the devices, so the count is set by hand to match the two records
      // filled above.
      DeviceCount = 2;

      dialog.ReleaseDeviceTable(c.endpointOrder);
      EXPECT_EQ(dialog.Devices, nullptr);
      EXPECT_EQ(DeviceCount.load(), 0);
    }
    // The first device is done with before the second is touched.
    ASSERT_EQ(log.size(), c.device0.size() + 9);
    // The size check above guards these reads. With the mode Advise rejected the log has 8 + 9 =
    // 17 lines: 0 to 7 belong to the first device.
    EXPECT_EQ(Log(log.begin(), log.begin() + static_cast<long>(c.device0.size())), c.device0);
    // The second device's first line follows directly, at index 9 or, with the mode Advise
    // rejected, 8; it also shows that the chosen order holds for later devices.
    EXPECT_EQ(log[c.device0.size()], c.endpointOrder ? "unadvise layout source 21" : "unadvise jack source 22");
  }
}

}  // namespace
