/*
 * Chooses the CUPS options for a label job, or the message that explains why it cannot be printed.
 * plan() starts from a copy of the options that switch scaling off and adds at most a media
 * keyword. The printer's default paper needs none, a named paper must still be offered by the
 * queue, and otherwise the page's own size must fit the queue's custom range.
 */
#include "PrintAgentCore/Printing/PrintOptions.hpp"

#include <cups/cups.h>

#include <charconv>
#include <climits>
#include <cmath>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {

bool operator==(const JobFailure& a, const JobFailure& b) { return textEqual(a.message, b.message); }

namespace {

std::string formatG(double value) {
  // Locale-independent "%g": the process locale may use a decimal comma.
  char buffer[64];
  // At most six significant digits without trailing zeros: 101.6 gives "101.6" and 100.0 gives
  // "100".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  if (ec != std::errc()) return "?";
  return std::string(buffer, end);
}

JobFailure cannotPrint(const std::string& printerName, const PageSize& size) {
  return JobFailure(printerName + " can\u2019t print a " + formatG(size.width) + " \u00D7 " + formatG(size.height) +
                    " mm page. Choose a paper in Labelcrest.");
}

}  // namespace

namespace PrintOptions {

const JobOptions& actualSize() {
  // Built once on first use and shared by all callers, so plan() copies it before adding to it.
  static const JobOptions options{{"print-scaling", "none"}, {"scaling", "100"}, {"fit-to-page", "false"}};
  return options;
}

std::string customMediaName(int widthHundredths, int lengthHundredths) {
  char keyword[128];
  std::memset(keyword, 0, sizeof keyword);
  pwgFormatSizeName(keyword, sizeof keyword, "custom", nullptr, widthHundredths, lengthHundredths, "mm");
  keyword[sizeof keyword - 1] = '\0';
  return keyword;
}

std::variant<JobOptions, JobFailure> plan(const PaperChoice& paper, const std::optional<PageSize>& pageSize,
                                          const std::optional<CUPSQueue>& queue, const std::string& printerName) {
  if (!queue) return JobFailure(printerName + " is no longer set up on this computer.");
  JobOptions options = actualSize();

  // No media option is set, which leaves the paper to the queue's own default.
  if (std::holds_alternative<PaperChoice::PrinterDefault>(paper.value)) return options;

  if (const auto* named = std::get_if<PaperChoice::Named>(&paper.value)) {
    for (const CUPSQueue::Media& media : queue->media)
      if (textEqual(media.name, named->name)) {
        // CUPS wants its own spelling of the keyword.
        options["media"] = media.name;
        return options;
      }
    return JobFailure("The paper \u201C" + named->name + "\u201D is no longer available on " + printerName +
                      ". Choose the paper again in Labelcrest.");
  }

  if (!pageSize) return JobFailure("The label\u2019s page size could not be read.");
  // Kept in double: a corrupt box can give a size no integer holds, and it must only be refused.
  double width = std::round(pageSize->width * 100);
  // Rounding absorbs binary error before the cast, which would cut 10159.999 down to 10159 instead
  // of 10160.
  double length = std::round(pageSize->height * 100);
  const auto inside = [](double v, const CUPSQueue::Range& r) {
    // Both limits are inclusive. The INT limits keep the casts below defined, and NaN fails every
    // comparison, so it is refused as well.
    return v >= static_cast<double>(r.lower) && v <= static_cast<double>(r.upper) && v >= INT_MIN && v <= INT_MAX;
  };
  // Width is held against the width range and length against the length range; a page that would
  // fit only when turned is refused.
  if (!queue->customSizes || !inside(width, queue->customSizes->width) || !inside(length, queue->customSizes->length))
    return cannotPrint(printerName, *pageSize);
  options["media"] = customMediaName(static_cast<int>(width), static_cast<int>(length));
  return options;
}

}  // namespace PrintOptions
}  // namespace orvane
