// The operations of a machine that can be made to fail: the one list of them, with the part of the
// machine whose calls each is counted in and the scenario line that may name it.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace machine {

// The parts of a machine that count calls apart.
enum class Part {
  Windows,          // the machine's own calls: registry, kernel, windows, COM, version, SetupAPI
  DirectSound,
  CardDevice,       // one device of the card's device service (each device counts its own calls)
  DeviceService,    // the card's device service as a class: its CoCreateInstance
  EndpointService,  // the audio endpoint service, CoCreateInstance of its enumerator included
  Shell,
};

// Which scenario line may name an operation in its `fails`.
enum class NamedBy { None, Device, EndpointService, Shell };

// name, counted in, named by. CoCreateInstance is counted in the part of the class it names (the
// Windows part for a class that is not registered).
#define TAVRIN_MACHINE_OPERATIONS(X)                                       \
  X(CoInitialize, Windows, None)                                           \
  X(CoCreateInstance, Windows, EndpointService)                            \
  X(GetVersionExA, Windows, None)                                          \
  X(RegOpenKeyA, Windows, None)                                            \
  X(RegOpenKeyExA, Windows, None)                                          \
  X(RegCreateKeyExA, Windows, None)                                        \
  X(RegQueryValueExA, Windows, None)                                       \
  X(RegSetValueExA, Windows, None)                                         \
  X(RegDeleteKeyA, Windows, None)                                          \
  X(RegDeleteValueA, Windows, None)                                        \
  X(RegNotifyChangeKeyValue, Windows, None)                                \
  X(RegCloseKey, Windows, None)                                            \
  X(CreateThread, Windows, None)                                           \
  X(CreateEventA, Windows, None)                                           \
  X(SetEvent, Windows, None)                                               \
  X(ResetEvent, Windows, None)                                             \
  X(CloseHandle, Windows, None)                                            \
  X(WaitForSingleObject, Windows, None)                                    \
  X(WaitForMultipleObjects, Windows, None)                                 \
  X(MsgWaitForMultipleObjects, Windows, None)                              \
  X(PostThreadMessageA, Windows, None)                                     \
  X(PostMessageA, Windows, None)                                           \
  X(SetTimer, Windows, None)                                               \
  X(KillTimer, Windows, None)                                              \
  X(CreateDialogParamA, Windows, None)                                     \
  X(DestroyWindow, Windows, None)                                          \
  X(SetupDiGetClassDevsA, Windows, None)                                   \
  X(SetupDiEnumDeviceInterfaces, Windows, None)                            \
  X(SetupDiGetDeviceInterfaceDetailA, Windows, None)                       \
  X(SetupDiDestroyDeviceInfoList, Windows, None)                           \
  X(DirectSoundEnumerateA, DirectSound, None)                              \
  X(DirectSoundCreate8, DirectSound, None)                                 \
  X(Initialize, DirectSound, None) /* IDirectSound8::Initialize */         \
  X(GetDevice, CardDevice, None)                                           \
  X(GetDescriptor, CardDevice, None)                                       \
  X(GetControl, CardDevice, Device)                                        \
  X(GetCurrentItem, CardDevice, Device)                                    \
  X(GetItem, CardDevice, Device)                                           \
  X(GetItemCount, CardDevice, Device)                                      \
  X(SelectItem, CardDevice, Device)                                        \
  X(GetCurrentMode, CardDevice, Device)                                    \
  X(GetJackState, CardDevice, Device)                                      \
  X(GetSetting, CardDevice, Device)                                        \
  X(Advise, CardDevice, Device)                                            \
  X(PauseEvents, CardDevice, Device)                                       \
  X(ResumeEvents, CardDevice, Device)                                      \
  X(GetFeatureEntry, CardDevice, Device)                                   \
  X(GetFeatureValue, CardDevice, Device)                                   \
  X(RegisterEndpointNotificationCallback, EndpointService, EndpointService) \
  X(EnumAudioEndpoints, EndpointService, EndpointService)                  \
  X(GetCount, EndpointService, EndpointService) /* of a collection */      \
  X(Item, EndpointService, EndpointService)                                \
  X(OpenPropertyStore, EndpointService, EndpointService)                   \
  X(StoreGetCount, EndpointService, EndpointService) /* of a store */      \
  X(GetAt, EndpointService, EndpointService)                               \
  X(GetValue, EndpointService, EndpointService)                            \
  X(GetId, EndpointService, EndpointService)                               \
  X(GetSystemDirectoryA, Shell, Shell)

enum class Operation {
#define TAVRIN_OPERATION(name, part, namedBy) name,
  TAVRIN_MACHINE_OPERATIONS(TAVRIN_OPERATION)
#undef TAVRIN_OPERATION
};

const char* OperationName(Operation operation);
// The operation of that name, or none for a name the machine does not have.
std::optional<Operation> FindOperation(const std::string& name);
// Whether calls of the operation are counted (and can fail) in that part of the machine.
bool CountedIn(Operation operation, Part part);
// The operations a scenario line may name, in the order of the list.
std::vector<Operation> OperationsNamedBy(NamedBy line);
// The operations counted in a part of the machine, in the order of the list (CoCreateInstance only
// where it is counted alone, in the Windows part).
std::vector<Operation> OperationsCountedIn(Part part);

}  // namespace machine
