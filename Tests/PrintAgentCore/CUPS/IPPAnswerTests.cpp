// Queue listing from answers built here, without a cupsd.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/CUPS/IPP.hpp"

namespace orvane {
namespace {

using Size = CUPSQueue::Size;

// Adds one attribute holding all the values. libcups copies the strings, so the vector may go away
// after the call.
void addKeywords(ipp_t* ipp, const char* name, std::vector<const char*> values) {
  ippAddStrings(ipp, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, static_cast<int>(values.size()), nullptr, values.data());
}

// One media-size-supported value: integer sizes or ranges.
ipp_t* sizeCollection(std::optional<std::pair<int, int>> x, std::optional<std::pair<int, int>> y, bool ranges) {
  // The caller owns the returned collection and has to hand it on or delete it. A dimension passed
  // as nullopt is left out altogether, which is how a range without a height is built.
  ipp_t* c = ippNew();
  if (ranges) {
    // Members of a collection belong to no group of their own, hence the zero tag.
    if (x) ippAddRange(c, IPP_TAG_ZERO, "x-dimension", x->first, x->second);
    if (y) ippAddRange(c, IPP_TAG_ZERO, "y-dimension", y->first, y->second);
  } else {
    // A plain size uses just the first number of each pair, so the second can be anything; the
    // callers pass 0.
    if (x) ippAddInteger(c, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", x->first);
    if (y) ippAddInteger(c, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", y->first);
  }
  return c;
}

// Takes over the collections: after this call the message holds the last reference to them and the
// caller's pointers must not be used again.
void addSizes(ipp_t* ipp, const std::vector<ipp_t*>& collections) {
  // Passing no values creates empty slots, which the loop then fills one by one.
  ipp_attribute_t* a = ippAddCollections(ipp, IPP_TAG_PRINTER, "media-size-supported", static_cast<int>(collections.size()), nullptr);
  for (int i = 0; i < static_cast<int>(collections.size()); ++i) {
    // Takes the address of the attribute pointer because libcups may move the attribute while
    // setting a value.
    ippSetCollection(ipp, &a, i, collections[i]);
    // Setting the collection added a reference, so this delete drops ours and leaves the message's
    // copy alive.
    ippDelete(collections[i]);
  }
}

// Plays the PPD lookup for any queue name. 288 by 432 points is 4 by 6 inches at 72 points to the
// inch, which is 10160 by 15240 in hundredths of a millimetre, so the label text can be matched to
// the 4x6 media by size.
std::optional<PPD> labelPPD(const std::string&) {
  return PPD("*PageSize w288h432/4 x 6 label: \"x\"\n*PaperDimension w288h432: \"288 432\"\n*APAirPrint: True\n");
}

// One answer packs in the awkward group shapes, since the parser has to carry state from attribute
// to attribute and reset it at each separator.
TEST(QueuesFromAnswer, GroupsOrderLastOccurrenceAndNamelessGroups) {
  IPPPointer answer(ippNew());
  ippAddString(answer.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  // First printer: the name is given twice, the last one counts.
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Old");
  // An empty info text is kept as an empty string, unlike the second printer's, which is absent.
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, "");
  addKeywords(answer.get(), "media-supported",
              {"na_index-4x6_4x6in", "custom_min_0.5x0.5in", "oe_not-a-size", "custom_max_8x20in", "na_index-4x6_4x6in"});
  // The first entry is a fixed 4 by 6 inch size and adds nothing to the custom range. The second
  // is a range whose lower width of -5 is expected to come out as 0.
  addSizes(answer.get(), {sizeCollection({{10160, 0}}, {{15240, 0}}, false),
                          sizeCollection({{-5, 20320}}, {{1270, 50800}}, true)});
  // Still the same group, as no separator came before it, so this name replaces "Old".
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Labels");
  addKeywords(answer.get(), "printer-state-reasons", {"media-empty-error", "offline-report"});
  ippAddSeparator(answer.get());
  // A group without a name: dropped, and its attributes do not reach the next group.
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, "Leaked");
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr, "Leaked");
  ippAddSeparator(answer.get());
  // An empty name counts as no name, so this group is dropped like the one before it.
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "");
  ippAddSeparator(answer.get());
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Plain");
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr, "Model 1");
  // Only reversed or dimensionless ranges: no custom sizes.
  addSizes(answer.get(), {sizeCollection({{100, 50}}, {{0, 10}}, true), sizeCollection({{0, 10}}, std::nullopt, true)});
  // Attributes of another group are passed over.
  ippAddString(answer.get(), IPP_TAG_JOB, IPP_TAG_NAME, "printer-info", nullptr, "Job group");

