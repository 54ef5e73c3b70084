#pragma once
// Random (version 4) UUIDs.
#include <array>
#include <cstdint>
#include <string>

namespace orvane {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  static UUID random();
  // The canonical 8-4-4-4-12 form.
  std::string lowercasedString() const;
  std::string uppercasedString() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace orvane
