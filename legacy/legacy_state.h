// The legacy path's module-wide values, taken back to their load-time state at unload.
#pragma once

void ResetLegacyGlobals();
