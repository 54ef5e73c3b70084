#pragma once
// Pairing links: a store handing its pairing code to the agent as a URL of the application's
// scheme. Plain data; nothing here shows or logs anything.
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class PairingLink {
 public:
  // The link carried by `url`, or nothing unless the URL is exactly
  // <scheme, any case>://pair?code=<ten characters of the code alphabet>. The URL is parsed
  // as it stands (RFC 3986, never resolved); the code is the decoded query value, unchanged.
  static std::optional<PairingLink> fromURL(std::string_view url, std::string_view scheme);

  const std::string& code() const { return code_; }

  friend bool operator==(const PairingLink& a, const PairingLink& b);

 private:
  explicit PairingLink(std::string code) : code_(std::move(code)) {}
  std::string code_;
};

// "0123456789ABCDEFGHJKMNPQRSTVWXYZ": digits and capitals without I, L, O and U.
bool isPairingCodeCharacter(char c);

}  // namespace orvane
