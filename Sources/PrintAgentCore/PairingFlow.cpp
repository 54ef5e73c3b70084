#include "PrintAgentCore/PairingFlow.hpp"

#include "PrintAgentCore/API/ServerError+Messages.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"

namespace orvane {
namespace {

// Looks the code up, confirms its store and redeems it. True when paired, false when declined;
// throws the failure of the look-up or the pairing.
Task<bool> attempt(const PairingFlow& flow, const std::string& code) {
  PrintAgentAPI::PairingCodeStore store = co_await flow.agent->store(code);
  // The pairing this computer would leave is known only once the stored one has been read (a
  // keyring may answer late); and worked out only now: the agent's status may have changed
  // while the look-up was under way.
  co_await flow.agent->untilLoaded();
  std::optional<std::string> leaving = flow.agent->storeLeft(store);
  if (!co_await flow.screens->confirm(store, std::move(leaving))) co_return false;
  co_await flow.agent->pair(code, flow.computerName, store.storeDomain);
  co_return true;
}

// Takes the flow by value: the task may start after the caller's flow is gone.
Task<bool> runFlow(PairingFlow self, std::optional<std::string> linkCode) {
  try {
    std::string code;
    if (linkCode) {
      code = std::move(*linkCode);
    } else {
      std::optional<std::string> entered = co_await self.screens->askForCode("");
      if (!entered) co_return false;
      code = std::move(*entered);
    }
    for (;;) {
      auto [failure, paired] = co_await asTuple(attempt(self, code));
      if (!failure) co_return *paired;
      if (!co_await self.screens->askToTryAgain(pairingFailureMessage(failure))) co_return false;
      std::optional<std::string> entered = co_await self.screens->askForCode(code);
      if (!entered) co_return false;
      code = std::move(*entered);
    }
  } catch (...) {
    // A dialog that failed or was torn down ends the attempt like a cancel; a failure is told.
    if (!isCancellation(std::current_exception()))
      logAgentLine("the pairing dialog failed (" + describeError(std::current_exception()) + ")");
    co_return false;
  }
}

}  // namespace

Task<bool> PairingFlow::run(std::optional<std::string> linkCode) const { return runFlow(*this, std::move(linkCode)); }

}  // namespace orvane
