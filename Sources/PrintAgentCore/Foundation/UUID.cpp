/*
 * Draws sixteen bytes from std::random_device, stamps the version and variant bits over them, and
 * prints them through one routine that takes the digit set.
 */
#include "PrintAgentCore/Foundation/UUID.hpp"

#include <random>

namespace orvane {
namespace {

std::string canonical(const UUID& id, const char (&digits)[17]) {
  std::string text;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    // Groups of 4, 2, 2, 2 and 6 bytes, two digits each, give 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[id.bytes[i] >> 4];
    text += digits[id.bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

UUID UUID::random() {
  std::random_device device;
  UUID id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(device());
  // The lower bits stay random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string UUID::lowercasedString() const { return canonical(*this, "0123456789abcdef"); }

std::string UUID::uppercasedString() const { return canonical(*this, "0123456789ABCDEF"); }

}  // namespace orvane
