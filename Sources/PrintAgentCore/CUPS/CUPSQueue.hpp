/*
 * Plain values that own their text and hold no libcups pointers, so they outlive the answer they
 * were read from.
 */
#pragma once
// One CUPS queue as read over IPP.
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct CUPSQueue {
  // Whole hundredths of a millimetre.
  struct Size {
    long width = 0;
    long length = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  // Closed ranges in hundredths of a millimetre.
  struct Range {
    long lower = 0;
    long upper = 0;
    // Both ends belong to the range.
    bool contains(long v) const { return v >= lower && v <= upper; }
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct SizeRange {
    Range width;
    Range length;
    friend bool operator==(const SizeRange&, const SizeRange&) = default;
  };
  struct Media {
    std::string name;
    // Unset when no usable size was found for the name.
    std::optional<Size> size;
    // The PPD's names for this size, joined with " / " when several differ.
    std::optional<std::string> displayName;
    friend bool operator==(const Media& a, const Media& b);
  };

  std::string name;
  std::optional<std::string> info;
  std::vector<std::string> stateReasons;
  std::vector<Media> media;
  std::optional<SizeRange> customSizes;
  // Also false when no PPD could be read.
  bool isAirPrint = false;
  std::optional<std::string> makeAndModel;

  friend bool operator==(const CUPSQueue& a, const CUPSQueue& b);
};

}  // namespace orvane
