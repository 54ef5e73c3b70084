#pragma once
// Web addresses, read with libcurl's URL parser: the one the transport sends with, so what is
// checked here is what goes out. Pairing links are not read here but with uriparser
// (PairingLink): libcurl normalises a path (dot segments, percent-encoding, case), and a
// link must be judged exactly as it was written.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::url {

// The part of an absolute URL; nothing when the text is no absolute URL or lacks the part.
std::optional<std::string> scheme(std::string_view url);
std::optional<std::string> host(std::string_view url);

bool isAbsolute(std::string_view url);
// `reference` resolved against the absolute `base` (RFC 3986); nothing when either is unusable.
std::optional<std::string> resolved(std::string_view base, std::string_view reference);

}  // namespace orvane::url
