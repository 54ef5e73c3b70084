// The print system against an IPP server of the test's own on 127.0.0.1, for the answers a real
// cupsd cannot be made to give (busy, a missing job id, odd job states) and to see the requests
// exactly as libcups sent them.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/CUPS/IPP.hpp"
#include "Support/TestServer.hpp"

namespace orvane {
namespace {

// A cursor over a request body owned by the caller. After parsing, `offset` marks where the IPP
// message ended and the document begins.
struct Reader {
  const std::string* bytes;
  std::size_t offset = 0;
};

// Read callback for `ippReadIO`. Hands out at most what is left and returns 0 at the end; `offset`
// never passes the size, so the unsigned subtraction cannot wrap.
ssize_t readBytes(void* context, ipp_uchar_t* buffer, size_t wanted) {
  auto* r = static_cast<Reader*>(context);
  std::size_t n = std::min(wanted, r->bytes->size() - r->offset);
  std::memcpy(buffer, r->bytes->data() + r->offset, n);
  r->offset += n;
  return static_cast<ssize_t>(n);
}

ssize_t writeBytes(void* context, ipp_uchar_t* buffer, size_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), n);
  return static_cast<ssize_t>(n);
}

// The group is kept because where an attribute sits is part of what the tests check:
// `document-format` must be an operation attribute and `media` a job attribute.
struct Attribute {
  std::string name;
  ipp_tag_t group;
  std::vector<std::string> values;
};

// What the stand-in saw of one request.
struct SeenRequest {
  int operation = 0;
  std::vector<Attribute> attributes;
  std::string document;

  // The pointer leads into `attributes`, so the SeenRequest must outlive it; the tests keep their
  // copy of the log in a local for that reason. Null means no attribute of that name in that
  // group.
  const Attribute* find(const std::string& name, ipp_tag_t group) const {
    for (const Attribute& a : attributes)
      if (a.name == name && a.group == group) return &a;
    return nullptr;
  }
};

// An IPP server whose answers the test writes: `answer` gets the request and fills the response.
class IPPStandIn {
 public:
  using Answer = std::function<void(ipp_t* request, ipp_t* response)>;