  // Records each PPD lookup, to show that dropped groups cause none and that "Old" is not looked
  // up.
  std::vector<std::string> asked;
  auto queues = CUPSPrinters::queues(answer.get(), [&](const std::string& name) {
    asked.push_back(name);
    return name == "Labels" ? labelPPD(name) : std::nullopt;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"Labels", "Plain"}));
  ASSERT_EQ(queues.size(), 2u);

  const CUPSQueue& labels = queues[0];
  EXPECT_EQ(labels.name, "Labels");
  EXPECT_EQ(labels.info, "");
  EXPECT_EQ(labels.stateReasons, (std::vector<std::string>{"media-empty-error", "offline-report"}));
  // Five keywords went in; custom_min and custom_max describe limits and not media, so three
  // remain.
  ASSERT_EQ(labels.media.size(), 3u);
  // The size is 4 x 2540 by 6 x 2540, and the display name comes from the PPD entry of that size.
  EXPECT_EQ(labels.media[0], (CUPSQueue::Media{"na_index-4x6_4x6in", Size{10160, 15240}, "4 x 6 label"}));
  // A keyword whose size can't be read stays in the list, without size or display name.
  EXPECT_EQ(labels.media[1], (CUPSQueue::Media{"oe_not-a-size", std::nullopt, std::nullopt}));
  // Duplicates are kept, in the order of the answer.
  EXPECT_EQ(labels.media[2], labels.media[0]);
  EXPECT_EQ(labels.customSizes, (CUPSQueue::SizeRange{{0, 20320}, {1270, 50800}}));
  EXPECT_TRUE(labels.isAirPrint);
  // The "Leaked" model of the nameless group must not reach the printer before it either.
  EXPECT_EQ(labels.makeAndModel, std::nullopt);

  const CUPSQueue& plain = queues[1];
  EXPECT_EQ(plain.info, std::nullopt);
  EXPECT_EQ(plain.makeAndModel, "Model 1");
  EXPECT_TRUE(plain.media.empty());
  // The width range 100 to 50 is reversed and the other range has no height, so neither is usable.
  EXPECT_EQ(plain.customSizes, std::nullopt);
  EXPECT_FALSE(plain.isAirPrint);
}

TEST(QueuesFromAnswer, NoAnswerOrNoPrinters) {
  // A null answer, as after a failed request, gives an empty list and not a crash.
  EXPECT_TRUE(CUPSPrinters::queues(nullptr, labelPPD).empty());
  IPPPointer answer(ippNew());
  // Operation attributes alone don't make a printer.
  ippAddString(answer.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  EXPECT_TRUE(CUPSPrinters::queues(answer.get(), labelPPD).empty());
}

TEST(IPPHelpers, RequestedAttributesAndStrings) {
  IPPPointer request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  IPP::request(request.get(), {"printer-state", "printer-state-reasons"});
  ipp_attribute_t* a = ippFindAttribute(request.get(), "requested-attributes", IPP_TAG_KEYWORD);
  ASSERT_NE(a, nullptr);
  // The server looks for the list in the operation group, so the right name in another group would
  // not do.
  EXPECT_EQ(ippGetGroupTag(a), IPP_TAG_OPERATION);
  EXPECT_EQ(IPP::strings(a), (std::vector<std::string>{"printer-state", "printer-state-reasons"}));
  EXPECT_TRUE(IPP::strings(nullptr).empty());
  // An attribute that holds no text gives an empty list, the same as a null attribute.
  ipp_attribute_t* number = ippAddInteger(request.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, "n", 5);
  EXPECT_TRUE(IPP::strings(number).empty());
}

}  // namespace
}  // namespace orvane
