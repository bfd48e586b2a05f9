// The simulated sound card's device service, from the machine's side: the card's devices, the
// changes a user makes on the card, and what the module did to it. The service itself answers
// CoCreateInstance(CLSID_DeviceService) like the maker's out-of-process server: every instance sees
// the same devices by index, every interface it hands out is an audited sim::RefCounted object,
// and events reach each advised sink on the thread that advised it, through that thread's message
// queue, as a single-threaded apartment receives them. State is reset with the machine. The card
// behind it is machine::Card, the one the substitute out-of-process service wraps too.
//
// Failure injection: sim::InjectFailure(operation, nth, CardScope(device)) with the operations that
// machine::Operation counts in Part::CardDevice, or a device set-up's failures; CoCreateInstance of
// the service in kDeviceServiceScope. A failing call changes nothing, and an out-pointer it has is
// set to null.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/win.h"

namespace sim {

using machine::CardDeviceSetup;
using machine::CardFeature;

// Adds a device; indices count from 0 in the order added, and the set-up's failures are injected
// for it. Returns the index, or -1 when the current item is outside the layouts (a layout list that
// is empty takes current item 0).
int AddCardDevice(const CardDeviceSetup& device);
int CardDeviceCount();
// The card forgets its devices and their connections (releasing the sinks they held) and lists
// these instead, as a service given a new description does: objects made for the earlier devices
// fail every call from now on, cookies start again at 1. Failures and calls are counted as before.
void ReplaceCardDevices(const std::vector<CardDeviceSetup>& devices);
// The device service cannot be created (CoCreateInstance fails as for an unregistered class).
void SetDeviceServiceAbsent();
// The failure-injection scope of a device.
Scope CardScope(int device);

// ---- changes the user makes on the card (allowed whether or not the module runs), as
// machine::Card's changes of the same names make them; each raises its source's event.
void CardSetJack(int device, DWORD state);
void CardSetDetection(int device, DWORD value);
void CardSetMode(int device, const Guid& mode);
// False, with nothing changed or raised, when no item carries the layout.
bool CardSelectLayout(int device, const Guid& layout);
// Nothing arrives when no connection of the device is advised and listening.
void CardNotify(int device, DWORD code, LONG parameter);
void CardSetFeatures(int device, const std::vector<CardFeature>& features);

// ---- what the card holds
// The layout of the current item; none when the current item is outside the items.
std::optional<GUID> CardLayout(int device);
DWORD CardCurrentItem(int device);
GUID CardMode(int device);
std::vector<CardFeature> CardFeatures(int device);

// ---- what the module did, since the last counter reset (sim::ResetCounters, each start)
int CardSelections(int device);     // SelectItem calls, through any instance, whatever their result
int CardPauses(int device);         // PauseEvents calls on the device's sources, whatever their result
int CardFeatureWrites(int device);  // SetFeatureValue calls, whatever their result
// Now: cookies of the device left paused, and advise connections open.
int CardPausedCookies(int device);
int CardAdviseConnections(int device);
// Calls that reached the device service's objects since Reset: every method and QueryInterface,
// each a round trip to the service's process on Windows (a proxy keeps AddRef and Release local).
int DeviceServiceRoundTrips();
// Calls into a device service object from a thread outside the apartment that obtained it,
// AddRef and Release included; all but those two failed with RPC_E_WRONG_THREAD.
int WrongApartmentCalls();

}  // namespace sim
