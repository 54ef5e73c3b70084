#pragma once
// Strict JSON reading and the one JSON form of stored enumerations with payloads:
// { "caseName": { "label": value, "_0": value } }, a case without payload as {}.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

using JSON = nlohmann::json;
using OrderedJSON = nlohmann::ordered_json;

// A value that does not read as the expected record.
struct DecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

namespace json {

// Parses bytes; throws DecodingError on malformed JSON or invalid UTF-8.
JSON parse(std::string_view bytes);

// Each reader takes the enclosing object and a key. "require" fails when the key is missing,
// null or of another type; "optional" gives nullopt for missing or null and fails on another type.
const JSON& requireObject(const JSON& object, std::string_view key);
std::string requireString(const JSON& object, std::string_view key);
std::optional<std::string> optionalString(const JSON& object, std::string_view key);
bool requireBool(const JSON& object, std::string_view key);
std::optional<bool> optionalBool(const JSON& object, std::string_view key);
// Only a JSON integer (no fraction, no exponent form that made it a float) inside [min, max].
std::int64_t requireInt(const JSON& object, std::string_view key,
                        std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                        std::int64_t max = std::numeric_limits<std::int64_t>::max());
std::optional<std::int64_t> optionalInt(const JSON& object, std::string_view key,
                                        std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                        std::int64_t max = std::numeric_limits<std::int64_t>::max());
double requireNumber(const JSON& object, std::string_view key);

// The value itself, not a member.
std::string asString(const JSON& value);
std::int64_t asInt(const JSON& value, std::int64_t min, std::int64_t max);

// Reading an enumeration: `value` must be an object; exactly one of its keys must be one of
// `cases` (else kInvalidNumberOfKeys); that member must be an object. Gives the index of the
// case in `cases` and its payload object.
std::pair<std::size_t, const JSON&> readEnum(const JSON& value, std::span<const std::string_view> cases);
inline std::pair<std::size_t, const JSON&> readEnum(const JSON& value, std::initializer_list<std::string_view> cases) {
  return readEnum(value, std::span<const std::string_view>(cases.begin(), cases.size()));
}

// Writing an enumeration: one member, the case name, holding the payload object.
template <class J = JSON>
J writeEnum(std::string_view caseName, J payload = J::object()) {
  J out = J::object();
  out[std::string(caseName)] = std::move(payload);
  return out;
}

}  // namespace json
}  // namespace orvane
