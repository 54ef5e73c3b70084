/*
 * Turns the text of an update feed into a checked item, with small helpers for base64, dotted
 * versions and Ed25519. readFeed parses in two stages: the outer document yields a text and a
 * signature, and that text is parsed as JSON itself once the signature matches its bytes. The
 * helpers report bad input as an empty optional or false, and readFeed turns that into an
 * UpdateError, with a kind of its own for a failed signature.
 */
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <memory>

#include "SoftwareUpdate/Internal.hpp"

namespace orvane::update {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The nine-digit cap keeps a part at or below 999999999, which fits even a 32-bit unsigned long.
// "1.4.0" gives {1, 4, 0}; "1..4", "1." and the empty text each meet an empty part and give
// nothing.
std::optional<std::vector<unsigned long>> versionParts(std::string_view v) {
  std::vector<unsigned long> parts;
  while (true) {
    auto dot = v.find('.');
    auto part = v.substr(0, dot);
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops quietly at the first non-digit, so the end check is what refuses "4b".
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

[[noreturn]] void invalid(const std::string& why) {
  throw UpdateError(UpdateError::Kind::feedInvalid, "The update feed cannot be read: " + why);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' reaches a
      // return of nothing.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4 and a padding 0, so n is 0x4D6100; with one pad, 0x4D and 0x61 are
    // kept.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

bool isVersion(std::string_view v) { return versionParts(v).has_value(); }

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto x = versionParts(a), y = versionParts(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    // A missing part counts as zero, so "1.4" equals "1.4.0"; parts compare as numbers, so "1.10"
    // is newer than "1.9".
    unsigned long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

bool verifySignature(const std::vector<std::uint8_t>& publicKey, const void* data, std::size_t size,
                     const std::vector<std::uint8_t>& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // Ed25519 does its own hashing, so the digest must stay null and the data must go in as one
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  static const unsigned char empty = 0;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          size ? static_cast<const unsigned char*>(data) : &empty, size) == 1;
}

SignedItem readFeed(const std::string& body, const std::vector<std::uint8_t>& publicKey) {
  // With exceptions off, malformed text becomes a discarded value, which the is_object test
  // refuses.
  auto feed = nlohmann::json::parse(body, nullptr, false);
  if (!feed.is_object() || !feed.contains("item") || !feed["item"].is_string() || !feed.contains("signature") ||
      !feed["signature"].is_string())
    invalid("it is not a signed feed document.");
  // The signature covers exactly these decoded bytes, so the text is verified as it stands, before
  // it is parsed.
  const std::string& itemText = feed["item"].get_ref<const std::string&>();
  auto signature = base64Decode(feed["signature"].get<std::string>());
  if (!signature || !verifySignature(publicKey, itemText.data(), itemText.size(), *signature))
    throw UpdateError(UpdateError::Kind::feedSignatureInvalid,
                      "The update feed is not signed with this app’s key; it was not used.");

  auto item = nlohmann::json::parse(itemText, nullptr, false);
  auto text = [&](const char* key) -> std::string {
    if (!item.is_object() || !item.contains(key) || !item[key].is_string()) invalid(std::string("no ") + key + ".");
    return item[key].get<std::string>();
  };
  SignedItem out;
  out.item.version = text("version");
  if (!isVersion(out.item.version)) invalid("the version is not dotted decimal.");
  out.item.archiveURL = text("archive");
  if (out.item.archiveURL.rfind("https://", 0) != 0) invalid("the archive’s address is not https.");
  // Only a non-negative JSON integer passes: -5 and 12.0 are both refused, and so is 0.
  if (!item.contains("length") || !item["length"].is_number_unsigned() || item["length"].get<std::uint64_t>() == 0)
    invalid("no archive length.");
  out.item.length = item["length"].get<std::uint64_t>();
  auto archiveSignature = base64Decode(text("signature"));
  if (!archiveSignature || archiveSignature->size() != 64) invalid("the archive’s signature is not one.");
  out.archiveSignature = std::move(*archiveSignature);
  return out;
}

}  // namespace orvane::update
