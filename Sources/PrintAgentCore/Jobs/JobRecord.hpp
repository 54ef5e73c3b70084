#pragma once
// The durable record of one print job this computer took from the server, and the element
// format of the job journal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "PrintAgentCore/API/JobOffer.hpp"
#include "PrintAgentCore/Foundation/Dates.hpp"
#include "PrintAgentCore/Foundation/JSON.hpp"

namespace orvane {

struct JobRecord {
  // Where the job stands. Stored in the enumeration JSON form, e.g. {"submitted":{"cupsJob":7,"at":"…"}}.
  struct Phase {
    struct Claiming {};
    struct Claimed {};
    struct Submitted {
      std::int32_t cupsJob = 0;
      // From here the start deadline is measured.
      Date at;
    };
    struct Finished {
      JobResult result;
      std::optional<std::int32_t> cupsJob;
    };
    struct Reported {
      JobResult result;
    };
    struct Dropped {};
    std::variant<Claiming, Claimed, Submitted, Finished, Reported, Dropped> value;

    static Phase claiming() { return {Claiming{}}; }
    static Phase claimed() { return {Claimed{}}; }
    static Phase submitted(std::int32_t cupsJob, Date at) { return {Submitted{cupsJob, at}}; }
    static Phase finished(JobResult result, std::optional<std::int32_t> cupsJob) {
      return {Finished{std::move(result), cupsJob}};
    }
    static Phase reported(JobResult result) { return {Reported{std::move(result)}}; }
    static Phase dropped() { return {Dropped{}}; }

    // The phase's name in the stored form and the log: "claiming", "claimed", "submitted"…
    std::string_view name() const;
    // Reported or dropped.
    bool isSettled() const;
    // The result of finished and reported; nothing for the other phases.
    std::optional<JobResult> result() const;

    JSON toJSON() const;
    static Phase fromJSON(const JSON& value);  // throws DecodingError
    friend bool operator==(const Phase& a, const Phase& b);
  };

  // id, queue, printerName, paper and receivedAt never change; only the job runner moves
  // phase and settledAt (set on entering reported or dropped, never cleared).
  std::string id;
  std::string queue;
  std::string printerName;
  PaperChoice paper;
  Date receivedAt;
  Phase phase;
  std::optional<Date> settledAt;

  // A new record: phase claiming, not settled.
  JobRecord(const JobOffer& offer, Date receivedAt);

  bool isSettled() const { return phase.isSettled(); }
  // The CUPS job title; the bracketed id is how a job already in CUPS is found again.
  std::string cupsTitle() const;
  std::optional<JobResult> result() const { return phase.result(); }

  // Dates as YYYY-MM-DDThh:mm:ssZ (fractions dropped); absent optionals left out.
  JSON toJSON() const;
  static JobRecord fromJSON(const JSON& value);  // throws DecodingError
  friend bool operator==(const JobRecord& a, const JobRecord& b);
};

}  // namespace orvane
