/*
 * Fixes the texts that go with each agent status and the rules by which two statuses are equal. A
 * single table holds the expected title, detail, symbol, action and paired flag, and one test
 * walks it row by row. The equality tests compare values directly, including pairs that look alike
 * to a user but must stay distinct. A change of wording therefore has to be made in the table as
 * well, down to the byte.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/AgentStatus.hpp"

namespace orvane {
namespace {

using Conn = AgentStatus::Connection;

// A detail of std::nullopt means that there is no second text at all, which differs from a blank
// one. The paired flag is true for every connection state, even when the server can't be reached
// or an update is required.
struct Texts {
  const char* label;
  AgentStatus status;
  std::string title;
  std::optional<std::string> detail;
  std::string symbol;
  std::string action;
  bool paired;
};

// Every status, with its texts byte for byte (U+2019 apostrophes, U+2026 ellipsis).
const std::vector<Texts>& everyStatus() {
  // A removal message replaces the standard advice as soon as it isn't empty, so a single blank is
  // passed on as it is. The store name appears in the texts for connecting, connected and
  // osprelInactive, while unreachable and updateRequired leave it out. Where an escaped byte is
  // followed by a letter, that letter must not be a hex digit, or the compiler would read it as
  // part of the escape; split the literal in that case.
  static const std::vector<Texts> rows = {
      {"unpaired", AgentStatus::unpaired(), "Not paired with Labelcrest",
       "Get a pairing code in Labelcrest, then choose Pair with Labelcrest.", "link.badge.plus",
       "Pair with Labelcrest\xE2\x80\xA6", false},
      {"removed with message", AgentStatus::removed("Removed by the owner"), "This computer was removed from Labelcrest",
       "Removed by the owner", "xmark.circle", "Pair Again\xE2\x80\xA6", false},
      {"removed, empty message", AgentStatus::removed(""), "This computer was removed from Labelcrest",
       "Pair it again with a new code from Labelcrest.", "xmark.circle", "Pair Again\xE2\x80\xA6", false},
      {"removed, blank message", AgentStatus::removed(" "), "This computer was removed from Labelcrest", " ",
       "xmark.circle", "Pair Again\xE2\x80\xA6", false},
      {"connecting", AgentStatus::paired("Acme Shop", Conn::connecting), "Connecting to Acme Shop\xE2\x80\xA6",
       std::nullopt, "printer", "Pair with Another Store\xE2\x80\xA6", true},
      {"connected", AgentStatus::paired("Acme Shop", Conn::connected), "Connected to Acme Shop", std::nullopt,
       "printer.fill", "Pair with Another Store\xE2\x80\xA6", true},
      {"unreachable", AgentStatus::paired("Acme Shop", Conn::unreachable), "Can\xE2\x80\x99t reach Orvane",
       "Check this computer\xE2\x80\x99s internet connection. Printing resumes when it\xE2\x80\x99s back.",
       "wifi.exclamationmark", "Pair with Another Store\xE2\x80\xA6", true},
      {"osprel inactive", AgentStatus::paired("Acme Shop", Conn::osprelInactive),
       "Osprel is not active for Acme Shop", "Turn Osprel back on in Labelcrest to print on this computer.",
       "exclamationmark.triangle", "Pair with Another Store\xE2\x80\xA6", true},
      {"update required", AgentStatus::paired("Acme Shop", Conn::updateRequired), "Update required",
       "Install the latest Orvane Print Agent to receive print jobs again.", "arrow.down.circle",
       "Pair with Another Store\xE2\x80\xA6", true},
      // The name goes in unchanged: an empty one leaves the fixed text with its trailing blank.
      {"connecting, empty name", AgentStatus::paired("", Conn::connecting), "Connecting to \xE2\x80\xA6",
       std::nullopt, "printer", "Pair with Another Store\xE2\x80\xA6", true},
      {"connected, empty name", AgentStatus::paired("", Conn::connected), "Connected to ", std::nullopt,
       "printer.fill", "Pair with Another Store\xE2\x80\xA6", true},
      {"osprel inactive, empty name", AgentStatus::paired("", Conn::osprelInactive), "Osprel is not active for ",
       "Turn Osprel back on in Labelcrest to print on this computer.", "exclamationmark.triangle",
       "Pair with Another Store\xE2\x80\xA6", true},
      {"connecting, padded name", AgentStatus::paired(" \"Caf\xC3\xA9\" ", Conn::connecting),
       "Connecting to  \"Caf\xC3\xA9\" \xE2\x80\xA6", std::nullopt, "printer", "Pair with Another Store\xE2\x80\xA6",
       true},
  };
  return rows;
}

TEST(AgentStatus, TextsOfEveryStatus) {
  for (const auto& row : everyStatus()) {
    // Names the row in each failure message, since all rows share the same five checks.
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.status.title(), row.title);
    EXPECT_EQ(row.status.detail(), row.detail);
    EXPECT_EQ(row.status.symbolName(), row.symbol);
    EXPECT_EQ(row.status.pairingAction(), row.action);
    EXPECT_EQ(row.status.isPaired(), row.paired);
  }
}

// A status that nobody has set reads as unpaired, not as removed or connecting.
TEST(AgentStatus, DefaultIsUnpaired) { EXPECT_EQ(AgentStatus(), AgentStatus::unpaired()); }

TEST(AgentStatus, Equality) {
  const auto connectedA = AgentStatus::paired("Store A", Conn::connected);
  EXPECT_EQ(connectedA, AgentStatus::paired("Store A", Conn::connected));
  // Both the connection and the store name take part in the comparison: this pair differs in the
  // first, the next one in the second.
  EXPECT_NE(connectedA, AgentStatus::paired("Store A", Conn::connecting));
  EXPECT_NE(connectedA, AgentStatus::paired("Store B", Conn::connected));
  EXPECT_EQ(AgentStatus::unpaired(), AgentStatus::unpaired());
  EXPECT_EQ(AgentStatus::removed("gone"), AgentStatus::removed("gone"));
  // Nothing is trimmed before comparing, so one trailing blank makes a different message.
  EXPECT_NE(AgentStatus::removed("gone"), AgentStatus::removed("gone "));
  // The kind of status counts even when there is no text to tell two values apart.
  EXPECT_NE(AgentStatus::removed(""), AgentStatus::unpaired());
  EXPECT_NE(AgentStatus::paired("", Conn::connecting), AgentStatus::unpaired());
  // The same text in two kinds, once as a removal message and once as a store name, doesn't make
  // them equal.
  EXPECT_NE(AgentStatus::removed("Store A"), AgentStatus::paired("Store A", Conn::connected));

  // Same titles, different stores: still different values.
  for (auto connection : {Conn::unreachable, Conn::updateRequired}) {
    const auto a = AgentStatus::paired("Store A", connection);
    const auto b = AgentStatus::paired("Store B", connection);
    // States the premise: these two titles carry no store name, so code that compared titles would
    // miss a change of store.
    EXPECT_EQ(a.title(), b.title());
    EXPECT_NE(a, b);
  }

  // Texts compare by canonical equivalence, case-sensitively.
  EXPECT_EQ(AgentStatus::paired("Caf\xC3\xA9", Conn::connected), AgentStatus::paired("Cafe\xCC\x81", Conn::connected));
  // Removal messages follow the same rule as store names: a composed and a decomposed accent are
  // one text.
  EXPECT_EQ(AgentStatus::removed("Caf\xC3\xA9"), AgentStatus::removed("Cafe\xCC\x81"));
  EXPECT_NE(AgentStatus::paired("store a", Conn::connected), AgentStatus::paired("Store A", Conn::connected));
}

}  // namespace
}  // namespace orvane
