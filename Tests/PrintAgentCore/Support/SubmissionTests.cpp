/*
 * Builds support log submissions from fixed inputs and compares the resulting bytes, then checks
 * how errors become outcomes and how outcomes become dialog texts. A submission does its cleaning,
 * cutting and row dropping while it is constructed, so the tests read the finished body and call
 * no further step. Outcomes are plain values: fromError picks one, its title, detail and canRetry
 * describe it, and SupportPrompt turns it into an alert. The last test writes small release files
 * to a temporary folder and falls back to uname, so part of its expectation depends on the host.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OutcomePrinting.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/Support/SupportLog.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using UUID = SupportLogSubmission::UUID;

// Fixed so that whole bodies can be compared byte for byte. It is a well-formed version 4 id: byte
// 6 starts with 4 and byte 8 starts with 9. The hex letters also make a wrong case show up in the
// text form.
const UUID kID{{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x46, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every row has the same byte length, because the number is padded to six digits and nothing else
// varies. The size tests multiply one row's size and depend on this, so keep i between 0 and
// 999999. The buffer holds the 4-character prefix, the digits and the terminator, 11 bytes in that
// range.
PrintLogEntry row(int i) {
  PrintLogEntry e;
  char id[16];
  snprintf(id, sizeof id, "paj_%06d", i);
  e.at = "2025-03-07T14:05:09Z";
  e.printerName = "Zebra";
  e.paper = "4x6";
  e.outcome = PrintLogEntry::Outcome::done;
  e.jobId = id;
  return e;
}

// The job id equals the index, so the first and last ids left in a body tell which end of the list
// was cut.
std::vector<PrintLogEntry> rows(int count) {
  std::vector<PrintLogEntry> out;
  for (int i = 0; i < count; ++i) out.push_back(row(i));
  return out;
}

// The papers are default elements, since the body reports just their number as paperCount.
ReportedPrinter printer(std::string name, std::size_t papers = 0) {
  ReportedPrinter p;
  p.queue = "Zebra_ZD421";
  p.name = std::move(name);
  p.papers.resize(papers);
  return p;
}

// The note comes first here although the constructor takes it fourth, because it is the argument
// the tests vary most freely. The id is fixed, so two calls with equal arguments must give equal
// submissions.
SupportLogSubmission make(std::optional<std::string> note = std::nullopt, std::string appVersion = "1.4.0",
                          std::string osVersion = "macOS 14", std::vector<ReportedPrinter> printers = {},
                          std::vector<PrintLogEntry> log = {}) {
  return SupportLogSubmission(kID, appVersion, osVersion, note, printers, log);
}

// Parsing suits checks on single keys. Key order and spacing are checked on the raw string
// instead, in the next test.
JSON body(const SupportLogSubmission& s) { return JSON::parse(s.body); }

TEST(SupportLogSubmissionTest, BodyIsCompactWithKeysInOrder) {
  ReportedPrinter offline = printer("Zebra ZD421", 2);
  offline.state = ReportedPrinter::State::offline;
  offline.airPrint = true;
  ReportedPrinter online = printer("Empty", 0);
  online.queue = "Brother";
  PrintLogEntry entry = row(7);
  // An absent paper is written as null, and so is the message that row() leaves unset. An absent
  // note behaves differently: its key is left out, as the note table below shows.
  entry.paper = std::nullopt;
  auto s = make("Labels come out blank", "1.4.0", "macOS Debian 12", {offline, online}, {entry});
  EXPECT_EQ(s.id, kID);
  // Compared as text, not as parsed JSON, so that a changed key order or an added space fails. The
  // online printer never had its state or airPrint set, so this also fixes their defaults:
  // "online" and false.
  EXPECT_EQ(s.body,
            R"({"submissionId":"abcdef01-2345-4678-9abc-def012345678","appVersion":"1.4.0","macosVersion":"macOS Debian 12",)"
            R"("note":"Labels come out blank","printers":[{"queue":"Zebra_ZD421","name":"Zebra ZD421","state":"offline",)"
            R"("airPrint":true,"paperCount":2},{"queue":"Brother","name":"Empty","state":"online","airPrint":false,"paperCount":0}],)"
            R"("entries":[{"at":"2025-03-07T14:05:09Z","printerName":"Zebra","paper":null,"outcome":"done","message":null,)"
            R"("jobId":"paj_000007"}]})");
}

TEST(SupportLogSubmissionTest, IdIsLowerCaseCanonicalAndRandomOnesDiffer) {
  EXPECT_EQ(kID.lowercasedString(), "abcdef01-2345-4678-9abc-def012345678");
  UUID a = UUID::random(), b = UUID::random();
  EXPECT_NE(a, b);
  std::string text = a.lowercasedString();
  ASSERT_EQ(text.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
  // version.
  EXPECT_EQ(text[14], '4');  // version 4
  // Index 19 opens the fourth group. Its top two bits are the variant, binary 10, which leaves 8,
  // 9, a or b as possible digits.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << text;
}

// Whitespace is trimmed at both ends, then the note is cut to 2000 units, and a note with nothing
// left is not sent at all.
TEST(SupportLogSubmissionTest, NoteIsTrimmedAndCut) {
  struct Case {
    const char* name;
    std::optional<std::string> note;
    std::optional<std::string> sent;  // nothing: no "note" key
  };
  // The emoji counts as more than one unit: after 1999 letters it would pass 2000, so it is
  // dropped whole instead of being split into invalid text. The blank cases include a no-break
  // space, a line separator, an ideographic space and a next-line character, so trimming must know
  // more than ASCII.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces and line breaks", "  \n\t \r\n ", std::nullopt},
      {"unicode spaces only", "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\xC2\x85", std::nullopt},
      {"trimmed ends, inner breaks kept", "\n  First line\n\nsecond  \t\n", "First line\n\nsecond"},
      {"2500 letters", repeated("n", 2500), repeated("n", 2000)},
      {"cut before an astral character", repeated("n", 1999) + "\xF0\x9F\x98\x80", repeated("n", 1999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON b = body(make(c.note));
    // The braces are left out on purpose of neither branch: each EXPECT is one statement, and at()
    // is reached just when a note is expected, since it needs the key to exist.
    if (c.sent)
      EXPECT_EQ(b.at("note"), *c.sent);
    else
      EXPECT_FALSE(b.contains("note"));
  }
}

TEST(SupportLogSubmissionTest, VersionsAreCleanedToOneLine) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the break, the 2 of "2.0" or the b of "beta" would join the escape. Unlike a note, a
  // version that cleans to nothing is still sent, as an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.4.0\n", "1.4.0"},
      {"1.4\t0", "1.4 0"},
      {"1.4\r\n0", "1.4  0"},  // each on its own: runs are not merged
      {" \xC2\xA0" "2.0 (build 7)\xE2\x80\xA8", "2.0 (build 7)"},
      {"2.0\xE2\x80\x8D" "beta", "2.0 beta"},  // a format character (zero width joiner)
      {"\t\n", ""},
      {repeated("v", 80), repeated("v", 64)},
      {repeated("v", 63) + "\xF0\x9F\x98\x80", repeated("v", 63)},
  };
  // Each input runs through the helper directly and then through both version fields, so a field
  // that skips the cleaning is caught even when the helper is right.
  for (const auto& [given, sent] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(oneLineVersion(given), sent);
    JSON b = body(make(std::nullopt, given, given));
    EXPECT_EQ(b.at("appVersion"), sent);
    EXPECT_EQ(b.at("macosVersion"), sent);
  }
}

// The log is taken as newest first: the cap keeps the front of the list, so of 5003 rows the ids
// 5000 to 5002 are the ones that go.
TEST(SupportLogSubmissionTest, AtMost5000NewestRows) {
  JSON b = body(make(std::nullopt, "1", "2", {}, rows(5003)));
  ASSERT_EQ(b.at("entries").size(), 5000u);
  EXPECT_EQ(b["entries"][0]["jobId"], "paj_000000");
  EXPECT_EQ(b["entries"][4999]["jobId"], "paj_004999");
}

// The body grows one byte per letter of a printer name: pads a body to an exact size.
class SizeLimit : public testing::Test {
 protected:
  static constexpr std::size_t kLimit = SupportLogSubmission::kMaxBodyBytes;

  // The printer name serves as filler because it is not shortened, while a note stops at 2000 and
  // a version at 64. The letter x needs no JSON escape, so one letter adds exactly one byte.
  static SupportLogSubmission padded(std::size_t padding, int rowCount) {
    return make(std::nullopt, "1", "2", {printer(std::string(padding, 'x'))}, rows(rowCount));
  }
  // Body size with `rowCount` rows and no padding.
  static std::size_t bare(int rowCount) { return padded(0, rowCount).body.size(); }
  static std::size_t entries(const SupportLogSubmission& s) { return body(s).at("entries").size(); }
};

TEST_F(SizeLimit, ExactlyTheLimitIsSentUnchangedOneMoreDropsRows) {
  // bare(20) is the size with an empty name, so the difference is the number of letters that
  // brings the body exactly to the limit.
  std::size_t padding = kLimit - bare(20);
  auto atLimit = padded(padding, 20);
  EXPECT_EQ(atLimit.body.size(), kLimit);
  EXPECT_EQ(entries(atLimit), 20u);

  // One byte too many costs whole rows: a tenth of 20 is 2, which leaves 18.
  auto over = padded(padding + 1, 20);
  EXPECT_EQ(entries(over), 18u);  // one pass drops a tenth
  EXPECT_LE(over.body.size(), kLimit);
}

TEST_F(SizeLimit, EachPassDropsATenthOfTheOldestRows) {
  // The difference between two rows and one includes the separating comma, which a single row
  // lacks. A body with n rows therefore measures bare(1) + (n - 1) * perRow.
  const std::size_t perRow = bare(2) - bare(1);
  // 4050 rows fit exactly: 5000 → 4500 → 4050 takes two passes.
  std::size_t padding = kLimit - bare(1) - 4049 * perRow;
  // At 5000 and 4500 rows the body is too large, and at 4050 it meets the limit to the byte.
  // Dropping in steps of another size, or one pass too many, would miss the exact size checked
  // next.
  auto s = padded(padding, 5000);
  EXPECT_EQ(s.body.size(), kLimit);
  JSON b = body(s);
  ASSERT_EQ(b.at("entries").size(), 4050u);
  EXPECT_EQ(b["entries"][0]["jobId"], "paj_000000");
  EXPECT_EQ(b["entries"][4049]["jobId"], "paj_004049");

  // With 9 rows or fewer each pass drops one: 9 → 8 → 7 → 6.
  padding = kLimit - bare(1) - 5 * perRow;
  // A tenth of 9 rounds down to 0, so at least one row must go per pass or the loop would never
  // end. The padding leaves room for one row plus five more, which is 6.
  EXPECT_EQ(entries(padded(padding, 9)), 6u);
}

// The name alone exceeds the limit here, so dropping rows can't help. The loop has to stop at zero
// rows and keep the printers, and the caller gets an oversized body instead of an error.
TEST_F(SizeLimit, BodyOverTheLimitWithNoRowsLeftIsStillBuilt) {
  auto s = padded(kLimit + 100, 3);
  EXPECT_GT(s.body.size(), kLimit);
  EXPECT_EQ(entries(s), 0u);
  EXPECT_EQ(body(s).at("printers").size(), 1u);
}

// Equal bytes matter when a submission is sent again. A new id alone is enough to make two
// submissions differ.
TEST(SupportLogSubmissionTest, SameInputsGiveTheSameBytes) {
  auto a = make("note", "1", "2", {printer("P", 3)}, rows(4));
  auto b = make("note", "1", "2", {printer("P", 3)}, rows(4));
  EXPECT_EQ(a, b);
  auto c = SupportLogSubmission(UUID::random(), "1", "2", "note", {printer("P", 3)}, rows(4));
  EXPECT_NE(a, c);
}

// --- Outcomes ---

std::exception_ptr error(auto e) { return std::make_exception_ptr(std::move(e)); }

// Two rules run through the table: a message from the server replaces the built-in text, and an
// empty message counts as none. The flag in each failed outcome says whether trying again is
// offered.
TEST(SupportLogOutcomeTest, FromErrorTable) {
  const std::string osprel = "Osprel is not active for this store, so the log can’t be sent from this computer.";
  const std::string reach = "Can’t reach Orvane. Check this computer’s internet connection and try again.";
  const std::string again = "The log couldn’t be sent. Try again.";
  const std::string tooLarge = "The print log could not be sent.";
  using O = SupportLogOutcome;
  struct Case {
    const char* name;
    std::exception_ptr error;
    O outcome;
  };
  // The "from the wire" rows build the error from a status, a body and a Retry-After text, so "30"
  // has to arrive as the number 30. The last rows cover exceptions of foreign types, even an int,
  // which must end in the general retryable text and not escape.
  const std::vector<Case> cases = {
      {"rate limited", error(ServerError::rateLimited(120)), O::rateLimited(120)},
      {"rate limited without delay", error(ServerError::rateLimited(std::nullopt)), O::rateLimited(std::nullopt)},
      {"rate limited from the wire", error(ServerError(429, R"({"ok":false,"error":"support_log_rate_limited"})", "30")),
       O::rateLimited(30)},
      {"print agent not available", error(ServerError::printAgentNotAvailable("Store closed")), O::failed(osprel, false)},
      {"device removed", error(ServerError::deviceRemoved("Removed by the owner")), O::failed("Removed by the owner", false)},
      {"device removed, empty", error(ServerError::deviceRemoved("")), O::failed("This computer is no longer paired.", false)},
      {"osprel inactive", error(ServerError::osprelInactive()), O::failed(osprel, false)},
      {"update required", error(ServerError::updateRequired()),
       O::failed("Install the latest Orvane Print Agent, then send the log again.", false)},
      {"unexpected response", error(ServerError::unexpectedResponse()), O::failed(reach, true)},
      {"unreachable", error(ServerError::unreachable()), O::failed(reach, true)},
      {"too large from the wire", error(ServerError(413, R"({"ok":false,"error":"support_log_too_large"})", std::nullopt)),
       O::failed(tooLarge, false)},
      {"too large with message", error(ServerError::other(413, "support_log_too_large", "Log is 3 MB")),
       O::failed("Log is 3 MB", false)},
      {"too large with empty message", error(ServerError::other(413, "support_log_too_large", "")), O::failed(tooLarge, false)},
      {"invalid body", error(ServerError::other(400, "invalid_body", std::nullopt)), O::failed(tooLarge, false)},
      {"other with message", error(ServerError::other(500, "boom", "Server is down")), O::failed("Server is down", true)},
      {"other without code", error(ServerError::other(502, std::nullopt, "Bad gateway")), O::failed("Bad gateway", true)},
      {"other without message", error(ServerError::other(500, "boom", std::nullopt)), O::failed(again, true)},
      {"other with empty message", error(ServerError::other(500, std::nullopt, "")), O::failed(again, true)},
      {"poll replaced", error(ServerError::pollReplaced()), O::failed(again, true)},
      {"job unavailable", error(ServerError::jobUnavailable(ServerError::Code::jobNotFound)), O::failed(again, true)},
      {"not paired", error(Agent::KeyError::notPaired()),
       O::failed("Pair this computer with Labelcrest first, so support knows which store it is.", false)},
      {"pairing changed", error(Agent::KeyError::pairingChanged()),
       O::failed("Pair this computer with Labelcrest first, so support knows which store it is.", false)},
      {"cancelled", error(Cancelled()), O::failed(again, true)},
      {"any other error", error(std::runtime_error("disk full")), O::failed(again, true)},
      {"a thrown int", error(42), O::failed(again, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fromError takes an exception_ptr, so one call can handle errors that share no base class.
    EXPECT_EQ(O::fromError(c.error), c.outcome);
  }
}

TEST(SupportLogOutcomeTest, TitlesDetailsAndRetry) {
  using O = SupportLogOutcome;
  struct Case {
    O outcome;
    std::string title, detail;
    bool canRetry;
  };
  // The detail joins the message and the reference with a space. With an empty message the
  // reference stands alone, without a leading space. A rate limit is never offered for retry, with
  // or without a known delay.
  const std::vector<Case> cases = {
      {O::sent("SL-42"), "Your log was sent to Orvane support", "Reference: SL-42. Quote it when you contact support.", false},
      {O::partlySent("SL-7", "Attachments failed.", true), "Support got your report, but not the log yet",
       "Attachments failed. Reference: SL-7.", true},
      {O::partlySent("SL-7", "", false), "Support got your report, but not the log yet", "Reference: SL-7.", false},
      {O::rateLimited(120), "Too many logs sent from this computer", "Please try again " + later(120) + ".", false},
      {O::rateLimited(std::nullopt), "Too many logs sent from this computer", "Please try again later.", false},
      {O::failed("Nope", true), "The log wasn’t sent", "Nope", true},
      {O::failed("Nope", false), "The log wasn’t sent", "Nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(c.outcome.title(), c.title);
    EXPECT_EQ(c.outcome.detail(), c.detail);
    EXPECT_EQ(c.outcome.canRetry(), c.canRetry);
  }
  // The table builds its expected text with later(), so the wording itself is fixed here: 120
  // seconds is 2 minutes.
  EXPECT_EQ(later(120), "in 2 minutes");
}

TEST(SupportLogOutcomeTest, Equality) {
  using O = SupportLogOutcome;
  // The same word in two Unicode forms: one has a single é, the other an e followed by a combining
  // accent. Their bytes differ, yet the outcomes must be equal, so a plain byte comparison is not
  // enough.
  EXPECT_EQ(O::sent("caf\xC3\xA9"), O::sent("cafe\xCC\x81"));
  EXPECT_NE(O::sent("a"), O::partlySent("a", "", false));
  EXPECT_NE(O::partlySent("a", "", false), O::partlySent("a", "", true));
  // An unknown delay is not a delay of zero.
  EXPECT_NE(O::rateLimited(std::nullopt), O::rateLimited(0));
  EXPECT_EQ(O::rateLimited(5), O::rateLimited(5));
  EXPECT_NE(O::failed("m", true), O::failed("m", false));
}

// --- Dialogs ---

TEST(SupportPromptTest, ConsentAlert) {
  auto alert = SupportPrompt::consentAlert();
  EXPECT_EQ(alert.messageText, "Send your print log to Orvane support?");
  EXPECT_EQ(alert.informativeText,
            "Support gets the last 30 days of print jobs on this computer (time, printer, paper, result), the app and system "
            "versions, and your printer list. Labels themselves are never sent.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Send", "Cancel"}));
  EXPECT_EQ(alert.fieldPlaceholder, "What went wrong? (optional)");
  EXPECT_EQ(alert.fieldWidth, 300);
  EXPECT_EQ(alert.fieldHeight, 60);
  // The first argument is the index into the alert's buttons, so 0 is Send. The text comes back
  // untouched, as trimming belongs to the submission.
  EXPECT_EQ(SupportPrompt::note(0, "  typed as is \n"), "  typed as is \n");
  EXPECT_EQ(SupportPrompt::note(0, ""), "");
  // Cancelling gives no value, while sending an empty field gives an empty string. Callers must
  // keep the two apart, or an empty note would look like a cancel.
  EXPECT_EQ(SupportPrompt::note(1, "typed, then cancelled"), std::nullopt);
}

TEST(SupportPromptTest, OutcomeAlertButtonsAndAnswers) {
  using O = SupportLogOutcome;
  auto retry = SupportPrompt::outcomeAlert(O::failed("Server is down", true));
  EXPECT_EQ(retry.messageText, "The log wasn’t sent");
  EXPECT_EQ(retry.informativeText, "Server is down");
  EXPECT_TRUE(retry.warning);
  EXPECT_EQ(retry.buttons, (std::vector<std::string>{"Try Again", "Later"}));
  // The answer depends on the outcome as well as on the button, as index 0 is "Try Again" here but
  // "OK" in the loop below.
  EXPECT_TRUE(SupportPrompt::triedAgain(O::failed("x", true), 0));
  EXPECT_FALSE(SupportPrompt::triedAgain(O::failed("x", true), 1));

  auto finish = SupportPrompt::outcomeAlert(O::partlySent("R", "", true));
  EXPECT_FALSE(finish.warning);
  EXPECT_EQ(finish.buttons, (std::vector<std::string>{"Try Again", "Later"}));

  // None of these four can be retried, so each gets a single button, and pressing it must not
  // count as trying again. The warning style is kept for Failed: as() gives a null pointer for the
  // other kinds.
  for (const O& one : {O::sent("R"), O::rateLimited(60), O::failed("x", false), O::partlySent("R", "m", false)}) {
    auto alert = SupportPrompt::outcomeAlert(one);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(alert.warning, one.as<O::Failed>() != nullptr);
    EXPECT_FALSE(SupportPrompt::triedAgain(one, 0));
  }
  EXPECT_EQ(SupportPrompt::outcomeAlert(O::sent("SL-1")).informativeText,
            "Reference: SL-1. Quote it when you contact support.");
}

// --- Operating-system version ---

TEST(OperatingSystemVersionTest, PrettyNameOfOsReleaseElseUname) {
  test::TemporaryFolder temporary;
  const fs::path& dir = temporary.path();
  // The stream is a temporary that is closed at the end of its statement, so the text is on disk
  // before the path is returned.
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  // NAME stands before PRETTY_NAME, so a search that matches the end of a key would pick the wrong
  // line.
  auto quoted = write("quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  auto single = write("single", "PRETTY_NAME='Fedora Linux 40 (Workstation \"Edition\")'\n");
  // In the file the value reads "Say \"hi\" \$HOME". The backslashes are removed, and $HOME stays
  // as text without being expanded.
  auto escaped = write("escaped", "PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n");
  auto bare = write("bare", "PRETTY_NAME=Arch\n");
  auto none = write("none", "NAME=Thing\n");
  auto empty = write("empty", "PRETTY_NAME=\"\"\n");

  EXPECT_EQ(operatingSystemVersionString({quoted}), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(operatingSystemVersionString({single}), "Fedora Linux 40 (Workstation \"Edition\")");
  EXPECT_EQ(operatingSystemVersionString({escaped}), "Say \"hi\" $HOME");
  EXPECT_EQ(operatingSystemVersionString({bare}), "Arch");
  // Files are tried in order: one that is missing or lacks the key is passed over, and the next is
  // read.
  EXPECT_EQ(operatingSystemVersionString({dir / "missing", none, quoted}), "Debian GNU/Linux 12 (bookworm)");

  // The fallback text differs per machine, so the expected value is put together from the same
  // system call.
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  const std::string fromUname = std::string(names.sysname) + " " + names.release;
  EXPECT_EQ(operatingSystemVersionString({dir / "missing"}), fromUname);
  // An empty PRETTY_NAME counts as no name, so both files are passed over.
  EXPECT_EQ(operatingSystemVersionString({none, empty}), fromUname);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane
