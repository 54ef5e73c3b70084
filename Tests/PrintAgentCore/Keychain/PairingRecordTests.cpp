/*
 * Checks how PairingRecord is written as JSON, read back and compared. Refusals are tested through
 * read(), which parses and decodes a text and turns a DecodingError into an empty optional, so a
 * table row can state a refusal as nullopt. The writing test sends its own output back through
 * read(), so both directions have to agree on which fields are present. An absent text and an
 * empty one are kept apart in writing, reading and comparing.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/PairingStore.hpp"

namespace orvane {
namespace {

// Only DecodingError becomes nullopt. An exception of another type passes through and fails the
// calling test, so a row that expects nullopt also checks the kind of error.
std::optional<PairingRecord> read(const std::string& text) {
  try {
    return PairingRecord::fromJSON(json::parse(text));
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

// A domain or previous pairing that is nullopt must leave its key out, while an empty string is
// written as "". In the k2 row the outer object has a storeDomain and the previous one has none.
TEST(PairingRecordJSON, WritesOnlyPresentPayloads) {
  struct Case {
    const char* label;
    PairingRecord record;
    JSON expected;
  };
  const std::vector<Case> cases = {
      {"paired, no domain, no previous", PairingRecord::paired(DeviceKey("k1"), "Shop", std::nullopt, std::nullopt),
       JSON::parse(R"({"paired":{"key":"k1","storeName":"Shop"}})")},
      {"previous without domain",
       PairingRecord::paired(DeviceKey("k2"), "New", "new.example", Pairing{DeviceKey("k1"), "Old", std::nullopt}),
       JSON::parse(
           R"({"paired":{"key":"k2","storeName":"New","storeDomain":"new.example","previous":{"key":"k1","storeName":"Old"}}})")},
      {"empty domain stays", PairingRecord::paired(DeviceKey("k"), "", "", Pairing{DeviceKey(""), "", ""}),
       JSON::parse(R"({"paired":{"key":"k","storeName":"","storeDomain":"","previous":{"key":"","storeName":"","storeDomain":""}}})")},
      {"removed, empty message", PairingRecord::removed(""), JSON::parse(R"({"removed":{"message":""}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string written = c.record.toJSON().dump();
    // Compared as parsed values, so spacing and escaping in the dump don't matter.
    EXPECT_EQ(JSON::parse(written), c.expected);
    auto back = read(written);
    // Has to be fatal: the next line dereferences the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.record);
  }
}

// Exactly one case key must be present, with an object as its payload. Null counts as absent for
// storeDomain and previous, but not for a payload, and unknown keys are ignored both beside the
// case key and inside the payload.
TEST(PairingRecordJSON, Reading) {
  struct Case {
    const char* label;
    const char* text;
    std::optional<PairingRecord> expected;
  };
  const std::vector<Case> cases = {
      {"both case keys", R"({"paired":{"key":"k","storeName":"S"},"removed":{"message":""}})", std::nullopt},
      {"neither case key", R"({"other":{}})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"missing storeName", R"({"paired":{"key":"k"}})", std::nullopt},
      {"missing key", R"({"paired":{"storeName":"S"}})", std::nullopt},
      {"key of the wrong type", R"({"paired":{"key":5,"storeName":"S"}})", std::nullopt},
      {"payload not an object", R"({"removed":null})", std::nullopt},
      {"removed without message", R"({"removed":{}})", std::nullopt},
      {"previous without storeName", R"({"paired":{"key":"k","storeName":"S","previous":{"key":"p"}}})", std::nullopt},
      {"not an object", R"(["paired"])", std::nullopt},
      {"null domain and previous are absent",
       R"({"paired":{"key":"k","storeName":"S","storeDomain":null,"previous":null}})",
       PairingRecord::paired(DeviceKey("k"), "S", std::nullopt, std::nullopt)},
      {"empty domain is present", R"({"paired":{"key":"k","storeName":"S","storeDomain":""}})",
       PairingRecord::paired(DeviceKey("k"), "S", "", std::nullopt)},
      {"other keys ignored", R"({"v":1,"paired":{"key":"k","storeName":"S","extra":true}})",
       PairingRecord::paired(DeviceKey("k"), "S", std::nullopt, std::nullopt)},
      {"previous with null domain",
       R"({"paired":{"key":"k","storeName":"S","previous":{"key":"p","storeName":"P","storeDomain":null}}})",
       PairingRecord::paired(DeviceKey("k"), "S", std::nullopt, Pairing{DeviceKey("p"), "P", std::nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = read(c.text);
    // Checked before the values because both sides may be empty; the guard below then skips the
    // dereference.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_EQ(*got, *c.expected);
  }
}

// No case key and two case keys must give the same error text.
TEST(PairingRecordJSON, CaseCountErrorIsTheSharedOne) {
  for (const char* text : {R"({})", R"({"paired":{"key":"k","storeName":"S"},"removed":{"message":""}})"}) {
    try {
      PairingRecord::fromJSON(json::parse(text));
      // Reached only when fromJSON accepts the text; without it such a text would pass unnoticed.
      ADD_FAILURE() << text;
    } catch (const DecodingError& e) {
      EXPECT_STREQ(e.what(), kInvalidNumberOfKeys);
    }
  }
}

// The byte FF never occurs in UTF-8. Building the record stands outside EXPECT_THROW, so a bad key
// must be accepted there and refused only on the way to text.
TEST(PairingRecordJSON, InvalidUTF8FailsAtEncoding) {
  auto record = PairingRecord::paired(DeviceKey("k\xFF"), "S", std::nullopt, std::nullopt);
  EXPECT_THROW(record.toJSON().dump(), JSON::type_error);
}

// Each pair differs in one respect, so a field left out of the comparison shows up. In the
// canonical equivalence check, C3 A9 is the single code point U+00E9, while e followed by CC 81 is
// the letter plus a combining accent: different bytes, equal texts.
TEST(PairingRecord, Equality) {
  const Pairing old{DeviceKey("k1"), "Old", std::nullopt};
  const auto withPrevious = PairingRecord::paired(DeviceKey("k2"), "New", std::nullopt, old);
  const auto withoutPrevious = PairingRecord::paired(DeviceKey("k2"), "New", std::nullopt, std::nullopt);
  EXPECT_NE(withPrevious, withoutPrevious);
  EXPECT_EQ(withPrevious, PairingRecord::paired(DeviceKey("k2"), "New", std::nullopt, old));
  EXPECT_NE(withPrevious, PairingRecord::paired(DeviceKey("k2"), "New", std::nullopt,
                                                Pairing{DeviceKey("k1"), "Old", "old.example"}));
  // An empty domain isn't the same as no domain.
  EXPECT_NE(withoutPrevious, PairingRecord::paired(DeviceKey("k2"), "New", "", std::nullopt));
  EXPECT_NE(withoutPrevious, PairingRecord::paired(DeviceKey("k3"), "New", std::nullopt, std::nullopt));
  // The message equals the other record's store name, yet the two cases must still differ.
  EXPECT_NE(PairingRecord::removed("New"), withoutPrevious);
  EXPECT_EQ(PairingRecord::removed("x"), PairingRecord::removed("x"));
  EXPECT_NE(PairingRecord::removed("x"), PairingRecord::removed("y"));
  // Texts, keys included, by canonical equivalence.
  EXPECT_EQ(PairingRecord::paired(DeviceKey("\xC3\xA9"), "Caf\xC3\xA9", std::nullopt, std::nullopt),
            PairingRecord::paired(DeviceKey("e\xCC\x81"), "Cafe\xCC\x81", std::nullopt, std::nullopt));
  EXPECT_NE(DeviceKey("abc"), DeviceKey("ABC"));
  // Only the status code counts; the detail text is left out of the comparison.
  EXPECT_EQ(KeychainError(-25308), KeychainError(-25308, "detail"));
  EXPECT_NE(KeychainError(-25308), KeychainError(-25300));
}

}  // namespace
}  // namespace orvane
