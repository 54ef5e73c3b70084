/*
 * Checks how job offers, paper choices and job results are read from JSON and written to it. A
 * poll answer is decoded leniently per element: a bad one is counted and its neighbours are kept,
 * while an answer without a jobs list fails as a whole. The id pattern is tested apart from
 * decoding, which does not apply it. The last group covers a second JSON form, keyed by the case's
 * name, which PaperChoice and JobResult write and read back themselves. Failures are expected as
 * DecodingError, in some cases with an exact text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PrintAgentCore/API/JobOffer.hpp"

namespace orvane {
namespace {

constexpr const char* kID = "paj_0f8fad5b-d9cb-469f-a165-70867728950e";

// The printer is fixed and must stay equal to the one spelled out in the readable ElementCase
// rows, or their comparison fails.
JobOffer offer(std::string id, PaperChoice paper) { return JobOffer{std::move(id), {"Zebra_ZD421", "Zebra at the desk"}, paper}; }

JobOffers read(const char* body) { return JobOffers::fromJSON(json::parse(body)); }

// Turns a decoding failure into its text so that it can be compared. Without a failure it returns
// the marker "(no error)"; an exception of another type passes through and fails the test.
std::string decodingError(const std::function<void()>& f) {
  try {
    f();
  } catch (const DecodingError& e) {
    return e.what();
  }
  return "(no error)";
}

// --- The poll's answer ---

struct ElementCase {
  // Becomes the last part of the test's name, so it must be unique and use only letters, digits
  // and underscores, as GoogleTest requires.
  const char* name;
  // Raw JSON, spliced in between two commas. It must be exactly one well-formed value, otherwise
  // the whole answer fails to parse instead of this one element.
  const char* element;
  std::optional<JobOffer> expected;  // nullopt: counted as unreadable
};

class PollElement : public testing::TestWithParam<ElementCase> {};

TEST_P(PollElement, ReadsOrCountsUnreadable) {
  const auto& c = GetParam();
  // The element sits between two valid offers so a bad one must not disturb its neighbours.
  std::string body = std::string(R"({"jobs":[{"id":"first","printer":{"queue":"Q","name":"N"},"paper":null},)") +
                     c.element + R"(,{"id":"last","printer":{"queue":"Q","name":"N"},"paper":null}],"cursor":7})";
  JobOffers answer = read(body.c_str());
  std::vector<std::string> ids;
  for (auto& o : answer.offers) ids.push_back(o.id);
  // A readable element must land at index 1, between its neighbours. The size is asserted first
  // because the index would otherwise run past the end.
  if (c.expected) {
    ASSERT_EQ(answer.offers.size(), 3u);
    EXPECT_EQ(answer.offers[1], *c.expected);
    EXPECT_EQ(answer.unreadable, 0);
  } else {
    // Comparing the ids shows that both neighbours survived in their order, which a count alone
    // would not.
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(answer.unreadable, 1);
  }
  EXPECT_FALSE(answer.isEmpty());
}

// The paper rows draw a fine line: null means the printer's default, but a missing key makes the
// element unreadable. A template's name is ignored, whereas a named paper must have one that is a
// string. Kinds are case-sensitive, so "Named" is refused. Unknown members such as "extra" do no
// harm.
INSTANTIATE_TEST_SUITE_P(
    Elements, PollElement,
    testing::Values(
        ElementCase{"NamedPaper",
                    R"({"id":"paj_0f8fad5b-d9cb-469f-a165-70867728950e","printer":{"queue":"Zebra_ZD421","name":"Zebra at the desk"},"paper":{"kind":"named","name":"4x6"},"extra":true})",
                    offer(kID, PaperChoice::named("4x6"))},
        ElementCase{"NullPaper", R"({"id":"x","printer":{"queue":"Zebra_ZD421","name":"Zebra at the desk"},"paper":null})",
                    offer("x", PaperChoice::printerDefault())},
        ElementCase{"TemplateWithName",
                    R"({"id":"x","printer":{"queue":"Zebra_ZD421","name":"Zebra at the desk"},"paper":{"kind":"template","name":"A6"}})",
                    offer("x", PaperChoice::templateSize())},
        // Decoding does not check the id pattern; the runner skips such ids.
        ElementCase{"IDNotMatchingPattern",
                    R"({"id":"not a job id","printer":{"queue":"Zebra_ZD421","name":"Zebra at the desk"},"paper":null})",
                    offer("not a job id", PaperChoice::printerDefault())},
        ElementCase{"MissingPrinter", R"({"id":"x","paper":null})", std::nullopt},
        ElementCase{"PrinterWithoutName", R"({"id":"x","printer":{"queue":"Q"},"paper":null})", std::nullopt},
        ElementCase{"NumericID", R"({"id":5,"printer":{"queue":"Q","name":"N"},"paper":null})", std::nullopt},
        ElementCase{"ANumber", "42", std::nullopt},
        ElementCase{"Null", "null", std::nullopt},
        ElementCase{"AList", R"([{"id":"x"}])", std::nullopt},
        ElementCase{"MissingPaperKey", R"({"id":"x","printer":{"queue":"Q","name":"N"}})", std::nullopt},
        ElementCase{"PaperAString", R"({"id":"x","printer":{"queue":"Q","name":"N"},"paper":"named"})", std::nullopt},
        ElementCase{"KindInUpperCase", R"({"id":"x","printer":{"queue":"Q","name":"N"},"paper":{"kind":"Named","name":"4x6"}})",
                    std::nullopt},
        ElementCase{"NamedWithoutName", R"({"id":"x","printer":{"queue":"Q","name":"N"},"paper":{"kind":"named"}})",
                    std::nullopt},
        ElementCase{"NamedWithNullName", R"({"id":"x","printer":{"queue":"Q","name":"N"},"paper":{"kind":"named","name":null}})",
                    std::nullopt},
        ElementCase{"PaperWithoutKind", R"({"id":"x","printer":{"queue":"Q","name":"N"},"paper":{}})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Of four elements, "b" lacks its printer and 3 is no object, which leaves two offers and a count
// of 2. Bad elements leave no gap: "c" moves up to index 1.
TEST(PollAnswer, CountsEveryBadElementAndKeepsOrder) {
  JobOffers answer = read(R"({"jobs":[
      {"id":"a","printer":{"queue":"Q","name":"N"},"paper":null},
      {"id":"b","paper":null},
      3,
      {"id":"c","printer":{"queue":"Q","name":"N"},"paper":{"kind":"template"}}]})");
  ASSERT_EQ(answer.offers.size(), 2u);
  EXPECT_EQ(answer.offers[0].id, "a");
  EXPECT_EQ(answer.offers[1].id, "c");
  EXPECT_EQ(answer.unreadable, 2);
  EXPECT_FALSE(answer.isEmpty());
}

TEST(PollAnswer, EmptyAndAllUnreadableLists) {
  JobOffers empty = read(R"({"jobs":[]})");
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.unreadable, 0);

  JobOffers bad = read(R"({"jobs":[1,"two",null]})");
  EXPECT_TRUE(bad.offers.empty());
  EXPECT_EQ(bad.unreadable, 3);
  // isEmpty() takes the unreadable count into account, so a list of nothing but bad elements can
  // be told from a poll that brought no jobs.
  EXPECT_FALSE(bad.isEmpty());
}

// With no list there are no elements to count, so the error is thrown to the caller. The key is
// case-sensitive, and neither a bare list nor a list written as text is accepted.
TEST(PollAnswer, WithoutAJobsListTheWholeAnswerFails) {
  for (const char* body : {R"({})", R"({"jobs":null})", R"({"jobs":{}})", R"({"jobs":"[]"})", R"([])", R"({"Jobs":[]})"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(read(body), DecodingError);
  }
}

// Decoding a single offer throws, while the list decoder turns the same failure into a count. The
// percent sign in the kind must come through literally, as it would not if the text were used as a
// format string.
TEST(PollAnswer, UnknownPaperKindIsDescribedWithTheKindAsReceived) {
  EXPECT_EQ(decodingError([] {
              JobOffer::fromJSON(json::parse(R"({"id":"x","printer":{"queue":"Q","name":"N"},"paper":{"kind":"Roll 5%"}})"));
            }),
            "Unknown paper kind Roll 5%");
}

// --- The id pattern ---

TEST(JobIDPattern, WholeTextMatch) {
  struct Case {
    std::string id;
    bool matches;
  };
  // 36 characters, the exact length the pattern wants after "paj_". Dropping the first leaves 35,
  // and adding "g" to that restores the length but not the hex alphabet, so each rule is tested
  // alone.
  const std::string tail = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Case cases[] = {
      {"paj_" + tail, true},
      {"paj_0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"paj_------------------------------------", true},  // hyphens in any arrangement
      {"PAJ_" + tail, false},
      {"Paj_" + tail, false},
      {"paj_" + tail.substr(1), false},  // 35
      {"paj_" + tail + "a", false},      // 37
      {"paj_" + tail + "\n", false},
      {" paj_" + tail, false},
      {"xpaj_" + tail, false},
      {"paj_" + tail.substr(1) + "g", false},
      {"paj_", false},
      {"", false},
  };
  // The prefix must be lower case, while hex digits may be either. The trailing newline row
  // matters because some regex engines let an end anchor match just before a final newline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(JobOffer::matchesIDPattern(c.id), c.matches);
  }
}

// Eight threads call the matcher side by side, so any state it shares between calls must stand
// concurrent use.
TEST(JobIDPattern, ConcurrentFirstUses) {
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (JobOffer::matchesIDPattern(kID)) ++matched;
    });
  // All threads are joined before the count is read and before the locals they hold by reference
  // go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched, 8);
}

// --- The enumeration JSON form ---

TEST(EnumerationForm, EveryValueRoundTripsThroughText) {
  // Going through dump() and parse() also tests the encoding of the non-ASCII names, which
  // comparing JSON values in memory would skip. The empty name must come back as a named paper,
  // not as the default.
  for (const PaperChoice& p : {PaperChoice::named("4×6 in · Label"), PaperChoice::named(""), PaperChoice::templateSize(),
                               PaperChoice::printerDefault()}) {
    std::string text = p.toJSON().dump();
    EXPECT_EQ(PaperChoice::fromJSON(json::parse(text)), p) << text;
  }
  for (const JobResult& r : {JobResult::done(), JobResult::failed("The printer “Zebra” is out of paper…")}) {
    std::string text = r.toJSON().dump();
    EXPECT_EQ(JobResult::fromJSON(json::parse(text)), r) << text;
  }
}

// The single key names the case, with its value under "_0"; a case without a value holds an empty
// object. Text already written in this form can only be read back while these shapes stay the
// same.
TEST(EnumerationForm, WrittenShapes) {
  EXPECT_EQ(PaperChoice::named("A6").toJSON(), json::parse(R"({"named":{"_0":"A6"}})"));
  EXPECT_EQ(PaperChoice::templateSize().toJSON(), json::parse(R"({"templateSize":{}})"));
  EXPECT_EQ(PaperChoice::printerDefault().toJSON(), json::parse(R"({"printerDefault":{}})"));
  EXPECT_EQ(JobResult::done().toJSON(), json::parse(R"({"done":{}})"));
  EXPECT_EQ(JobResult::failed("m").toJSON(), json::parse(R"({"failed":{"_0":"m"}})"));
}

// Only known case names count as keys, so "other" beside "named" is ignored, as are additional
// members inside the case's object.
TEST(EnumerationForm, LenientReads) {
  EXPECT_EQ(PaperChoice::fromJSON(json::parse(R"({"named":{"_0":"A6","x":1},"other":5})")), PaperChoice::named("A6"));
  EXPECT_EQ(JobResult::fromJSON(json::parse(R"({"done":{"_0":"ignored","more":[]}})")), JobResult::done());
}

// Exactly one known key is required: {} and {"other":{}} have none and two known cases have two,
// all with the same text. The value must be an object even for cases that carry nothing, so null,
// [] and true fail.
TEST(EnumerationForm, FailedReads) {
  struct Case {
    const char* text;
    bool paper;  // PaperChoice, else JobResult
    const char* description;  // nullptr: any DecodingError
  };
  const Case cases[] = {
      {R"({})", true, kInvalidNumberOfKeys},
      {R"({"other":{}})", true, kInvalidNumberOfKeys},
      {R"({"named":{"_0":"A6"},"templateSize":{}})", true, kInvalidNumberOfKeys},
      {R"({"done":{},"failed":{"_0":"m"}})", false, kInvalidNumberOfKeys},
      {R"({"templateSize":null})", true, nullptr},
      {R"({"printerDefault":[]})", true, nullptr},
      {R"({"done":true})", false, nullptr},
      {R"({"named":{}})", true, nullptr},
      {R"({"named":{"_0":null}})", true, nullptr},
      {R"({"named":{"_0":4}})", true, nullptr},
      {R"({"failed":{}})", false, nullptr},
      {R"("done")", false, nullptr},
      {R"(null)", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JSON value = json::parse(c.text);
    std::string error = decodingError([&] {
      if (c.paper)
        PaperChoice::fromJSON(value);
      else
        JobResult::fromJSON(value);
    });
    // The only check for rows without a description; it proves that decoding threw at all.
    EXPECT_NE(error, "(no error)");
    if (c.description) EXPECT_EQ(error, c.description);
  }
}

TEST(PaperChoice, LogNameAndEquality) {
  EXPECT_EQ(PaperChoice::named("4x6").logName(), "4x6");
  EXPECT_EQ(PaperChoice::templateSize().logName(), "template size");
  EXPECT_EQ(PaperChoice::printerDefault().logName(), std::nullopt);
  // Canonically equivalent names are equal: é precomposed and decomposed.
  EXPECT_EQ(PaperChoice::named("Etiquette \xC3\xA9"), PaperChoice::named("Etiquette e\xCC\x81"));
  // Canonical equivalence does not extend to case: names that differ only in capitals stay
  // different papers.
  EXPECT_NE(PaperChoice::named("a"), PaperChoice::named("A"));
  EXPECT_NE(PaperChoice::templateSize(), PaperChoice::printerDefault());
  // An empty failure message must not make a failure equal to success.
  EXPECT_NE(JobResult::done(), JobResult::failed(""));
  EXPECT_NE(JobResult::failed("a"), JobResult::failed("b"));
}

}  // namespace
}  // namespace orvane
