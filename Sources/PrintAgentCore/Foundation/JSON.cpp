/*
 * Reads typed values out of parsed JSON and reports each mismatch as a DecodingError. The keyed
 * readers go through member, which treats null like a missing key; required turns that into an
 * error, while the optional readers turn it into nullopt. Both integer paths share intValue for
 * type and range checks. Readers that return a reference point into the caller's document, which
 * must outlive the result.
 */
#include "PrintAgentCore/Foundation/JSON.hpp"

namespace orvane::json {
namespace {

[[noreturn]] void fail(std::string_view key, std::string_view what) {
  throw DecodingError("\"" + std::string(key) + "\": " + std::string(what));
}

const JSON* member(const JSON& object, std::string_view key) {
  // A non-object is an error even for the optional readers; just a missing or null member counts
  // as absent.
  if (!object.is_object()) throw DecodingError("Expected an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const JSON& required(const JSON& object, std::string_view key) {
  const JSON* v = member(object, key);
  if (!v) fail(key, "missing");
  return *v;
}

std::int64_t intValue(const JSON& v, std::string_view key, std::int64_t min, std::int64_t max) {
  std::int64_t n;
  // The library also reports unsigned numbers as integers, so this branch must come first. Parsed
  // non-negative literals land here, and 9223372036854775808 is refused before the cast could turn
  // it negative. A literal such as 1.0 or 1e3 is stored as a float and fails below.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(key, "out of range");
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else {
    fail(key, "expected an integer");
  }
  if (n < min || n > max) fail(key, "out of range");
  return n;
}

}  // namespace

JSON parse(std::string_view bytes) {
  try {
    return JSON::parse(bytes.begin(), bytes.end());
  } catch (const JSON::exception& e) {
    // Callers need to catch one error type, whichever library exception came up.
    throw DecodingError(e.what());
  }
}

const JSON& requireObject(const JSON& object, std::string_view key) {
  const JSON& v = required(object, key);
  if (!v.is_object()) fail(key, "expected an object");
  return v;
}

std::string requireString(const JSON& object, std::string_view key) {
  const JSON& v = required(object, key);
  if (!v.is_string()) fail(key, "expected a string");
  return v.get<std::string>();
}

std::optional<std::string> optionalString(const JSON& object, std::string_view key) {
  const JSON* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

bool requireBool(const JSON& object, std::string_view key) {
  const JSON& v = required(object, key);
  if (!v.is_boolean()) fail(key, "expected true or false");
  return v.get<bool>();
}

std::optional<bool> optionalBool(const JSON& object, std::string_view key) {
  const JSON* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, "expected true or false");
  return v->get<bool>();
}

std::int64_t requireInt(const JSON& object, std::string_view key, std::int64_t min, std::int64_t max) {
  return intValue(required(object, key), key, min, max);
}

std::optional<std::int64_t> optionalInt(const JSON& object, std::string_view key, std::int64_t min, std::int64_t max) {
  const JSON* v = member(object, key);
  if (!v) return std::nullopt;
  return intValue(*v, key, min, max);
}

double requireNumber(const JSON& object, std::string_view key) {
  const JSON& v = required(object, key);
  // Integers pass too and are converted, so large ones can lose precision in the double.
  if (!v.is_number()) fail(key, "expected a number");
  return v.get<double>();
}

std::string asString(const JSON& value) {
  if (!value.is_string()) throw DecodingError("Expected a string");
  return value.get<std::string>();
}

std::int64_t asInt(const JSON& value, std::int64_t min, std::int64_t max) { return intValue(value, "value", min, max); }

// Scans the object's keys against the case names and keeps the index and payload of the match.
// Keys outside the list are skipped: with cases "a" and "b", {"a":{},"x":1} gives index 0, while
// {"a":{},"b":{}} and {"x":1} both fail.
std::pair<std::size_t, const JSON&> readEnum(const JSON& value, std::span<const std::string_view> cases) {
  if (!value.is_object()) throw DecodingError("Expected an object");
  std::size_t found = cases.size();
  const JSON* payload = nullptr;
  std::size_t matches = 0;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t idx = 0;
    for (auto name : cases) {
      if (it.key() == name) {
        ++matches;
        found = idx;
        payload = &it.value();
      }
      ++idx;
    }
  }
  // Exactly one match also guarantees that payload is set and found is a valid index from here on.
  if (matches != 1) throw DecodingError(kInvalidNumberOfKeys);
  if (!payload->is_object()) throw DecodingError("Expected an object for case \"" + std::string(cases[found]) + "\"");
  return {found, *payload};
}

}  // namespace orvane::json
