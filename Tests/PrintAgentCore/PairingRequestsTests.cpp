#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "PrintAgentCore/PairingRequests.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// urlFor spells the same scheme out again, so the two must be changed together.
constexpr const char* kScheme = "orvane-print-agent";
const std::string kA = "AAAAAAAAAA";
const std::string kB = "BBBBBBBBBB";

std::string urlFor(const std::string& code) { return "orvane-print-agent://pair?code=" + code; }

// One call on the gate and what it must answer. Instants are milliseconds on the monotonic clock.
struct Step {
  enum class Kind { receive, finishLaunching, menu, finished } kind;
  // Used by receive alone; the other kinds leave it empty.
  std::string url;
  // Read for receive and finished. The other two calls take no time, so their steps leave it at 0.
  long long atMs = 0;
  std::optional<std::string> link;  // receive, finishLaunching
  bool allowed = false;             // menu
};

Step link(const std::string& code, long long atMs, std::optional<std::string> expected) {
  return {Step::Kind::receive, urlFor(code), atMs, std::move(expected), false};
}
// For text that must be refused: no link is ever expected, whatever the phase.
Step url(std::string text, long long atMs) { return {Step::Kind::receive, std::move(text), atMs, std::nullopt, false}; }
Step launched(std::optional<std::string> expected) { return {Step::Kind::finishLaunching, "", 0, std::move(expected), false}; }
Step menu(bool allowed) { return {Step::Kind::menu, "", 0, std::nullopt, allowed}; }
// Closing gives no answer to compare. Its effect shows only in the steps that follow.
Step closed(long long atMs) { return {Step::Kind::finished, "", atMs, std::nullopt, false}; }

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for the parameter;
// otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

MonotonicClock::Instant instant(long long ms) { return MonotonicClock::Instant{} + std::chrono::milliseconds(ms); }

// The checks do not stop the loop, so after a wrong answer the later steps still run and may fail
// as a consequence. Look at the lowest step number first.
void play(PairingRequests& gate, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (s.kind) {
      case Step::Kind::receive: {
        auto got = gate.receive(s.url, instant(s.atMs));
        // Reduced to an optional code, so that a refusal compares equal to an expected nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(got->code()) : std::nullopt, s.link) << s.url;
        break;
      }
      case Step::Kind::finishLaunching: {
        auto got = gate.finishLaunching();
        EXPECT_EQ(got ? std::optional<std::string>(got->code()) : std::nullopt, s.link);
        break;
      }
      case Step::Kind::menu:
        EXPECT_EQ(gate.menu(), s.allowed);
        break;
      case Step::Kind::finished:
        gate.finished(instant(s.atMs));
        break;
    }
  }
}

class PairingGate : public testing::TestWithParam<Sequence> {};

TEST_P(PairingGate, AnswersEachCall) {
  // The times in the rows depend on these 5 s. A link dialog closed at 10'000 keeps its code quiet
  // up to 14'999, and at 15'000 the same code is accepted again.
  PairingRequests gate(kScheme, 5s);
  play(gate, GetParam().steps);
}

