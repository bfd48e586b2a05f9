// Stand-ins at the module's boundary on Windows: wrappers for the calls the module imports that
// give the answers and the failures a scenario file describes, where Windows (or Wine) cannot be
// made to give them itself. Each wrapper counts the calls of the operations a file's `fails` lines
// may name as the simulated platform counts them (per part of the machine, from the machine's
// start, whatever the result), so that the Nth call of an operation is the same call on both
// machines. Whatever a stand-in is not asked to change passes on to Windows.
//
// The runner's Windows machine (wine_machine.cpp) points Tavrin.dll's imports at these wrappers;
// the Windows platform tests point their own program's imports at them (tests/platform/).
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "machine/model.h"
#include "machine/operations.h"
#include "tools/win/support/interposer.h"

struct IDirectSound8;

namespace standin {

// ---- failures, counted as the simulated platform counts them
void InjectFailure(machine::Part part, machine::Operation operation, int nth);  // nth 0: every call
// Counts a call; whether it is one that must fail.
bool ShouldFail(machine::Part part, machine::Operation operation);
int CallCount(machine::Part part, machine::Operation operation);
// Forgets every failure and count, and every answer below: a fresh machine.
void Reset();

// Called on every call a stand-in answers, so that the machine sees the module active.
void SetCallObserver(void (*observer)());

// ---- the version query: when set, GetVersionExA answers with these values (and fails as the
// version's query says); otherwise Windows answers.
void AnswerVersion(const machine::WindowsVersion& version);
// What Windows itself answers the extended query with.
machine::WindowsVersion RunningVersion();

// ---- the audio endpoint service: once served, the enumerator's render endpoints are these, with
// their ids, property stores, device topologies and states, in place of Windows' own. The machine
// updates them as Windows' side changes them.
void ServeEndpoints(const std::vector<machine::EndpointSetup>& endpoints);
void StopServingEndpoints();
bool ServingEndpoints();
// Endpoint service objects handed out by the stand-in and not yet released.
long LiveEndpointObjects();

// ---- DirectSound: once served, these devices (the file's lines, in order) are listed and opened
// in place of Windows' own, as the simulated platform lists them; a device that opens is Windows'
// default device. An empty list serves none: Windows' own are listed.
struct DirectSoundDevice {
  std::string description;
  std::string module;  // empty: the primary sound driver's entry
  bool createFails = false;
};
void ServeDirectSound(const std::vector<DirectSoundDevice>& devices);

// ---- pointing a module's imports at wrappers (tools/win/support/interposer.h)
using winsupport::Hook;
using winsupport::Real;
// The stand-ins' wrappers.
const std::vector<Hook>& Hooks();
// Points the entries of the module's import table that name a hook at its function.
void HookImports(HMODULE module, const std::vector<Hook>& hooks);
// Where the module's import of a DLL's function points now (a wrapper, when one was hooked), or
// null when it imports no such function.
void* ImportTarget(HMODULE module, const char* dll, const char* name);

// CoCreateInstance through the stand-ins: counted and failed for the endpoint enumerator's class,
// and, while endpoints are served, giving the stand-in enumerator around Windows' one.
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object);
// DirectSoundCreate8 through the stand-ins: while DirectSound devices are served, the file's.
HRESULT WINAPI DirectSoundCreate8(LPCGUID device, IDirectSound8** object, LPUNKNOWN outer);

}  // namespace standin