  IPPStandIn() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reader reader{&req.body};
      IPPPointer request(ippNew());
      // IPP_STATE_DATA says the attributes were read to their end and only document bytes can
      // follow. Anything else is a broken message and gets a plain HTTP 400, without being
      // recorded.
      if (ippReadIO(&reader, readBytes, 1, nullptr, request.get()) != IPP_STATE_DATA) {
        res.status = 400;
        return;
      }
      SeenRequest seen;
      seen.operation = ippGetOperation(request.get());
      for (ipp_attribute_t* a = ippFirstAttribute(request.get()); a; a = ippNextAttribute(request.get())) {
        // Separators between groups are attributes without a name; building a std::string from
        // their null name would be undefined.
        if (!ippGetName(a)) continue;
        Attribute copy{ippGetName(a), ippGetGroupTag(a), {}};
        for (int i = 0; i < ippGetCount(a); ++i)
          if (const char* s = ippGetString(a, i, nullptr)) copy.values.emplace_back(s);
        // `ippGetString` gives null for integers, enums and the like, so those are kept in their
        // printed form as one value. A limit of 500 is stored as "500", which the paging test
        // turns back into a number.
        if (copy.values.empty()) {
          char text[1024];
          ippAttributeString(a, text, sizeof text);
          copy.values.emplace_back(text);
        }
        seen.attributes.push_back(std::move(copy));
      }
      // What the parser did not consume is the print file itself; for requests without a file this
      // is empty.
      seen.document = req.body.substr(reader.offset);
      // `ippNewResponse` takes over the request's id, which libcups needs to match the answer. The
      // status starts as OK, so a test sets one only when it wants something else.
      IPPPointer response(ippNewResponse(request.get()));
      ippSetStatusCode(response.get(), IPP_STATUS_OK);
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(seen));
        // The answer is copied under the lock and run outside it. One that blocks, as in the
        // overlapping look-ups test, would otherwise stop other requests and every accessor of
        // this class.
        answer = answer_;
      }
      if (answer) answer(request.get(), response.get());
      std::string bytes;
      ippWriteIO(&bytes, writeBytes, 1, nullptr, response.get());
      res.set_content(bytes, "application/ipp");
    };
    // Matches any path, since libcups posts to different resources for different operations; the
    // answer tells them apart by operation code.
    server_.server().Post(R"(/.*)", handler);
    // PPDs as cupsd serves them: only when changed since the client's copy.
    server_.server().Get(R"(/printers/(.+)\.ppd)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (failPPDs_) {
        res.status = 500;
        return;
      }
      auto found = ppds_.find(req.matches[1]);
      if (found == ppds_.end()) {
        res.status = 404;
        return;
      }
      // Served ten minutes after it changed, by the stand-in's own clock.
      res.set_header("Date", httpGetDateString(found->second.modified + 600));
      res.set_header("Last-Modified", httpGetDateString(found->second.modified));
      // Without the header `since` is 0, so a client with no copy gets the full text. A copy
      // exactly as old as the file gets 304, because the comparison below is "not older than".
      time_t since = req.has_header("If-Modified-Since")
                         ? httpGetDateTime(req.get_header_value("If-Modified-Since").c_str())
                         : 0;
      if (since >= found->second.modified) {
        res.status = 304;
        return;
      }
      // Counts full texts only; 304, 404 and 500 answers return before this line.
      ++ppdDownloads_;
      res.set_content(found->second.text, "application/vnd.cups-ppd");
    });
    server_.start();
  }

  // Replaces the answer for requests that arrive from now on; one already being handled keeps the
  // copy it took.
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  // Serves `text` as the queue's PPD, changed at `modified`.
  void ppd(const std::string& queue, std::string text, time_t modified) {
    std::lock_guard lock(mutex_);
    ppds_[queue] = {std::move(text), modified};
  }
  void failPPDs(bool on) {
    std::lock_guard lock(mutex_);
    failPPDs_ = on;
  }
  int ppdDownloads() {
    std::lock_guard lock(mutex_);
    return ppdDownloads_;
  }
  std::string printerURI(const std::string& queue) const {
    return "ipp://127.0.0.1:" + std::to_string(server_.port()) + "/printers/" + queue;
  }
  // Returns a copy, so callers can read it without the lock. The log is never cleared within a
  // test, and the counts below add up over all calls so far.
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Runs `fn` on a thread whose libcups server is this stand-in.
  template <class F>
  auto onServer(F fn) {
    std::string server = "127.0.0.1:" + std::to_string(server_.port());
    // `cupsSetServer` holds for the calling thread only, so a new thread per call keeps the
    // setting away from the rest of the test program. Waiting on `get()` lets `fn` capture the
    // caller's locals by reference and brings its result or exception back.
    return std::async(std::launch::async, [server, fn] {
             cupsSetServer(server.c_str());
             return fn();
           })
        .get();
  }

 private:
  test::TestServer server_;
  // Guards all the fields below, which the server's handler threads share with the test's thread.
  std::mutex mutex_;
  Answer answer_;
  std::vector<SeenRequest> requests_;
  struct ServedPPD {
    std::string text;
    time_t modified = 0;
  };
  std::map<std::string, ServedPPD> ppds_;
  int ppdDownloads_ = 0;
  bool failPPDs_ = false;
};

std::string writePDF() {
  std::string path = testing::TempDir() + "standin-label.pdf";
  FILE* f = std::fopen(path.c_str(), "wb");
  // `fputs` does no formatting, so both percent signs of %%EOF reach the file; the print test
  // compares these bytes with the document received.
  std::fputs("%PDF-1.4\n%%EOF\n", f);
  std::fclose(f);
  return path;
}

class IPPStandInTests : public testing::Test {
 protected:
  IPPStandIn standIn;
  CUPSPrintSystem printSystem;
  std::string pdf = writePDF();
};

