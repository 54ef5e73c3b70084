// The queue listing and the PPD reader against the shared cupsd and its real queues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/Printing/PrintOptions.hpp"
#include "Support/CUPSRig.hpp"

namespace orvane {
namespace {

using Media = CUPSQueue::Media;
using Size = CUPSQueue::Size;
using test::BackendQueue;
using test::cupsFixture;

// A failed listing is recorded here but cannot stop the caller: gtest's ASSERT macros need a
// function returning void. The caller gets nothing, as it does for an absent queue, and its own
// ASSERT_TRUE ends the test.
std::optional<CUPSQueue> listed(const std::string& name) {
  auto queues = CUPSPrinters::installedQueues();
  EXPECT_TRUE(queues.has_value());
  if (queues)
    for (auto& q : *queues)
      if (q.name == name) return q;
  return std::nullopt;
}

// What the print system's look-up gives of a listed queue: only what planning a job reads.
CUPSQueue forPrinting(CUPSQueue q) {
  // Fields not copied below, such as makeAndModel and isAirPrint, keep their defaults, so an
  // equality check against this value also expects the look-up to leave them unfilled.
  CUPSQueue planned;
  planned.name = q.name;
  planned.media = q.media;
  // The look-up gives papers without their display names; with them kept here, a queue with named
  // papers would not compare equal.
  for (Media& m : planned.media) m.displayName.reset();
  planned.customSizes = q.customSizes;
  return planned;
}

class QueueListing : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so without a working rig no test goes
  // on to create queues. The problem's text appears in the failure message.
  void SetUp() override { ASSERT_EQ(test::cupsRigProblem(), ""); }
};

TEST_F(QueueListing, LabelSizesCustomRangeAndPaperNames) {
  BackendQueue queue("labels");
  auto q = listed(queue.name());
  ASSERT_TRUE(q);
  // Sizes are in hundredths of a millimetre: 4 in is 101.6 mm, so 10160, and 2.25 in is 57.15 mm,
  // so 5715. The comparison is of whole vectors, so the order of the papers counts too.
  EXPECT_EQ(q->media, (std::vector<Media>{
                          {"na_index-4x6_4x6in", Size{10160, 15240}, "4 x 6 in label"},
                          {"custom_2x1in_2x1in", Size{5080, 2540}, "2 x 1 in label"},
                          {"custom_2.25x1.25in_2.25x1.25in", Size{5715, 3175}, "57 x 32 mm label"},
                      }));
  // Each pair is a minimum and a maximum in the same unit: 12.7 to 203.2 mm one way and 12.7 to
  // 508 mm the other.
  EXPECT_EQ(q->customSizes, (CUPSQueue::SizeRange{{1270, 20320}, {1270, 50800}}));
  EXPECT_FALSE(q->isAirPrint);
  EXPECT_EQ(q->makeAndModel, "Orvane Test Label Printer");
  EXPECT_EQ(CUPSPrintSystem().queue(queue.name()), forPrinting(*q));
}

// The look-up before each job sees the queue as CUPS has it now: a queue whose driver changed
// since the last job plans with its new papers, and one removed since is absent, which the
// plan turns into its refusal before anything is submitted.
TEST_F(QueueListing, TheLookUpBeforeEachJobSeesAChangedOrRemovedQueue) {
  BackendQueue queue("changing");
  CUPSPrintSystem cups;
  // Page sizes are in whole millimetres here, not hundredths: this is the same 4 x 6 in label that
  // the listing gives as 10160 by 15240.
  const PageSize label{101.6, 152.4};
  auto before = cups.queue(queue.name());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->customSizes, (CUPSQueue::SizeRange{{1270, 20320}, {1270, 50800}}));
  EXPECT_TRUE(std::holds_alternative<JobOptions>(
      PrintOptions::plan(PaperChoice::templateSize(), label, before, "Front Desk")));

  std::string out;
  // Running lpadmin with -P on an existing name swaps the driver and keeps the queue. The same
  // CUPSPrintSystem object is then asked again, so a remembered first answer would fail the checks
  // below.
  ASSERT_EQ(test::shell("lpadmin -p " + queue.name() + " -P " + cupsFixture("fixed.ppd").string(), &out), 0) << out;
  auto changed = cups.queue(queue.name());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed, forPrinting(*listed(queue.name())));
  EXPECT_EQ(changed->customSizes, std::nullopt);
  // With the custom range gone, the label has to match a fixed paper, and none fits. Had the plan
  // been accepted, std::get would throw and fail the test.
  EXPECT_EQ(std::get<JobFailure>(PrintOptions::plan(PaperChoice::templateSize(), label, changed, "Front Desk")).message,
            "Front Desk can\u2019t print a 101.6 \u00D7 152.4 mm page. Choose a paper in Labelcrest.");

  ASSERT_EQ(test::shell("lpadmin -x " + queue.name(), &out), 0) << out;
  auto gone = cups.queue(queue.name());
  EXPECT_EQ(gone, std::nullopt);
  // The paper named here is one the queue used to offer; the missing queue still decides the
  // message.
  EXPECT_EQ(std::get<JobFailure>(PrintOptions::plan(PaperChoice::named("na_index-4x6_4x6in"), std::nullopt, gone,
                                                    "Front Desk")).message,
            "Front Desk is no longer set up on this computer.");
}

