#pragma once
// Print jobs as the server offers them and as the agent remembers them.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "PrintAgentCore/Foundation/JSON.hpp"

namespace orvane {

// Stored in the enumeration JSON form: {"named":{"_0":name}}, {"templateSize":{}}, {"printerDefault":{}}.
struct PaperChoice {
  struct Named {
    std::string name;
  };
  struct TemplateSize {};
  struct PrinterDefault {};
  std::variant<Named, TemplateSize, PrinterDefault> value;

  static PaperChoice named(std::string name) { return {Named{std::move(name)}}; }
  static PaperChoice templateSize() { return {TemplateSize{}}; }
  static PaperChoice printerDefault() { return {PrinterDefault{}}; }

  // The name, "template size", or nothing for the printer's default.
  std::optional<std::string> logName() const;

  JSON toJSON() const;
  static PaperChoice fromJSON(const JSON& value);  // throws DecodingError
  friend bool operator==(const PaperChoice& a, const PaperChoice& b);
};

// Stored as {"done":{}} or {"failed":{"_0":message}}.
struct JobResult {
  struct Done {};
  struct Failed {
    std::string message;
  };
  std::variant<Done, Failed> value;

  static JobResult done() { return {Done{}}; }
  static JobResult failed(std::string message) { return {Failed{std::move(message)}}; }
  bool isDone() const { return std::holds_alternative<Done>(value); }
  // The failure's message; nullptr for done.
  const std::string* failureMessage() const;

  JSON toJSON() const;
  static JobResult fromJSON(const JSON& value);  // throws DecodingError
  friend bool operator==(const JobResult& a, const JobResult& b);
};

struct JobOffer {
  struct Printer {
    std::string queue;
    std::string name;
    friend bool operator==(const Printer& a, const Printer& b);
  };
  std::string id;
  Printer printer;
  PaperChoice paper;

  // Whole-text match of ^paj_[0-9a-fA-F-]{36}$.
  static bool matchesIDPattern(std::string_view id);

  // One element of the poll's answer; throws DecodingError ("Unknown paper kind " + kind, …).
  static JobOffer fromJSON(const JSON& value);
  friend bool operator==(const JobOffer& a, const JobOffer& b);
};

// The long poll's answer: the readable offers in order and the count of unreadable elements.
struct JobOffers {
  std::vector<JobOffer> offers;
  long unreadable = 0;
  bool isEmpty() const { return offers.empty() && unreadable == 0; }

  // Throws DecodingError when there is no "jobs" list; single bad elements are counted.
  static JobOffers fromJSON(const JSON& value);
  friend bool operator==(const JobOffers&, const JobOffers&) = default;
};

}  // namespace orvane
