#pragma once
// The support-log dialogs on the desktop: the consent with its note field, and the outcome with
// Try Again. Texts and buttons come from the core's SupportPrompt; each dialog is awaited, so
// the agent's other tasks go on while it is open.
#include "PrintAgentCore/Support/SupportLog.hpp"

class QWidget;

namespace orvane {

class SupportDialogs final : public SupportPrompt {
 public:
  Task<std::optional<std::string>> askForNote() override;
  Task<bool> show(SupportLogOutcome outcome) override;
};

}  // namespace orvane