TEST_F(QueueListing, FixedSizesOnlyAndAirPrint) {
  BackendQueue queue("fixed", cupsFixture("fixed.ppd"));
  auto q = listed(queue.name());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->customSizes, std::nullopt);
  EXPECT_TRUE(q->isAirPrint);
  EXPECT_EQ(q->media.size(), 3u);
}

TEST_F(QueueListing, Latin1PaperNames) {
  BackendQueue queue("latin", cupsFixture("latin1.ppd"));
  auto q = listed(queue.name());
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->media.empty());
  // In Latin-1 the accented letter and the multiplication sign are one byte each, while the
  // expected text is UTF-8, so the name has to be converted on the way.
  EXPECT_EQ(q->media[0].displayName, "\u00C9tiquette 4 \u00D7 6 pouces");
}

TEST_F(QueueListing, QueueWithoutPPD) {
  BackendQueue queue("raw", std::nullopt);
  auto q = listed(queue.name());
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->isAirPrint);
  // Without a PPD there is nothing to take paper names from. The loop also passes when the queue
  // lists no papers at all.
  for (const Media& m : q->media) EXPECT_EQ(m.displayName, std::nullopt) << m.name;
}

TEST_F(QueueListing, NameMustMatchInLetterCaseToo) {
  BackendQueue queue("case");
  std::string upper = queue.name();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // CUPS itself ignores letter case in queue names, so the exact match has to come from the
  // look-up.
  EXPECT_EQ(CUPSPrintSystem().queue(upper), std::nullopt);
  EXPECT_TRUE(CUPSPrintSystem().queue(queue.name()));
}

// The real IPP path: an IPP Everywhere printer simulator added with "-m everywhere".
TEST_F(QueueListing, EverywhereQueueOnTheSimulator) {
  const char* uri = std::getenv("ORVANE_IPPEVE_URI");
  ASSERT_TRUE(uri) << "ORVANE_IPPEVE_URI is not set: run rig/test";
  // The process id keeps runs that share one cupsd from colliding on the name.
  std::string name = "orvane-test-everywhere-" + std::to_string(getpid());
  std::string out;
  ASSERT_EQ(test::shell("lpadmin -p " + name + " -E -v " + uri + " -m everywhere", &out), 0) << out;
  // The destructor also runs when an ASSERT returns early. Jobs are cancelled before the queue is
  // deleted.
  struct Remove {
    std::string name;
    ~Remove() { test::shell("cancel -a -x " + name + "; lpadmin -x " + name); }
  } remove{name};

  std::optional<CUPSQueue> q;
  // The predicate stores each listing in q, so the checks below look at the last one. A time-out
  // needs no check of its own, as they fail on a missing queue or empty papers.
  test::waitUntil([&] { return (q = listed(name)) && !q->media.empty(); }, std::chrono::seconds(5));
  ASSERT_TRUE(q);
  std::string ipp;
  // The attributes the printer reports are fetched only to explain a failure of the next
  // assertion.
  test::shell("ipptool -tv ipp://localhost/printers/" + name + " get-printer-attributes.test | grep media-supported", &ipp);
  ASSERT_FALSE(q->media.empty()) << ipp;
  bool found = false;
  for (const Media& m : q->media)
    if (m.name == "na_index-4x6_4x6in") {
      found = true;
      EXPECT_EQ(m.size, (Size{10160, 15240}));
    }
  EXPECT_TRUE(found);
  // The simulator gives fixed sizes only: integers in media-size-supported.
  EXPECT_EQ(q->customSizes, std::nullopt);

  // 288 by 432 points is 4 by 6 inches at 72 points per inch, the paper looked for above.
  auto pdf = test::makePDF(288, 432);
  CUPSPrintSystem cups;
  std::int32_t id = cups.submit(pdf.string(), name, "Everywhere [paj_everywhere]", {{"print-scaling", "none"}});
  // A job that cannot be looked up counts as not yet completed, so the wait goes on until the
  // minute is over.
  EXPECT_TRUE(test::waitUntil([&] {
    auto job = cups.job(id);
    return job && job->phase == QueuedJob::Phase::completed;
  }, std::chrono::seconds(60)));
  std::filesystem::remove_all(pdf.parent_path());
}

}  // namespace
}  // namespace orvane
