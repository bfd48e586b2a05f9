// Reaches into a subfolder that has a line of its own.
#include "high/high.h"
#include "low/sub/inner.h"
