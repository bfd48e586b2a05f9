// Its own folder (by root path and by bare name) and the standard library pass; the folder above
// and a platform header do not.
#include <cstring>

#include "high/high.h"
#include "low.h"
#include "low/low.h"
#include <windows.h>
