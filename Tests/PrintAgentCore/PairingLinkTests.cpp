#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "PrintAgentCore/PairingLink.hpp"

namespace orvane {
namespace {

constexpr const char* kScheme = "orvane-print-agent";

struct LinkCase {
  const char* name;
  std::string url;
  std::optional<std::string> code;  // none: refused
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name << ": " << c.url; }

class PairingLinkURLs : public testing::TestWithParam<LinkCase> {};

TEST_P(PairingLinkURLs, AcceptsOnlyTheExactShape) {
  const LinkCase& c = GetParam();
  auto link = PairingLink::fromURL(c.url, kScheme);
  if (c.code) {
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->code(), *c.code);
  } else {
    EXPECT_FALSE(link.has_value()) << "accepted with code " << link->code();
  }
}

const std::string kBase = "orvane-print-agent://pair";

INSTANTIATE_TEST_SUITE_P(
    Table, PairingLinkURLs,
    testing::Values(
        LinkCase{"plain", kBase + "?code=ABCDEFGHJK", "ABCDEFGHJK"},
        LinkCase{"digits and the last letters", kBase + "?code=0123456789", "0123456789"},
        LinkCase{"every upper letter kept", kBase + "?code=MNPQRSTVWZ", "MNPQRSTVWZ"},
        LinkCase{"scheme in upper case", "ORVANE-PRINT-AGENT://pair?code=XY23456789", "XY23456789"},
        LinkCase{"scheme in mixed case", "Orvane-Print-Agent://pair?code=XY23456789", "XY23456789"},
        LinkCase{"encoded value decodes to ten", kBase + "?code=ABCDEFGH%4AK", "ABCDEFGHJK"},

        LinkCase{"other scheme", "orvane-print-agent2://pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"no scheme", "//pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"https", "https://pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"host in upper case", "orvane-print-agent://PAIR?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"host in mixed case", "orvane-print-agent://Pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"no host", "orvane-print-agent:pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"other host", "orvane-print-agent://pairs?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"slash path", kBase + "/?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"longer path", kBase + "/x?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"port", "orvane-print-agent://pair:8080?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"empty port", "orvane-print-agent://pair:?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"user", "orvane-print-agent://me@pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"user and password", "orvane-print-agent://me:secret@pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"password only", "orvane-print-agent://:secret@pair?code=ABCDEFGHJK", std::nullopt},
        LinkCase{"fragment", kBase + "?code=ABCDEFGHJK#top", std::nullopt},
        LinkCase{"empty fragment", kBase + "?code=ABCDEFGHJK#", std::nullopt},
        LinkCase{"two items", kBase + "?code=ABCDEFGHJK&store=1", std::nullopt},
        LinkCase{"same item twice", kBase + "?code=ABCDEFGHJK&code=ABCDEFGHJK", std::nullopt},
        LinkCase{"trailing ampersand", kBase + "?code=ABCDEFGHJK&", std::nullopt},
        LinkCase{"name in upper case", kBase + "?CODE=ABCDEFGHJK", std::nullopt},
        LinkCase{"name in mixed case", kBase + "?Code=ABCDEFGHJK", std::nullopt},
        LinkCase{"nine characters", kBase + "?code=ABCDEFGHJ", std::nullopt},
        LinkCase{"eleven characters", kBase + "?code=ABCDEFGHJKM", std::nullopt},
        LinkCase{"letter I", kBase + "?code=ABCDEFGHJI", std::nullopt},
        LinkCase{"letter L", kBase + "?code=ABCDEFGHJL", std::nullopt},
        LinkCase{"letter O", kBase + "?code=ABCDEFGHJO", std::nullopt},
        LinkCase{"letter U", kBase + "?code=ABCDEFGHJU", std::nullopt},
        LinkCase{"lower case", kBase + "?code=abcdefghjk", std::nullopt},
        LinkCase{"one lower-case letter", kBase + "?code=ABCDEFGHJk", std::nullopt},
        LinkCase{"hyphen", kBase + "?code=ABCDE-GHJK", std::nullopt},
        LinkCase{"encoded space", kBase + "?code=ABCDE%20GHJK", std::nullopt},
        LinkCase{"plus is not a space", kBase + "?code=ABCDE+GHJK", std::nullopt},
        LinkCase{"raw space", kBase + "?code=ABCDE GHJK", std::nullopt},
        LinkCase{"no query", kBase, std::nullopt},
        LinkCase{"empty query", kBase + "?", std::nullopt},
        LinkCase{"name without value", kBase + "?code", std::nullopt},
        LinkCase{"empty value", kBase + "?code=", std::nullopt},
        LinkCase{"ten raw, fewer decoded", kBase + "?code=ABCDEFG%4A", std::nullopt},
        LinkCase{"ten decoded to a NUL", kBase + "?code=ABCDEFGHJ%00", std::nullopt},
        LinkCase{"A with a combining accent", kBase + "?code=ABCDEFGHJ%CC%81K", std::nullopt},
        LinkCase{"bad percent escape", kBase + "?code=ABCDEFGH%ZZ", std::nullopt},
        LinkCase{"empty text", "", std::nullopt},
        LinkCase{"leading blank", " " + kBase + "?code=ABCDEFGHJK", std::nullopt}));

TEST(PairingLink, EqualByCode) {
  auto a = PairingLink::fromURL(kBase + "?code=ABCDEFGHJK", kScheme);
  auto b = PairingLink::fromURL("ORVANE-PRINT-AGENT://pair?code=ABCDEFGHJK", kScheme);
  auto c = PairingLink::fromURL(kBase + "?code=ABCDEFGHJM", kScheme);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
}

TEST(PairingLink, ExpectedSchemeIsCompared) {
  EXPECT_TRUE(PairingLink::fromURL("other://pair?code=ABCDEFGHJK", "OTHER"));
  EXPECT_FALSE(PairingLink::fromURL(kBase + "?code=ABCDEFGHJK", ""));
}

TEST(PairingCodeAlphabet, ExactlyThirtyTwoCharacters) {
  std::string accepted;
  for (int c = 0; c < 256; ++c)
    if (isPairingCodeCharacter(static_cast<char>(c))) accepted += static_cast<char>(c);
  EXPECT_EQ(accepted, "0123456789ABCDEFGHJKMNPQRSTVWXYZ");
}

}  // namespace
}  // namespace orvane
