#pragma once
// One pairing attempt as the user lives it: a code, its store confirmed, the code redeemed, and
// after any failure the offer to try again with the last code filled in.
#include <memory>
#include <optional>
#include <string>

#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"

namespace orvane {

class Agent;

// The three dialogs of a pairing, implemented by the application. Each runs on the main-thread
// executor and completes once the user has answered; other tasks keep running meanwhile.
class PairingScreens {
 public:
  virtual ~PairingScreens() = default;
  // The code as entered, untrimmed; nothing when the user cancels.
  virtual Task<std::optional<std::string>> askForCode(std::string prefill) = 0;
  // True when the user confirms pairing with `store`; `leaving` names the store this computer leaves.
  virtual Task<bool> confirm(PrintAgentAPI::PairingCodeStore store, std::optional<std::string> leaving) = 0;
  // True when the user wants another try after `failure`.
  virtual Task<bool> askToTryAgain(std::string failure) = 0;
};

struct PairingFlow {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<PairingScreens> screens;
  std::string computerName;

  // True when this computer was paired; false when the user cancelled, declined or gave up.
  // `linkCode` is the code of an accepted pairing link; it skips the first code entry.
  // Never throws: every failure is shown through the screens.
  Task<bool> run(std::optional<std::string> linkCode) const;
};

}  // namespace orvane
