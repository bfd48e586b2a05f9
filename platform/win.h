// The one door from the logic to Windows. On Windows it brings in the real headers; elsewhere our
// own declarations of the same names, implemented by the simulated platform.
#pragma once
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>
#include <mmsystem.h>  // WAVEFORMATEX for <dsound.h>, left out by WIN32_LEAN_AND_MEAN
#include <dsound.h>
#include <setupapi.h>
#include <shellapi.h>
#else
#include "platform/decl/com_types.h"
#include "platform/decl/win_types.h"
#endif
#include "platform/win32/known_ids.h"  // after the types it names, from either branch