TEST_F(IPPStandInTests, PrintJobRequestCarriesUserTitleEnglishAndOptionsWithPDFForcedLast) {
  standIn.answer([](ipp_t*, ipp_t* response) {
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 41);
  });
  // Asked for on the same kind of thread that submits, so the expected name comes from the same
  // libcups settings as the one in the request.
  std::string user = standIn.onServer([] { return std::string(cupsUser()); });
  auto id = standIn.onServer([&] {
    // The text/plain given here must lose: the request below has to say application/pdf whatever
    // the caller's options hold.
    return printSystem.submit(pdf, "Label-Q", "Order 7 [paj_1]",
                              {{"document-format", "text/plain"}, {"media", "na_index-4x6_4x6in"}, {"print-scaling", "none"}});
  });
  EXPECT_EQ(id, 41);

  auto requests = standIn.requests();
  ASSERT_EQ(requests.size(), 1u);
  const SeenRequest& r = requests[0];
  EXPECT_EQ(r.operation, IPP_OP_PRINT_JOB);
  auto value = [&](const char* name, ipp_tag_t group) {
    const Attribute* a = r.find(name, group);
    return a && !a->values.empty() ? a->values.front() : std::string("<none>");
  };
  EXPECT_EQ(value("attributes-natural-language", IPP_TAG_OPERATION), "en");
  EXPECT_EQ(value("printer-uri", IPP_TAG_OPERATION), "ipp://localhost/printers/Label-Q");
  EXPECT_EQ(value("requesting-user-name", IPP_TAG_OPERATION), user);
  EXPECT_EQ(value("job-name", IPP_TAG_OPERATION), "Order 7 [paj_1]");
  EXPECT_EQ(value("document-format", IPP_TAG_OPERATION), "application/pdf");
  EXPECT_EQ(value("media", IPP_TAG_JOB), "na_index-4x6_4x6in");
  EXPECT_EQ(value("print-scaling", IPP_TAG_JOB), "none");
  EXPECT_EQ(r.document, "%PDF-1.4\n%%EOF\n");
}

TEST_F(IPPStandInTests, PrintJobAnswersThatAreNoJobNumber) {
  struct Case {
    const char* label;
    ipp_status_t status;
    std::optional<int> jobID;
    bool unavailable;
  };
  // The busy row carries job id 5 on purpose: the status has to be judged before the number. A job
  // id of 0 is treated like a missing one. Only busy and service unavailable count as CUPS being
  // away; the other rows are refusals of this job.
  const Case cases[] = {
      {"ok without job-id", IPP_STATUS_OK, std::nullopt, false},
      {"ok with job-id 0", IPP_STATUS_OK, 0, false},
      {"busy", IPP_STATUS_ERROR_BUSY, 5, true},
      {"service unavailable", IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, std::nullopt, true},
      {"not found", IPP_STATUS_ERROR_NOT_FOUND, std::nullopt, false},
      {"not accepting", IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    standIn.answer([&](ipp_t*, ipp_t* response) {
      ippSetStatusCode(response, c.status);
      ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, "Stand-in says no.");
      if (c.jobID) ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", *c.jobID);
    });
    standIn.onServer([&] {
      try {
        printSystem.submit(pdf, "Q", "t", {});
        ADD_FAILURE() << "submit gave a job number";
      } catch (const CUPSUnavailable&) {
        EXPECT_TRUE(c.unavailable);
      } catch (const PrintSubmitError& e) {
        EXPECT_FALSE(c.unavailable);
        if (c.status != IPP_STATUS_OK) EXPECT_EQ(e.message, "Stand-in says no.");
        EXPECT_FALSE(e.message.empty());
      }
      return 0;
    });
  }
}

