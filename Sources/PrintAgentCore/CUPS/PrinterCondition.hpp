#pragma once
// The printer conditions shared by CUPS, the job runner and the server.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

enum class PrinterCondition { offline, outOfPaper, paperJam, coverOpen, outOfInk, paused };

// "offline", "out_of_paper", "paper_jam", "cover_open", "out_of_ink", "paused".
std::string_view rawValue(PrinterCondition condition);
// Exactly those texts; anything else gives nothing.
std::optional<PrinterCondition> printerConditionFromRaw(std::string_view raw);

struct PrinterProblem {
  PrinterCondition condition;
  std::string text;
  friend bool operator==(const PrinterProblem& a, const PrinterProblem& b);
};

// Names the problem of a printer from its state, its state reasons and its message.
std::optional<PrinterProblem> describePrinterProblem(bool stopped, const std::vector<std::string>& reasons,
                                                     const std::optional<std::string>& message);

}  // namespace orvane
