/*
 * Turns an agent status into the texts and icon name shown for it, and decides when two statuses
 * count as the same. The text functions each visit the variant and keep no state, so their result
 * depends only on the case and its payload. Agent::setStatus compares with operator== and calls
 * its observers only when that yields false, so a payload field left out of the comparison could
 * change without an observer hearing of it.
 */
#include "PrintAgentCore/AgentStatus.hpp"

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// Merges several lambdas into one visitor. The using-declaration puts their call operators into
// one overload set; without it a call would be ambiguous between the bases. std::visit needs a
// match for each alternative, so a new status case fails to compile until each visitor handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the lambdas in the braces, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr const char* kEllipsis = "\u2026";

}  // namespace

std::string AgentStatus::title() const {
  return std::visit(Overloaded{
                        [](const Unpaired&) -> std::string { return "Not paired with Labelcrest"; },
                        [](const Removed&) -> std::string { return "This computer was removed from Labelcrest"; },
                        [](const Paired& p) -> std::string {
                          switch (p.connection) {
                            case Connection::connecting: return "Connecting to " + p.storeName + kEllipsis;
                            case Connection::connected: return "Connected to " + p.storeName;
                            case Connection::unreachable: return "Can\u2019t reach Orvane";
                            case Connection::osprelInactive: return "Osprel is not active for " + p.storeName;
                            case Connection::updateRequired: return "Update required";
                          }
                          // Reached only with a value outside the enumerators, as each listed
                          // connection returns above.
                          return {};
                        },
                    },
                    value_);
}

std::optional<std::string> AgentStatus::detail() const {
  return std::visit(
      Overloaded{
          [](const Unpaired&) -> std::optional<std::string> {
            return "Get a pairing code in Labelcrest, then choose Pair with Labelcrest.";
          },
          [](const Removed& r) -> std::optional<std::string> {
            // Only the empty message gets the fixed advice; blanks are the server's text too.
            if (r.message.empty()) return "Pair it again with a new code from Labelcrest.";
            return r.message;
          },
          [](const Paired& p) -> std::optional<std::string> {
            switch (p.connection) {
              // Shares the next label's result: no value, rather than an empty text, means there
              // is no second line.
              case Connection::connecting:
              case Connection::connected: return std::nullopt;
              case Connection::unreachable:
                return "Check this computer\u2019s internet connection. Printing resumes when it\u2019s back.";
              case Connection::osprelInactive: return "Turn Osprel back on in Labelcrest to print on this computer.";
              case Connection::updateRequired:
                return "Install the latest Orvane Print Agent to receive print jobs again.";
            }
            return std::nullopt;
          },
      },
      value_);
}

std::string AgentStatus::symbolName() const {
  return std::visit(Overloaded{
                        [](const Unpaired&) -> std::string { return "link.badge.plus"; },
                        [](const Removed&) -> std::string { return "xmark.circle"; },
                        [](const Paired& p) -> std::string {
                          switch (p.connection) {
                            case Connection::connecting: return "printer";
                            case Connection::connected: return "printer.fill";
                            case Connection::unreachable: return "wifi.exclamationmark";
                            case Connection::osprelInactive: return "exclamationmark.triangle";
                            case Connection::updateRequired: return "arrow.down.circle";
                          }
                          return {};
                        },
                    },
                    value_);
}

// Looks at the case alone, so a paired agent offers another store even while unreachable.
std::string AgentStatus::pairingAction() const {
  return std::visit(Overloaded{
                        [](const Unpaired&) -> std::string { return "Pair with Labelcrest\u2026"; },
                        [](const Removed&) -> std::string { return "Pair Again\u2026"; },
                        [](const Paired&) -> std::string { return "Pair with Another Store\u2026"; },
                    },
                    value_);
}

bool operator==(const AgentStatus& a, const AgentStatus& b) {
  // Must come first: equal indexes guarantee that b holds the same case as a, so the pointers
  // taken from b below are not null.
  if (a.value_.index() != b.value_.index()) return false;
  if (const auto* p = a.as<AgentStatus::Paired>()) {
    const auto& q = *b.as<AgentStatus::Paired>();
    // Paired "Mill" connecting and paired "Mill" connected differ here, so that step reaches the
    // observers.
    return p->connection == q.connection && textEqual(p->storeName, q.storeName);
  }
  if (const auto* r = a.as<AgentStatus::Removed>()) return textEqual(r->message, b.as<AgentStatus::Removed>()->message);
  // Only Unpaired is left, and it has no payload to compare.
  return true;
}

}  // namespace orvane
