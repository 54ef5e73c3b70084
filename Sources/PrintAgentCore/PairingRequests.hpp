#pragma once
// The gate that decides when a pairing dialog may open. Plain data, main thread only; nothing
// here shows or logs anything.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "PrintAgentCore/PairingLink.hpp"

namespace orvane {

// Links that arrive while launching wait for its end, one dialog is open at a time, and the
// code of a link-started dialog is ignored for `quietPeriod` after that dialog closed.
class PairingRequests {
 public:
  // Without a scheme no URL is ever accepted.
  PairingRequests(std::optional<std::string> scheme, MonotonicClock::Duration quietPeriod);

  // A URL handed over at `at`: the link to pair with now, or nothing.
  std::optional<PairingLink> receive(std::string_view url, MonotonicClock::Instant at);
  // Launching is over: the link held meanwhile, if any, to pair with now.
  std::optional<PairingLink> finishLaunching();
  // The user chose to pair: true when a dialog may open now. Not remembered when refused.
  bool menu();
  // The dialog that the gate allowed closed at `at`.
  void finished(MonotonicClock::Instant at);

  const std::optional<std::string>& scheme() const { return scheme_; }
  MonotonicClock::Duration quietPeriod() const { return quietPeriod_; }

 private:
  struct Launching {
    std::optional<PairingLink> link;
  };
  struct Pairing {
    std::optional<PairingLink> link;  // none when the menu started it
  };
  struct Idle {};
  using Phase = std::variant<Launching, Pairing, Idle>;

  struct LastClosed {
    std::string code;
    MonotonicClock::Instant at;
  };

  std::optional<std::string> scheme_;
  MonotonicClock::Duration quietPeriod_;
  Phase phase_ = Launching{};
  std::optional<LastClosed> lastClosed_;
};

}  // namespace orvane
