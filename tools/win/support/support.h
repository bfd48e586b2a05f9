// The Windows test-support library: what the Windows test programs (the runner's Windows machine,
// the idle host, the smoke host) share to load, drive and observe the real module. Each header
// stands alone; this one gathers those that need nothing of the machine model.
#pragma once

#include "tools/win/support/created.h"
#include "tools/win/support/enumerator.h"
#include "tools/win/support/host_thread.h"
#include "tools/win/support/interposer.h"
#include "tools/win/support/lock.h"
#include "tools/win/support/process_use.h"
#include "tools/win/support/prologue.h"
#include "tools/win/support/provision.h"
#include "tools/win/support/stall_report.h"
#include "tools/win/support/threads.h"
#include "tools/win/support/window.h"
