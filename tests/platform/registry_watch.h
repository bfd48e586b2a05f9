// A table of registry changes, each checked against a watch armed on one key: for the tests of the
// registry's change notifications on either machine, and of the simulated machine's own changes.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "platform/owners.h"
#include "platform/win.h"

namespace registry_test {

struct NotifyCase {
  const char* what;
  bool subtree;
  DWORD filter;
  std::function<void()> change;
  bool signalled;
};

// For each case: a fresh tree (`fresh`), a watch with the case's scope and filter on the key
// `openWatched` gives, the case's change, and whether the watch was signalled. A signal that must
// come is waited for up to `waitMs`; one that must not come is looked for at once.
template <size_t N>
void ExpectWatches(const NotifyCase (&cases)[N], const std::function<void()>& fresh,
                   const std::function<tavrin::RegKey()>& openWatched, DWORD waitMs) {
  for (const NotifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    tavrin::RegKey key = openWatched();
    tavrin::KernelHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), c.subtree, c.filter, event.get(), TRUE), ERROR_SUCCESS);
    c.change();
    EXPECT_EQ(WaitForSingleObject(event.get(), c.signalled ? waitMs : 0) == WAIT_OBJECT_0, c.signalled);
  }
}

}  // namespace registry_test
