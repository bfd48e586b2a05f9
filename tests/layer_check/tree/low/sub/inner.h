// A subfolder of its own: the folder above may not reach into it.
#pragma once
#include "low/low.h"
