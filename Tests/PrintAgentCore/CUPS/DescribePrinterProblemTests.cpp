/*
 * Pins down how a queue's state, its reason keywords and its free-text message are boiled down to
 * one problem, a condition plus a sentence for the user, or to none. A table of inputs runs
 * through describePrinterProblem, and each row fixes one rule: which suffixes count, which reason
 * wins, and when the message is used. The second test checks that the conditions survive the trip
 * to their stored strings and back, and that near misses are rejected.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/CUPS/PrinterCondition.hpp"

namespace orvane {
namespace {

using PC = PrinterCondition;

// These sentences are compared character for character and shared by several rows, so a change of
// wording in the code under test has to be repeated here.
const std::string kOff = "The printer is off or not connected.";
const std::string kPaper = "The printer is out of paper or labels.";
const std::string kPaused = "The printer is paused in CUPS (Settings > Printers).";

TEST(DescribePrinterProblem, Table) {
  struct Case {
    const char* name;
    bool stopped;
    // Keywords in the order the printer reported them; the order must not influence the result.
    std::vector<std::string> reasons;
    std::optional<std::string> message;
    std::optional<PrinterProblem> expected;
  };
  // The suffix decides whether a reason counts: "-warning" and "-report" drop it and "-error" is
  // cut off, but "offline-report" still means offline. With "media-jam-error" before
  // "offline-report" the answer is offline, because the lookup follows its own ranking and not the
  // list.
  const std::vector<Case> cases = {
      {"warning dropped", false, {"media-empty-warning"}, {}, std::nullopt},
      {"error suffix removed", false, {"media-empty-error"}, {}, PrinterProblem{PC::outOfPaper, kPaper}},
      {"bare keyword", false, {"media-empty"}, {}, PrinterProblem{PC::outOfPaper, kPaper}},
      {"media needed", false, {"media-needed-error"}, {}, PrinterProblem{PC::outOfPaper, kPaper}},
      {"offline-report kept", false, {"offline-report"}, {}, PrinterProblem{PC::offline, kOff}},
      {"other reports dropped", false, {"cover-open-report"}, {}, std::nullopt},
      {"table order beats reason order", false, {"media-jam-error", "offline-report"}, {}, PrinterProblem{PC::offline, kOff}},
      {"table order, other way round", false, {"offline", "media-jam"}, {}, PrinterProblem{PC::offline, kOff}},
      {"marker before toner", false, {"toner-empty-error", "marker-supply-empty-error"}, {},
       PrinterProblem{PC::outOfInk, "The printer is out of ink or toner."}},
      {"toner alone", false, {"toner-empty"}, {}, PrinterProblem{PC::outOfInk, "The printer is out of toner."}},
      {"connecting", false, {"connecting-to-device"}, {},
       PrinterProblem{PC::offline, "CUPS can\u2019t reach the printer. Make sure it\u2019s on and connected."}},
      {"cover", false, {"cover-open-error"}, {}, PrinterProblem{PC::coverOpen, "The printer\u2019s cover is open."}},
      {"door", false, {"door-open"}, {}, PrinterProblem{PC::coverOpen, "The printer\u2019s door is open."}},
      {"jam", false, {"media-jam"}, {}, PrinterProblem{PC::paperJam, "Paper or labels are jammed in the printer."}},
      {"stopped outranks the message", true, {}, "Printer not responding", PrinterProblem{PC::paused, kPaused}},
      {"message matched in any case, returned unchanged", false, {}, "  Printer NOT RESPONDING ",
       PrinterProblem{PC::offline, "  Printer NOT RESPONDING "}},
      {"unable to connect", false, {}, "Unable to connect to 10.0.0.2", PrinterProblem{PC::offline, "Unable to connect to 10.0.0.2"}},
      {"offline in a message", false, {"none"}, "Printer is Offline", PrinterProblem{PC::offline, "Printer is Offline"}},
      {"paused reason", false, {"paused"}, {}, PrinterProblem{PC::paused, kPaused}},
      {"paused-error", false, {"paused-error"}, {}, PrinterProblem{PC::paused, kPaused}},
      {"paused-report dropped", false, {"paused-report"}, {}, std::nullopt},
      {"nothing named", false, {"none"}, "Ready to print", std::nullopt},
      {"unknown reason", false, {"spool-area-full"}, {}, std::nullopt},
      {"no message", false, {}, {}, std::nullopt},
      {"keyword match is exact", false, {"Media-Empty-Error"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    // Compares condition and text together, so a right condition with the wrong sentence fails
    // too.
    EXPECT_EQ(describePrinterProblem(c.stopped, c.reasons, c.message), c.expected);
  }
}

TEST(PrinterConditionRaw, RoundTripAndExactness) {
  for (auto c : {PC::offline, PC::outOfPaper, PC::paperJam, PC::coverOpen, PC::outOfInk, PC::paused})
    EXPECT_EQ(printerConditionFromRaw(rawValue(c)), c);
  // Literal spellings are checked as well, because a round trip alone would still pass if both
  // directions changed together.
  EXPECT_EQ(rawValue(PC::outOfPaper), "out_of_paper");
  EXPECT_EQ(rawValue(PC::coverOpen), "cover_open");
  // Parsing is strict: another letter case, hyphens for underscores or an empty string give no
  // condition instead of a nearest guess.
  EXPECT_FALSE(printerConditionFromRaw("Offline"));
  EXPECT_FALSE(printerConditionFromRaw("out-of-paper"));
  EXPECT_FALSE(printerConditionFromRaw(""));
}

}  // namespace
}  // namespace orvane