TEST_F(IPPStandInTests, JobStatesMessagesAndNotFound) {
  struct Case {
    int state;
    QueuedJob::Phase phase;
  };
  // 3 to 9 are the job states IPP defines. The values on either side, 2 and 10, read as printing,
  // so an unknown state does not make a job look ended.
  const Case cases[] = {
      {2, QueuedJob::Phase::printing},  {3, QueuedJob::Phase::waiting},   {4, QueuedJob::Phase::waiting},
      {5, QueuedJob::Phase::printing},  {6, QueuedJob::Phase::stopped},   {7, QueuedJob::Phase::cancelled},
      {8, QueuedJob::Phase::aborted},   {9, QueuedJob::Phase::completed}, {10, QueuedJob::Phase::printing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    standIn.answer([&](ipp_t*, ipp_t* response) {
      ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", c.state);
      ippAddString(response, IPP_TAG_JOB, IPP_TAG_TEXT, "job-printer-state-message", nullptr, "Printing page 1");
    });
    auto job = standIn.onServer([&] { return printSystem.job(12); });
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(*job, (QueuedJob{c.phase, "Printing page 1"}));
  }

  auto requests = standIn.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].operation, IPP_OP_GET_JOB_ATTRIBUTES);
  const Attribute* uri = requests[0].find("job-uri", IPP_TAG_OPERATION);
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(uri->values, std::vector<std::string>{"ipp://localhost/jobs/12"});

  // An empty message is no message.
  standIn.answer([](ipp_t*, ipp_t* response) {
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
    ippAddString(response, IPP_TAG_JOB, IPP_TAG_TEXT, "job-printer-state-message", nullptr, "");
  });
  EXPECT_EQ(standIn.onServer([&] { return printSystem.job(12); }), (QueuedJob{QueuedJob::Phase::printing, std::nullopt}));

  // A message that is not valid UTF-8 is repaired: it goes into the journal and to the server.
  standIn.answer([](ipp_t*, ipp_t* response) {
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 6);
    // The single invalid byte 0xff comes back as U+FFFD, the three bytes EF BF BD, and the text
    // around it is kept.
    ippAddString(response, IPP_TAG_JOB, IPP_TAG_TEXT, "job-printer-state-message", nullptr, "Paper \xff jam");
  });
  EXPECT_EQ(standIn.onServer([&] { return printSystem.job(12); }),
            (QueuedJob{QueuedJob::Phase::stopped, "Paper \xEF\xBF\xBD jam"}));

  // Not found with an answer that still carries a state: the job is gone.
  standIn.answer([](ipp_t*, ipp_t* response) {
    ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
  });
  EXPECT_EQ(standIn.onServer([&] { return printSystem.job(12); }), std::nullopt);

  // A successful answer without a state, or another error, is no usable answer.
  standIn.answer([](ipp_t*, ipp_t*) {});
  standIn.onServer([&] {
    EXPECT_THROW(printSystem.job(12), CUPSUnavailable);
    return 0;
  });
  standIn.answer([](ipp_t*, ipp_t* response) { ippSetStatusCode(response, IPP_STATUS_ERROR_INTERNAL); });
  standIn.onServer([&] {
    EXPECT_THROW(printSystem.job(12), CUPSUnavailable);
    return 0;
  });
}

TEST_F(IPPStandInTests, CancelOfAnEndedJobIsTrueEvenWhenTheCancelIsRefused) {
  // Atomic because the answer reads it on a server thread while the test changes it between calls.
  std::atomic<int> state = 9;
  standIn.answer([&](ipp_t* request, ipp_t* response) {
    if (ippGetOperation(request) == IPP_OP_CANCEL_JOB) {
      // Every cancel is refused, so the result can only come from the job's state: 9, completed,
      // gives true, while 5 and 4 are still open and give false.
      ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_POSSIBLE);
      return;
    }
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", state);
  });
  EXPECT_TRUE(standIn.onServer([&] { return printSystem.cancel(3, "Q"); }));
  state = 5;
  EXPECT_FALSE(standIn.onServer([&] { return printSystem.cancel(3, "Q"); }));
  state = 4;
  EXPECT_FALSE(standIn.onServer([&] { return printSystem.cancel(3, "Q"); }));
}

TEST_F(IPPStandInTests, PrinterProblemReadsStateReasonsAndMessageWhateverTheStatus) {
  standIn.answer([](ipp_t*, ipp_t* response) {
    ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
    // A stopped printer counts as paused even though its only reason is "none" and the status is
    // an error.
    ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_STOPPED);
    ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
  });
  auto problem = standIn.onServer([&] { return printSystem.printerProblem("Q"); });
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->condition, PrinterCondition::paused);

  standIn.answer([](ipp_t*, ipp_t* response) {
    // Nothing but the message points to a problem here. It is matched without regard to letter
    // case, yet returned as received, with its capitals and trailing space.
    ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-state-message", nullptr, "Printer NOT RESPONDING ");
  });
  problem = standIn.onServer([&] { return printSystem.printerProblem("Q"); });
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem, (PrinterProblem{PrinterCondition::offline, "Printer NOT RESPONDING "}));

  auto requests = standIn.requests();
  // Two calls, two requests: state, reasons and message come from one exchange.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].operation, IPP_OP_GET_PRINTER_ATTRIBUTES);
  const Attribute* wanted = requests[0].find("requested-attributes", IPP_TAG_OPERATION);
  ASSERT_NE(wanted, nullptr);
  EXPECT_EQ(wanted->values,
            (std::vector<std::string>{"printer-state", "printer-state-reasons", "printer-state-message"}));
}

