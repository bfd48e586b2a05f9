// What both COM skins over the card (the simulated service and the substitute out-of-process
// service) take alike: the HRESULT of each answer and the control an interface id names.
#pragma once
#include <optional>

#include "contract/device_service.h"
#include "machine/card.h"

namespace machine {

inline HRESULT ResultOf(CardAnswer answer) { return static_cast<HRESULT>(CardResult(answer)); }

// The control an interface id names, if any.
inline std::optional<CardControl> ControlOf(REFIID iid) {
  if (iid == IID_ISpeakerLayoutControl) return CardControl::Layout;
  if (iid == IID_IOperatingModeControl) return CardControl::Mode;
  if (iid == IID_IJackSenseControl) return CardControl::Jack;
  return std::nullopt;
}

// GetControl on the card: the control object for the interface id, made by the skin's maker of its
// kind (the layout control's told whether it gives its feature list), into `control`.
template <typename MakeLayout, typename MakeMode, typename MakeJack>
CardAnswer GetControlOn(Card& card, const CardDeviceRef& device, REFIID iid, void** control, MakeLayout layout,
                        MakeMode mode, MakeJack jack) {
  const std::optional<CardControl> kind = ControlOf(iid);
  bool featureList = true;
  const CardAnswer answer = card.GetControl(device, kind, &featureList);
  if (answer != CardAnswer::Ok) return answer;
  if (kind == CardControl::Layout) *control = static_cast<ISpeakerLayoutControl*>(layout(featureList));
  if (kind == CardControl::Mode) *control = static_cast<IOperatingModeControl*>(mode());
  if (kind == CardControl::Jack) *control = static_cast<IJackSenseControl*>(jack());
  return answer;
}

}  // namespace machine
