#pragma once
// The application's pairing dialogs: the core's PairingScreens on the alerts of PairingPages,
// each awaited so that the agent's other tasks go on while it is open.
#include "PrintAgentCore/PairingFlow.hpp"

namespace orvane::PairingPrompt {

class Screens final : public PairingScreens {
 public:
  Task<std::optional<std::string>> askForCode(std::string prefill) override;
  Task<bool> confirm(PrintAgentAPI::PairingCodeStore store, std::optional<std::string> leaving) override;
  Task<bool> askToTryAgain(std::string failure) override;
};

}  // namespace orvane::PairingPrompt
