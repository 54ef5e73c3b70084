/*
 * Checks how PrintOptions::plan turns a paper choice, a page size and a print queue into either
 * job options for CUPS or a failure with a message for the user. A table holds the cases, and one
 * loop compares first the kind of result and then its content. The queues built here set the media
 * and bounds that the table's papers and sizes are held against. A last test checks the
 * actual-size options and the custom media names on their own.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/Printing/PrintOptions.hpp"

namespace orvane {
namespace {

const JobOptions kActualSize{{"print-scaling", "none"}, {"scaling", "100"}, {"fit-to-page", "false"}};

// Successful plans with a medium are expected to hold the actual-size options plus this one key,
// and nothing else.
JobOptions withMedia(const std::string& media) {
  JobOptions options = kActualSize;
  options["media"] = media;
  return options;
}

// Sizes are in hundredths of a millimetre: 4 in is 101.6 mm, so 10160. The third medium has no
// size and spells its é as one code point, which the canonical equivalence case relies on.
CUPSQueue labelQueue() {
  CUPSQueue q;
  q.name = "Label_Printer";
  q.media = {{"na_index-4x6_4x6in", CUPSQueue::Size{10160, 15240}, "4 x 6"},
             {"oe_2x1-label_2x1in", CUPSQueue::Size{5080, 2540}, std::nullopt},
             {"om_caf\xC3\xA9_50x30mm", std::nullopt, std::nullopt}};
  // Custom pages may be 25.4 to 108 mm wide and 25.4 to 300 mm high. The bounds cases in the table
  // sit on these values or one hundredth outside them.
  q.customSizes = CUPSQueue::SizeRange{{2540, 10800}, {2540, 30000}};
  return q;
}

CUPSQueue bareQueue() {
  CUPSQueue q;
  q.name = "Bare";
  return q;
}

// Only the width bounds change; the height keeps those of labelQueue. Equal bounds leave a single
// width, which shows exactly how a size was rounded.
CUPSQueue queueWithRange(long widthLower, long widthUpper) {
  CUPSQueue q = labelQueue();
  q.customSizes->width = {widthLower, widthUpper};
  return q;
}

struct PlanCase {
  const char* label;
  PaperChoice paper;
  std::optional<PageSize> pageSize;
  // No value stands for a queue that is gone from the computer, unlike bareQueue, which exists but
  // lists no media and no custom sizes.
  std::optional<CUPSQueue> queue;
  // The alternatives must stand in the same order as in the result of plan, because the test
  // compares their indexes.
  std::variant<JobOptions, JobFailure> expected;
};

// The name shown to the user, deliberately different from the queue's own "Label_Printer", so the
// messages show which of the two they use.
const std::string kPrinter = "Warehouse Zebra";
const JobFailure kGone("Warehouse Zebra is no longer set up on this computer.");
const JobFailure kUnreadable("The label\u2019s page size could not be read.");

JobFailure unavailable(const std::string& paper) {
  return JobFailure("The paper \u201C" + paper +
                    "\u201D is no longer available on Warehouse Zebra. Choose the paper again in Labelcrest.");
}

// The numbers are given as text because their formatting is checked too: 123.456789 must appear as
// 123.457.
JobFailure cannotPrint(const std::string& width, const std::string& height) {
  return JobFailure("Warehouse Zebra can\u2019t print a " + width + " \u00D7 " + height +
                    " mm page. Choose a paper in Labelcrest.");
}

std::vector<PlanCase> planCases() {
  const auto named = PaperChoice::named;
  const PaperChoice templ = PaperChoice::templateSize();
  const PaperChoice printerDefault = PaperChoice::printerDefault();
  // A missing queue is reported before a missing page size. 101.625 mm is 10162.5 hundredths and
  // becomes 10163, so a queue that takes only 10163 accepts it and one that takes only 10162
  // refuses it; the message then shows the size before rounding. A width of 3e7 mm is 3e9
  // hundredths, more than a 32-bit int holds, and is refused although the queue's upper bound of
  // 2^40 would admit it.
  return {
      {"absent queue, template size without a page size", templ, std::nullopt, std::nullopt, kGone},
      {"absent queue, named paper", named("na_index-4x6_4x6in"), std::nullopt, std::nullopt, kGone},
      {"absent queue, printer default", printerDefault, PageSize{101.6, 152.4}, std::nullopt, kGone},

      {"printer default on a bare queue", printerDefault, std::nullopt, bareQueue(), kActualSize},
      {"printer default ignores the page size", printerDefault, PageSize{1, 1}, labelQueue(), kActualSize},

      {"named paper present", named("oe_2x1-label_2x1in"), std::nullopt, labelQueue(), withMedia("oe_2x1-label_2x1in")},
      {"named paper absent", named("iso_a4_210x297mm"), std::nullopt, labelQueue(), unavailable("iso_a4_210x297mm")},
      {"named paper in other letter case", named("NA_INDEX-4X6_4X6IN"), std::nullopt, labelQueue(),
       unavailable("NA_INDEX-4X6_4X6IN")},
      {"named paper on a bare queue", named("na_index-4x6_4x6in"), std::nullopt, bareQueue(),
       unavailable("na_index-4x6_4x6in")},
      // The server may send the name decomposed; CUPS gets its own spelling.
      {"named paper canonically equivalent", named("om_cafe\xCC\x81_50x30mm"), std::nullopt, labelQueue(),
       withMedia("om_caf\xC3\xA9_50x30mm")},

      {"template size without a page size", templ, std::nullopt, labelQueue(), kUnreadable},
      {"template size inside the range", templ, PageSize{101.6, 152.4}, labelQueue(),
       withMedia("custom_101.6x152.4mm_101.6x152.4mm")},
      {"template size on both lower bounds", templ, PageSize{25.4, 25.4}, labelQueue(),
       withMedia("custom_25.4x25.4mm_25.4x25.4mm")},
      {"template size on both upper bounds", templ, PageSize{108, 300}, labelQueue(),
       withMedia("custom_108x300mm_108x300mm")},
      {"width one hundredth below", templ, PageSize{25.39, 152.4}, labelQueue(), cannotPrint("25.39", "152.4")},
      {"width one hundredth above", templ, PageSize{108.01, 152.4}, labelQueue(), cannotPrint("108.01", "152.4")},
      {"height one hundredth below", templ, PageSize{101.6, 25.39}, labelQueue(), cannotPrint("101.6", "25.39")},
      {"height one hundredth above", templ, PageSize{101.6, 300.01}, labelQueue(), cannotPrint("101.6", "300.01")},
      {"queue without custom sizes", templ, PageSize{101.6, 152.4}, bareQueue(), cannotPrint("101.6", "152.4")},
      {"halfway hundredth rounds away from zero", templ, PageSize{101.625, 50}, queueWithRange(10163, 10163),
       withMedia("custom_101.63x50mm_101.63x50mm")},
      {"halfway hundredth does not round down", templ, PageSize{101.625, 50}, queueWithRange(10162, 10162),
       cannotPrint("101.625", "50")},
      {"six significant digits", templ, PageSize{123.456789, 1000}, labelQueue(), cannotPrint("123.457", "1000")},
      {"corrupt huge page", templ, PageSize{1e300, 3.5e20}, labelQueue(), cannotPrint("1e+300", "3.5e+20")},
      {"range wider than CUPS can hold", templ, PageSize{3e7, 100}, queueWithRange(0, 1L << 40),
       cannotPrint("3e+07", "100")},
  };
}

TEST(PrintOptionsPlan, Table) {
  for (const PlanCase& c : planCases()) {
    SCOPED_TRACE(c.label);
    auto result = PrintOptions::plan(c.paper, c.pageSize, c.queue, kPrinter);
    // std::get below would throw if the kinds differed, so the test stops at the first such row.
    ASSERT_EQ(result.index(), c.expected.index());
    if (const auto* options = std::get_if<JobOptions>(&result))
      EXPECT_EQ(*options, std::get<JobOptions>(c.expected));
    else
      EXPECT_EQ(std::get<JobFailure>(result).message, std::get<JobFailure>(c.expected).message);
  }
}

TEST(PrintOptionsPlan, ActualSizeAndCustomNames) {
  EXPECT_EQ(PrintOptions::actualSize(), kActualSize);
  // 10160 hundredths become 101.6 and 5000 become 50, without trailing zeros. The size stands
  // twice, as the medium's name and as the dimensions at the end.
  EXPECT_EQ(PrintOptions::customMediaName(10160, 15240), "custom_101.6x152.4mm_101.6x152.4mm");
  EXPECT_EQ(PrintOptions::customMediaName(5000, 2540), "custom_50x25.4mm_50x25.4mm");
}

}  // namespace
}  // namespace orvane