TEST_F(IPPStandInTests, RefusalTextsAreNeverBareStatusNames) {
  struct Case {
    const char* label;
    ipp_status_t status;
    std::optional<std::string> message;
    bool jobID;
    std::string expected;
  };
  const Case cases[] = {
      {"refusal without a message", IPP_STATUS_ERROR_NOT_POSSIBLE, std::nullopt, false, "CUPS could not queue the job."},
      {"refusal whose message is the status name", IPP_STATUS_ERROR_NOT_POSSIBLE, "client-error-not-possible", false,
       "CUPS could not queue the job."},
      {"success without a job number", IPP_STATUS_OK, std::nullopt, false, "CUPS could not queue the job."},
      {"refusal in words", IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, "Unsupported document-format.", false,
       "Unsupported document-format."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    standIn.answer([&](ipp_t*, ipp_t* response) {
      ippSetStatusCode(response, c.status);
      if (c.message) ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, c.message->c_str());
    });
    // Folds the three possible endings into one string, so a wrong one shows up in the comparison
    // as "job 5" or "unavailable".
    std::string outcome = standIn.onServer([&]() -> std::string {
      try {
        return "job " + std::to_string(printSystem.submit(pdf, "Q", "t", {}));
      } catch (const PrintSubmitError& e) {
        return e.message;
      } catch (const CUPSUnavailable&) {
        return "unavailable";
      }
    });
    EXPECT_EQ(outcome, c.expected);
  }
}

// A Get-Jobs answer page: one job group per (id, title); no title leaves job-name out.
void addJobs(ipp_t* response, const std::vector<std::pair<int, std::optional<std::string>>>& jobs) {
  for (const auto& [id, title] : jobs) {
    // The separator starts a new job group; without it the ids and titles of all jobs would run
    // together as one job.
    ippAddSeparator(response);
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", id);
    if (title) ippAddString(response, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, title->c_str());
  }
}

int integerOf(ipp_t* request, const char* name, int otherwise) {
  ipp_attribute_t* a = ippFindAttribute(request, name, IPP_TAG_INTEGER);
  return a ? ippGetInteger(a, 0) : otherwise;
}

TEST_F(IPPStandInTests, TitleSearchAsksForIdsAndTitlesOfEveryUsersJobsPageByPage) {
  // 1203 jobs, 1 to 1203, of which 600 and 601 were purged between two pages; the one sought is the newest.
  standIn.answer([](ipp_t* request, ipp_t* response) {
    // A search that sent no limit would get all the jobs at once, and the check for at least three
    // requests would fail.
    const int first = integerOf(request, "first-job-id", 1);
    const int limit = integerOf(request, "limit", 1000000);
    std::vector<std::pair<int, std::optional<std::string>>> page;
    for (int id = std::max(first, 1); id <= 1203 && static_cast<int>(page.size()) < limit; ++id) {
      // The gap appears only after the first page. With pages of 500, the second starts at 501 and
      // ends at 1002, not 1000, so the next start has to follow from the last id received and not
      // from counting.
      if (first > 1 && (id == 600 || id == 601)) continue;
      // Every seventh job has no title. Job 700 is one of them, which is why searching for it
      // below finds nothing.
      if (id % 7 == 0) page.push_back({id, std::nullopt});
      else page.push_back({id, "Labelcrest label [paj_" + std::to_string(id) + "]"});
    }
    addJobs(response, page);
  });
  EXPECT_EQ(standIn.onServer([&] { return printSystem.findJob("Label-Q", "[paj_1203]"); }), 1203);
  const auto requests = standIn.requests();
  ASSERT_GE(requests.size(), 3u);
  std::string user = standIn.onServer([] { return std::string(cupsUser()); });
  for (const SeenRequest& r : requests) {
    EXPECT_EQ(r.operation, IPP_OP_GET_JOBS);
    auto value = [&](const char* name) {
      const Attribute* a = r.find(name, IPP_TAG_OPERATION);
      return a ? a->values : std::vector<std::string>{};
    };
    EXPECT_EQ(value("printer-uri"), std::vector<std::string>{"ipp://localhost/printers/Label-Q"});
    EXPECT_EQ(value("requested-attributes"), (std::vector<std::string>{"job-id", "job-name", "document-format"}));
    EXPECT_EQ(value("which-jobs"), std::vector<std::string>{"all"});
    // Left out, `my-jobs` defaults to false, so jobs queued by other users are listed too.
    EXPECT_EQ(value("my-jobs"), std::vector<std::string>{});
    EXPECT_EQ(value("requesting-user-name"), std::vector<std::string>{user});
    ASSERT_EQ(value("limit").size(), 1u);
    EXPECT_LE(std::stoi(value("limit")[0]), 500);
  }
  // The first search had to reach the last page, so this is the length of a full walk. Two
  // fruitless searches walk it again and job 3 is found on the first page, which makes 3 * pages +
  // 1 in all: 10 requests if there are 3 pages.
  const std::size_t pages = requests.size();

  // A job without a title is passed over, and a search for nothing walks every page to the end.
  EXPECT_EQ(standIn.onServer([&] { return printSystem.findJob("Label-Q", "[paj_700]"); }), std::nullopt);
  EXPECT_EQ(standIn.onServer([&] { return printSystem.findJob("Label-Q", "[paj_none]"); }), std::nullopt);
  EXPECT_EQ(standIn.onServer([&] { return printSystem.findJob("Label-Q", "[paj_3]"); }), 3);
  EXPECT_EQ(standIn.requests().size(), 3 * pages + 1);
}