// Only one closed code is remembered. When B's dialog closes at 12'000, A is free at 13'000
// although its own period would have lasted until 15'000. Closing a menu pairing touches neither
// code nor time: with A closed at 10'000 and the menu at 11'000, A returns at 15'000 and not at
// 16'000. In the first row B is refused at 20 because A's dialog is still open, and accepted at 40
// because only A is quiet.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PairingGate,
    testing::Values(
        Sequence{"two links while launching: the first waits, the second is lost",
                 {link(kA, 0, std::nullopt), link(kB, 10, std::nullopt), launched(kA), launched(std::nullopt),
                  link(kB, 20, std::nullopt), closed(30), link(kB, 40, kB)}},
        Sequence{"no link while launching: idle, and a second end changes nothing",
                 {launched(std::nullopt), launched(std::nullopt), menu(true)}},
        Sequence{"the same code is quiet until exactly the end of the period",
                 {launched(std::nullopt), link(kA, 0, kA), closed(10'000), link(kA, 14'900, std::nullopt),
                  link(kA, 14'999, std::nullopt), link(kA, 15'000, kA)}},
        Sequence{"the period runs from the close, not from the link",
                 {launched(std::nullopt), link(kA, 0, kA), closed(100'000), link(kA, 104'000, std::nullopt)}},
        Sequence{"another code is accepted at once",
                 {launched(std::nullopt), link(kA, 0, kA), closed(10'000), link(kB, 11'000, kB)}},
        Sequence{"a link held through launching gets its quiet period too",
                 {link(kA, 0, std::nullopt), launched(kA), closed(3'000), link(kA, 7'900, std::nullopt),
                  link(kA, 8'000, kA)}},
        Sequence{"a menu pairing leaves the last link's quiet period in force",
                 {launched(std::nullopt), link(kA, 0, kA), closed(10'000), menu(true), closed(11'000),
                  link(kA, 12'000, std::nullopt), link(kA, 15'000, kA)}},
        Sequence{"a later link dialog replaces the last closed code",
                 {launched(std::nullopt), link(kA, 0, kA), closed(10'000), link(kB, 11'000, kB), closed(12'000),
                  link(kA, 13'000, kA), link(kB, 13'000, std::nullopt)}},
        Sequence{"menu twice without a close: the second is refused",
                 {launched(std::nullopt), menu(true), menu(false), closed(1'000), menu(true)}},
        Sequence{"links while a dialog is open are dropped",
                 {launched(std::nullopt), menu(true), link(kA, 0, std::nullopt), closed(1'000), link(kA, 2'000, kA),
                  link(kB, 2'500, std::nullopt), menu(false)}},
        Sequence{"a menu request while launching is refused and not remembered",
                 {menu(false), launched(std::nullopt), menu(true)}},
        Sequence{"finished while idle or launching changes nothing",
                 {closed(0), link(kA, 1'000, std::nullopt), closed(2'000), launched(kA), closed(3'000), closed(4'000),
                  link(kB, 4'500, kB)}},
        Sequence{"finished while idle sets no quiet period",
                 {launched(std::nullopt), closed(5'000), link(kA, 6'000, kA)}},
        Sequence{"URLs that are no link change nothing in any phase",
                 {url("orvane-print-agent://pair?code=abc", 0), url("https://pair?code=AAAAAAAAAA", 0), launched(std::nullopt),
                  url("orvane-print-agent://pair/?code=AAAAAAAAAA", 0), menu(true), url("nonsense", 0), closed(1'000),
                  link(kA, 1'500, kA)}}));

TEST(PairingGateWithoutScheme, RefusesEveryURLInEveryPhase) {
  PairingRequests gate(std::nullopt, 5s);
  EXPECT_FALSE(gate.receive(urlFor(kA), instant(0)));
  EXPECT_FALSE(gate.finishLaunching());  // nothing was held
  EXPECT_FALSE(gate.receive(urlFor(kA), instant(1)));
  // Pairing from the menu does not depend on a scheme and still works.
  EXPECT_TRUE(gate.menu());
  EXPECT_FALSE(gate.receive(urlFor(kA), instant(2)));
  gate.finished(instant(3));
  // Far beyond 5 s after the close, so a quiet period cannot be what refuses this link.
  EXPECT_FALSE(gate.receive(urlFor(kA), instant(100'000)));
  EXPECT_TRUE(gate.menu());  // still idle before: the refusals changed nothing
}

// The end of the period is exclusive. With a length of zero the same code is accepted at the very
// instant its dialog closed.
TEST(PairingGateQuietPeriod, IsTheOneGiven) {
  PairingRequests gate(kScheme, 0s);
  // Needed to leave the launching phase, where receive would hold the link and answer nothing.
  gate.finishLaunching();
  ASSERT_TRUE(gate.receive(urlFor(kA), instant(0)));
  gate.finished(instant(1'000));
  EXPECT_TRUE(gate.receive(urlFor(kA), instant(1'000)));
}

}  // namespace
}  // namespace orvane
