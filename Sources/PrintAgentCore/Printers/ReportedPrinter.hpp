#pragma once
// One printer of the list sent to the server, built from the CUPS queues. The list is bounded
// and its free texts trimmed and capped. Pure values; safe to build on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PrintAgentCore/CUPS/CUPSQueue.hpp"
#include "PrintAgentCore/Foundation/JSON.hpp"

namespace orvane {

struct ReportedPrinter {
  static constexpr std::size_t kMaxPrinters = 100;
  static constexpr std::size_t kMaxPapers = 500;
  // In UTF-16 code units.
  static constexpr long long kMaxPaperNameLength = 128;
  static constexpr long long kMaxTextLength = 200;

  enum class State { online, offline };
  static std::string_view rawValue(State state);  // "online" / "offline"

  struct Paper {
    std::string name;
    std::optional<double> widthMm;
    std::optional<double> heightMm;
    std::optional<std::string> displayName;
    OrderedJSON toJSON() const;
    friend bool operator==(const Paper& a, const Paper& b);
  };

  struct CustomSizeRange {
    double minWidthMm = 0;
    double maxWidthMm = 0;
    double minHeightMm = 0;
    double maxHeightMm = 0;
    OrderedJSON toJSON() const;
    friend bool operator==(const CustomSizeRange&, const CustomSizeRange&) = default;
  };

  std::string queue;
  std::string name;
  State state = State::online;
  bool airPrint = false;
  std::vector<Paper> papers;
  std::optional<CustomSizeRange> customSize;
  std::optional<std::string> driver;

  ReportedPrinter() = default;
  explicit ReportedPrinter(const CUPSQueue& queue);

  // Whole-name match of ^[A-Za-z0-9_.\-@]{1,127}$.
  static bool matchesQueuePattern(std::string_view name);

  // Queues with a usable name, the first of each name, at most kMaxPrinters, in CUPS order.
  static std::vector<ReportedPrinter> report(const std::vector<CUPSQueue>& queues);

  // Keys in field order; every absent optional is written as null.
  OrderedJSON toJSON() const;
  friend bool operator==(const ReportedPrinter& a, const ReportedPrinter& b);
};

}  // namespace orvane
