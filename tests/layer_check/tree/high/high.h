// Headers of a lower folder and the platform's are allowed here.
#pragma once
#include <windows.h>

#include "low/low.h"