void addQueue(ipp_t* response, const std::string& name, const std::vector<const char*>& media) {
  ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
  ippAddStrings(response, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-supported", static_cast<int>(media.size()), nullptr,
                media.data());
}

TEST_F(IPPStandInTests, QueueLookUpAsksForThatQueueAlone) {
  standIn.answer([](ipp_t* request, ipp_t* response) {
    ippAddSeparator(response);
    // cupsd finds a queue whatever the letter case of the name asked for.
    addQueue(response, "Label-Q", {"na_index-4x6_4x6in"});
  });
  auto queue = standIn.onServer([&] { return printSystem.queue("Label-Q"); });
  ASSERT_TRUE(queue.has_value());
  EXPECT_EQ(queue->name, "Label-Q");
  ASSERT_EQ(queue->media.size(), 1u);
  // Sizes are in hundredths of a millimetre: 4 in is 4 * 2540 = 10160 and 6 in is 15240.
  EXPECT_EQ(queue->media[0].size, (CUPSQueue::Size{10160, 15240}));
  EXPECT_EQ(standIn.onServer([&] { return printSystem.queue("LABEL-Q"); }), std::nullopt);

  auto requests = standIn.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].operation, IPP_OP_GET_PRINTER_ATTRIBUTES);
  const Attribute* uri = requests[0].find("printer-uri", IPP_TAG_OPERATION);
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(uri->values, std::vector<std::string>{"ipp://localhost/printers/Label-Q"});
  // Only what the plan reads: no descriptions, state or PPD names.
  const Attribute* asked = requests[0].find("requested-attributes", IPP_TAG_OPERATION);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->values, (std::vector<std::string>{"printer-name", "media-supported", "media-size-supported"}));
  for (const SeenRequest& r : requests) EXPECT_NE(r.operation, IPP_OP_CUPS_GET_PRINTERS);

  // Not found means there is no such queue; the internal error below says nothing about the queue
  // and must throw instead.
  standIn.answer([](ipp_t*, ipp_t* response) { ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND); });
  EXPECT_EQ(standIn.onServer([&] { return printSystem.queue("Gone-Q"); }), std::nullopt);
  standIn.answer([](ipp_t*, ipp_t* response) { ippSetStatusCode(response, IPP_STATUS_ERROR_INTERNAL); });
  standIn.onServer([&] {
    EXPECT_THROW(printSystem.queue("Label-Q"), CUPSUnavailable);
    return 0;
  });
}

