/*
 * Checks how enumeration cases are written as JSON objects with one member and read back, and how
 * strictly single values are read. Most tests run a table of JSON texts through the parser and
 * then through the reader under test, so text and reader are checked together. Bad input must
 * surface as DecodingError, and for some enumeration faults with one fixed description. Numbers
 * must never be wrapped or truncated to fit, and null may stand for absence only in the optional
 * readers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "PrintAgentCore/Foundation/JSON.hpp"

namespace orvane {
namespace {

// The order counts: readEnum reports a case by its position in this list, so "templateSize" must
// come back as 1.
const std::initializer_list<std::string_view> kPaperCases = {"named", "templateSize", "printerDefault"};

// Turns a failed read into its description. The text is copied into the returned string before the
// exception goes away. Only DecodingError is caught, so an exception of another type escapes and
// fails the test.
std::string decodingFailure(const std::function<void()>& read) {
  try {
    read();
  } catch (const DecodingError& e) {
    return e.what();
  }
  return "(read succeeded)";
}

TEST(EnumerationForm, WritesOneMemberAndReadsItBack) {
  struct Case {
    const char* name;
    JSON payload;
    std::size_t index;
    const char* text;
  } cases[] = {
      {"named", {{"_0", "62 mm"}}, 0, R"({"named":{"_0":"62 mm"}})"},
      {"templateSize", JSON::object(), 1, R"({"templateSize":{}})"},
      {"printerDefault", JSON::object(), 2, R"({"printerDefault":{}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON written = json::writeEnum(c.name, c.payload);
    EXPECT_EQ(written.dump(), c.text);
    // Parsing the dumped text again, rather than reuse the value in memory, makes the reader work
    // on what was really written.
    JSON read = json::parse(written.dump());
    auto [index, payload] = json::readEnum(read, kPaperCases);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(payload, c.payload);
  }
  // A case without payload defaults to the empty object; ordered records keep their key order.
  EXPECT_EQ(json::writeEnum("done").dump(), R"({"done":{}})");
  // "storeName" goes in before "at", which would sort first, so the expected text shows that
  // insertion order survives.
  OrderedJSON record = OrderedJSON::object();
  record["storeName"] = "Shop";
  record["at"] = "2026-01-01T00:00:00Z";
  EXPECT_EQ(json::writeEnum<OrderedJSON>("paired", record).dump(), R"({"paired":{"storeName":"Shop","at":"2026-01-01T00:00:00Z"}})");
}

TEST(EnumerationForm, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<std::size_t> index;  // nullopt: the read fails
    const char* failure = nullptr;     // the exact description, where it is fixed
  } cases[] = {
      {R"({"named":{"_0":"A4"},"extra":1})", 0},       // keys that name no case are ignored
      {R"({"templateSize":{"unknown":true}})", 1},     // and so are payload keys that name nothing
      {R"({})", std::nullopt, kInvalidNumberOfKeys},
      {R"({"other":{}})", std::nullopt, kInvalidNumberOfKeys},
      {R"({"named":{"_0":"A4"},"templateSize":{}})", std::nullopt, kInvalidNumberOfKeys},
      {R"({"Named":{}})", std::nullopt, kInvalidNumberOfKeys},  // case names match exactly
      {R"({"templateSize":null})", std::nullopt},
      {R"({"templateSize":[]})", std::nullopt},
      {R"({"templateSize":"x"})", std::nullopt},
      {R"(["templateSize"])", std::nullopt},
      {R"("templateSize")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    JSON value = json::parse(c.text);
    if (c.index) {
      EXPECT_EQ(json::readEnum(value, kPaperCases).first, *c.index);
    } else {
      // The value read is thrown away; only whether the read failed, and with which text, matters
      // here.
      auto failure = decodingFailure([&] { json::readEnum(value, kPaperCases); });
      EXPECT_NE(failure, "(read succeeded)");
      if (c.failure) {
        EXPECT_EQ(failure, c.failure);
      } else {
        // The other bad rows must fail for a reason other than the key count.
        // {"templateSize":null} has exactly one known key, so its fault is the payload, and the
        // description must not blame the number of keys.
        EXPECT_NE(failure, kInvalidNumberOfKeys);
      }
    }
  }
}

TEST(StrictReaders, IntegersMustBeWholeAndInRange) {
  const auto i32min = std::numeric_limits<std::int32_t>::min();
  const auto i32max = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"2147483647", i32max},
      {"-2147483648", i32min},
      {"0", 0},
      {"3000000000", std::nullopt},   // would wrap to a negative 32-bit number
      {"-2147483649", std::nullopt},
      {"1.5", std::nullopt},          // would truncate to 1
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text becomes a member value, such as {"n":1.5}, so the same case can go through the
    // readers that look up a key and the one that takes the value itself.
    JSON object = json::parse(std::string(R"({"n":)") + c.text + "}");
    if (c.value) {
      EXPECT_EQ(json::requireInt(object, "n", i32min, i32max), *c.value);
      EXPECT_EQ(json::optionalInt(object, "n", i32min, i32max), c.value);
      EXPECT_EQ(json::asInt(object["n"], i32min, i32max), *c.value);
    } else {
      EXPECT_THROW(json::requireInt(object, "n", i32min, i32max), DecodingError);
      // A present but unusable number throws even in the optional reader. Returning nullopt would
      // make a bad value look like a missing one.
      EXPECT_THROW(json::optionalInt(object, "n", i32min, i32max), DecodingError);
      EXPECT_THROW(json::asInt(object["n"], i32min, i32max), DecodingError);
    }
  }
  // Without bounds the whole signed 64-bit range reads, and one more does not.
  EXPECT_EQ(json::requireInt(json::parse(R"({"n":9223372036854775807})"), "n"), std::numeric_limits<std::int64_t>::max());
  // This is 2^63, one above the largest signed 64-bit value; a plain cast would typically turn it
  // into the most negative number.
  EXPECT_THROW(json::requireInt(json::parse(R"({"n":9223372036854775808})"), "n"), DecodingError);
}

TEST(StrictReaders, NullReadsAsAbsentOnlyWhereAbsenceIsAllowed) {
  // One object holds a member of each JSON kind, so that every reader can be pointed at a value of
  // the wrong kind.
  JSON object = json::parse(R"({"null":null,"text":"t","flag":false,"number":2.5,"int":3,"object":{},"list":[]})");

  EXPECT_EQ(json::optionalString(object, "missing"), std::nullopt);
  EXPECT_EQ(json::optionalString(object, "null"), std::nullopt);
  EXPECT_EQ(json::optionalString(object, "text"), "t");
  EXPECT_THROW(json::optionalString(object, "int"), DecodingError);
  EXPECT_EQ(json::optionalBool(object, "null"), std::nullopt);
  // An empty optional does not compare equal to false, so this also proves that a stored false is
  // not taken for absence.
  EXPECT_EQ(json::optionalBool(object, "flag"), false);
  EXPECT_THROW(json::optionalBool(object, "text"), DecodingError);
  EXPECT_EQ(json::optionalInt(object, "null"), std::nullopt);
  EXPECT_THROW(json::optionalInt(object, "number"), DecodingError);

  // The required readers treat a missing key and an explicit null alike: both throw.
  for (const char* key : {"missing", "null"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(json::requireString(object, key), DecodingError);
    EXPECT_THROW(json::requireBool(object, key), DecodingError);
    EXPECT_THROW(json::requireInt(object, key), DecodingError);
    EXPECT_THROW(json::requireNumber(object, key), DecodingError);
    EXPECT_THROW(json::requireObject(object, key), DecodingError);
  }
  EXPECT_EQ(json::requireNumber(object, "number"), 2.5);
  // A whole number widens to 3.0, but the reverse is refused: 2.5 above does not read as an
  // integer.
  EXPECT_EQ(json::requireNumber(object, "int"), 3.0);
  EXPECT_THROW(json::requireNumber(object, "text"), DecodingError);
  EXPECT_THROW(json::requireBool(object, "int"), DecodingError);
  EXPECT_TRUE(json::requireObject(object, "object").empty());
  EXPECT_THROW(json::requireObject(object, "list"), DecodingError);
  EXPECT_THROW(json::asString(object["int"]), DecodingError);

  // Members of something that is not an object do not exist.
  EXPECT_THROW(json::optionalString(json::parse("[]"), "text"), DecodingError);
  EXPECT_THROW(json::requireString(json::parse("\"text\""), "text"), DecodingError);
}

TEST(StrictReaders, ParseRefusesMalformedJSONAndInvalidUTF8) {
  EXPECT_THROW(json::parse(""), DecodingError);
  EXPECT_THROW(json::parse("{\"a\":"), DecodingError);
  EXPECT_THROW(json::parse("{\"a\":1} trailing"), DecodingError);
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the text is not valid
  // UTF-8. The next line has a proper pair, which comes through byte for byte.
  EXPECT_THROW(json::parse("\"\xC3\x28\""), DecodingError);
  EXPECT_EQ(json::asString(json::parse("\"caf\xC3\xA9\"")), "caf\xC3\xA9");
}

}  // namespace
}  // namespace orvane
