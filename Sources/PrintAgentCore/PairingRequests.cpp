/*
 * Lets one pairing run at a time by moving phase_ between launching, idle and pairing. A link
 * returned by receive() or finishLaunching(), or true from menu(), means the phase is already
 * Pairing, and further requests are turned down until finished() is called.
 */
#include "PrintAgentCore/PairingRequests.hpp"

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {

PairingRequests::PairingRequests(std::optional<std::string> scheme, MonotonicClock::Duration quietPeriod)
    : scheme_(std::move(scheme)), quietPeriod_(quietPeriod) {}

std::optional<PairingLink> PairingRequests::receive(std::string_view url, MonotonicClock::Instant at) {
  if (!scheme_) return std::nullopt;
  auto link = PairingLink::fromURL(url, *scheme_);
  if (!link) return std::nullopt;

  if (auto* launching = std::get_if<Launching>(&phase_)) {
    // The first link of the launch stays; later ones are dropped.
    if (!launching->link) launching->link = std::move(link);
    return std::nullopt;
  }
  if (std::holds_alternative<Pairing>(phase_)) return std::nullopt;

  // Drops a repeat of the link just closed. With a quiet period of 5 s and a close at 100, the
  // same code is ignored at 104 and accepted at 105; another code passes at once.
  if (lastClosed_ && textEqual(lastClosed_->code, link->code()) && at < lastClosed_->at + quietPeriod_)
    return std::nullopt;
  phase_ = Pairing{link};
  return link;
}

std::optional<PairingLink> PairingRequests::finishLaunching() {
  auto* launching = std::get_if<Launching>(&phase_);
  // A repeated call must not reset a running pairing to idle.
  if (!launching) return std::nullopt;
  std::optional<PairingLink> held = std::move(launching->link);
  if (held)
    phase_ = Pairing{held};
  else
    phase_ = Idle{};
  return held;
}

bool PairingRequests::menu() {
  if (!std::holds_alternative<Idle>(phase_)) return false;
  phase_ = Pairing{std::nullopt};
  return true;
}

void PairingRequests::finished(MonotonicClock::Instant at) {
  auto* pairing = std::get_if<Pairing>(&phase_);
  if (!pairing) return;
  if (pairing->link) lastClosed_ = LastClosed{pairing->link->code(), at};
  phase_ = Idle{};
}

}  // namespace orvane