// Look-ups made while one is under way share the next exchange, not the one under way, whose
// answer may predate them: four look-ups, two exchanges, and none answered with an older state.
TEST_F(IPPStandInTests, OverlappingQueueLookUpsShareAFreshExchange) {
  std::atomic<int> version{1};
  std::atomic<bool> released{false};
  std::atomic<int> arrived{0};
  standIn.answer([&](ipp_t*, ipp_t* response) {
    // Read before `arrived` goes up. The test changes `version` only once it sees the arrival, so
    // the first exchange is sure to hold the old value.
    const int seen = version.load();  // the queue as it is when the request arrives
    if (arrived.fetch_add(1) == 0)
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ippAddSeparator(response);
    addQueue(response, "Label-Q", {seen == 1 ? "na_index-4x6_4x6in" : "custom_2x1in_2x1in"});
  });
  auto lookUp = [&] {
    // `onServer` waits for its result, so each look-up needs a thread of its own around it to
    // overlap with the others.
    return std::async(std::launch::async, [&] { return standIn.onServer([&] { return printSystem.queue("Label-Q"); }); });
  };
  auto mediaOf = [](const std::optional<CUPSQueue>& q) { return q && q->media.size() == 1 ? q->media[0].name : "?"; };
  auto first = lookUp();
  while (arrived == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  version = 2;  // changed after the first exchange was sent
  std::vector<std::future<std::optional<CUPSQueue>>> later;
  for (int i = 0; i < 3; ++i) later.push_back(lookUp());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Not an ASSERT: leaving the test here would keep the first request held, and destroying the
  // pending futures would then wait for it without end.
  EXPECT_EQ(arrived, 1) << "a look-up went out while another was under way";
  // Has to come before the first `get()`, which would otherwise wait on a request that is still
  // held.
  released = true;
  EXPECT_EQ(mediaOf(first.get()), "na_index-4x6_4x6in");
  for (auto& f : later) EXPECT_EQ(mediaOf(f.get()), "custom_2x1in_2x1in");
  EXPECT_EQ(arrived, 2);
  EXPECT_EQ(standIn.requests().size(), 2u);
}

// A minimal PPD with one paper of 288 by 432 points, which is 4 by 6 inches at 72 points to the
// inch. The text after the slash is the name people see.
std::string labelPPD(const std::string& paperName) {
  return "*PPD-Adobe: \"4.3\"\n*PageSize w288h432/" + paperName + ": \"\"\n*PaperDimension w288h432/" + paperName +
         ": \"288 432\"\n";
}

TEST_F(IPPStandInTests, EachQueuesPPDIsFetchedOnceUntilCUPSSaysItChanged) {
  // A name no queue of this machine's own cupsd has, so that the PPD comes from the stand-in.
  const std::string name = "orvane-standin-ppd-" + std::to_string(getpid());
  const std::string uri = standIn.printerURI(name);
  standIn.answer([&](ipp_t* request, ipp_t* response) {
    if (ippGetOperation(request) == IPP_OP_GET_PRINTER_ATTRIBUTES) {
      // libcups asks where the queue's PPD lives.
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr, uri.c_str());
      return;
    }
    addQueue(response, name, {"na_index-4x6_4x6in"});
  });
  const time_t changed = time(nullptr) - 3600;
  standIn.ppd(name, labelPPD("4 x 6 label"), changed);
  auto displayName = [&] {
    // A failed listing or a wrong number of queues becomes the text "no listing", so it fails the
    // comparison by name.
    auto queues = standIn.onServer([] { return CUPSPrinters::installedQueues(); });
    if (!queues || queues->size() != 1) return std::optional<std::string>("no listing");
    return queues->front().media.at(0).displayName;
  };
  EXPECT_EQ(displayName(), "4 x 6 label");
  EXPECT_EQ(displayName(), "4 x 6 label");
  EXPECT_EQ(displayName(), "4 x 6 label");
  // Three listings, one download: the later two had to make do with the copy already held.
  EXPECT_EQ(standIn.ppdDownloads(), 1);

  // Changed 1200 s after the first version, which was served with a Date of only 600 s after it. A
  // copy stamped with either server time is older than this and gets the new text. One stamped
  // with this machine's clock, about 3600 s after the first change, would look newer and be
  // answered 304.
  standIn.ppd(name, labelPPD("Shipping label"), changed + 1200);
  EXPECT_EQ(displayName(), "Shipping label");
  EXPECT_EQ(displayName(), "Shipping label");
  EXPECT_EQ(standIn.ppdDownloads(), 2);

  // CUPS failing to serve the PPD keeps the copy it served before.
  standIn.failPPDs(true);
  EXPECT_EQ(displayName(), "Shipping label");
}

}  // namespace
}  // namespace orvane
