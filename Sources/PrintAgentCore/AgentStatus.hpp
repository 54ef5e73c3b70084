#pragma once
// What the agent is doing with respect to its store, and the texts and icon derived from it.
// Lives in memory only; rebuilt at every start from the pairing record.
#include <optional>
#include <string>
#include <variant>

#include "PrintAgentCore/Foundation/Cases.hpp"

namespace orvane {

class AgentStatus : public CaseAccess<AgentStatus> {
 public:
  enum class Connection { connecting, connected, unreachable, osprelInactive, updateRequired };

  struct Unpaired {};
  struct Paired {
    std::string storeName;
    Connection connection = Connection::connecting;
  };
  struct Removed {
    std::string message;
  };
  using Case = std::variant<Unpaired, Paired, Removed>;

  AgentStatus() = default;  // unpaired
  explicit AgentStatus(Case value) : value_(std::move(value)) {}

  static AgentStatus unpaired() { return AgentStatus(Unpaired{}); }
  static AgentStatus paired(std::string storeName, Connection connection) {
    return AgentStatus(Paired{std::move(storeName), connection});
  }
  static AgentStatus removed(std::string message) { return AgentStatus(Removed{std::move(message)}); }

  const Case& value() const { return value_; }

  // The one-line status: menu line, tool tip, accessibility text.
  std::string title() const;
  // A second line of advice, when there is one.
  std::optional<std::string> detail() const;
  // The symbol image name of the status item's icon.
  std::string symbolName() const;
  // The title of the menu item that starts a pairing.
  std::string pairingAction() const;
  const Paired* pairedValue() const { return as<Paired>(); }
  bool isPaired() const { return is<Paired>(); }

  // Same case and equal payloads; texts compare by canonical equivalence.
  friend bool operator==(const AgentStatus& a, const AgentStatus& b);

 private:
  Case value_ = Unpaired{};
};

}  // namespace orvane
