/*
 * Accepts a URL only if its parts, checked one after another, have the exact shape of a pairing
 * link; the first mismatch yields nothing. The parsed parts are ranges into the caller's text, so
 * that text must outlive the ParsedURI. Splitting comes before percent-decoding, so an encoded
 * delimiter stays data.
 */
#include "PrintAgentCore/PairingLink.hpp"

#include <uriparser/Uri.h>

#include <array>
#include <vector>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kCodeLength = 10;

// Owns the parse result of one URI reference.
class ParsedURI {
 public:
  explicit ParsedURI(std::string_view text) {
    const char* errorPos = nullptr;
    ok_ = !text.empty() && uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
  }
  ~ParsedURI() {
    // Only a successful parse leaves members to free here.
    if (ok_) uriFreeUriMembersA(&uri_);
  }
  // A copy would free the same members twice.
  ParsedURI(const ParsedURI&) = delete;
  ParsedURI& operator=(const ParsedURI&) = delete;

  bool ok() const { return ok_; }
  const UriUriA* operator->() const { return &uri_; }

 private:
  UriUriA uri_{};
  bool ok_ = false;
};

bool present(const UriTextRangeA& range) { return range.first != nullptr; }

std::string_view text(const UriTextRangeA& range) {
  if (!range.first) return {};
  return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

// Percent-decoding only; "+" stays "+".
std::string percentDecoded(std::string_view raw) {
  std::string buffer(raw);
  // Decoding never lengthens text, so it can work in place: "%41" shrinks to "A". The returned end
  // gives the new length.
  const char* end = uriUnescapeInPlaceExA(buffer.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  buffer.resize(static_cast<std::size_t>(end - buffer.data()));
  return buffer;
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // none without "="
};

// Items are separated by "&", empty ones included; an empty query has none.
std::vector<QueryItem> queryItems(std::string_view query) {
  std::vector<QueryItem> items;
  if (query.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The first "=" splits, so "a=b=c" has the name "a" and the value "b=c".
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      items.push_back({percentDecoded(item), std::nullopt});
    else
      items.push_back({percentDecoded(item.substr(0, eq)), percentDecoded(item.substr(eq + 1))});
    // Tested after the push, so the text behind a last "&" counts even when empty: "code=X&" gives
    // two items, and fromURL() refuses it.
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return items;
}

bool isWellFormedCode(const std::string& value) {
  if (graphemeCount(value) != kCodeLength) return false;
  // Every alphabet character is ASCII and a cluster of its own, so the bytes decide.
  for (char c : value)
    if (!isPairingCodeCharacter(c)) return false;
  return true;
}

}  // namespace

bool isPairingCodeCharacter(char c) {
  static const auto table = [] {
    std::array<bool, 256> t{};
    for (char a : kCodeAlphabet) t[static_cast<unsigned char>(a)] = true;
    return t;
  }();
  // The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative
  // index.
  return table[static_cast<unsigned char>(c)];
}

std::optional<PairingLink> PairingLink::fromURL(std::string_view url, std::string_view scheme) {
  ParsedURI uri(url);
  if (!uri.ok()) return std::nullopt;

  if (!present(uri->scheme) || !textEqual(asciiLowercased(text(uri->scheme)), asciiLowercased(scheme)))
    return std::nullopt;

  // The host is decoded but its case is kept: "p%61ir" passes, "PAIR" does not.
  if (!present(uri->hostText) || percentDecoded(text(uri->hostText)) != "pair") return std::nullopt;

  if (uri->pathHead != nullptr || uri->absolutePath) return std::nullopt;

  // A bare "@" or ":" counts: the link must not carry the delimiter at all.
  if (present(uri->userInfo) || present(uri->portText) || present(uri->fragment)) return std::nullopt;

  if (!present(uri->query)) return std::nullopt;
  auto items = queryItems(text(uri->query));
  // A repeated "code" or an extra parameter is refused rather than one being picked.
  if (items.size() != 1) return std::nullopt;

  if (items[0].name != "code") return std::nullopt;

  // "code" without "=" has no value, and "code=" has an empty one that fails the length check.
  if (!items[0].value || !isWellFormedCode(*items[0].value)) return std::nullopt;
  return PairingLink(std::move(*items[0].value));
}

bool operator==(const PairingLink& a, const PairingLink& b) { return textEqual(a.code_, b.code_); }

}  // namespace orvane
