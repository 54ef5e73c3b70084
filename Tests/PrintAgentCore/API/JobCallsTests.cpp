// The five job calls as they go over the wire: paths, time-outs, bodies and how answers read.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "PrintAgentCore/API/JobOffer.hpp"
#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

// Mixed letter case matters here: the URL checks below compare the whole id, so a call that
// changed its case on the way into the path would fail.
constexpr const char* kJob = "paj_0123456789abcdef0123456789ABCDEF0123";

// Each test sets `status` and `body`, runs a call to its end, then looks at what was sent through
// `last()` or `sentBody()`. No socket is opened, because the lambda given to `api` stands in for
// the transport.
class JobCalls : public ::testing::Test {
 protected:
  asio::io_context io;
  test::VirtualClock clock;
  std::vector<HTTPRequest> requests;
  int status = 200;
  std::string body = R"({"ok":true})";
  // Reads `body` and `status` when a request arrives, so a test can change them between calls on
  // the same `api`. The request is recorded before the answer is given, which keeps `last()` valid
  // after a call that throws.
  PrintAgentAPI api{"https://store.example", "1.2.3", [this](HTTPRequest req) -> Task<HTTPAnswer> {
                      requests.push_back(req);
                      co_return HTTPAnswer{body, HTTPResponse{status, {}}};
                    }};
  const DeviceKey key{"device-key"};

  template <class T>
  T run(Task<T> task) {
    return test::runTask(io, clock, std::move(task));
  }

  // Needs at least one earlier call, since `back()` on an empty vector is undefined.
  const HTTPRequest& last() const { return requests.back(); }
  // `value()` throws for a request without a body, so a missing body ends the test instead of
  // comparing as empty.
  JSON sentBody() const { return JSON::parse(last().body.value()); }
};

TEST_F(JobCalls, PollPathAndTimeOutFollowTheWait) {
  body = R"({"jobs":[]})";
  struct Case {
    std::int64_t wait;
    const char* url;
    double timeout;
  };
  // Both rows fit the wait plus 20 seconds: 25 gives 45 and 0 gives 20. The margin leaves a server
  // that holds the poll for the full wait time to answer before the client gives up.
  for (const Case& c : {Case{25, "https://store.example/api/print-agent/jobs?wait=25", 45},
                        Case{0, "https://store.example/api/print-agent/jobs?wait=0", 20}}) {
    JobOffers offers = run(api.jobs(key, c.wait));
    EXPECT_TRUE(offers.isEmpty());
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().url, c.url);
    EXPECT_EQ(last().timeout, c.timeout);
    EXPECT_EQ(last().maxAnswerBytes, kMaxJSONAnswerBytes);
    EXPECT_EQ(last().header("authorization"), "Bearer device-key");
    EXPECT_FALSE(last().body);
    EXPECT_FALSE(last().header("content-type"));
  }
}

TEST_F(JobCalls, PollWithoutAJobsListIsUnexpected) {
  // No list, an object in its place and an empty body must each raise an error; read as an empty
  // list, they would look like a poll with no work.
  for (std::string answer : {"{}", R"({"jobs":{}})", ""}) {
    body = answer;
    try {
      run(api.jobs(key, 25));
      ADD_FAILURE() << answer;
    } catch (const ServerError& e) {
      EXPECT_EQ(e, ServerError::unexpectedResponse()) << answer;
    }
  }
}

TEST_F(JobCalls, ClaimSendsTheNonceAndReadsAlreadyClaimed) {
  body = R"({"alreadyClaimed":true})";
  EXPECT_EQ(run(api.claim(kJob, "nonce-1", key)), PrintAgentAPI::Claim::alreadyClaimed);
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(last().url, std::string("https://store.example/api/print-agent/jobs/") + kJob + "/claim");
  EXPECT_EQ(last().timeout, 60);
  EXPECT_EQ(last().header("content-type"), "application/json");
  EXPECT_EQ(sentBody(), JSON({{"claimNonce", "nonce-1"}}));

  // Unknown fields are ignored, and an explicit false is what means the claim succeeded.
  body = R"({"alreadyClaimed":false,"other":1})";
  EXPECT_EQ(run(api.claim(kJob, "nonce-1", key)), PrintAgentAPI::Claim::claimed);

  // None of these may pass for false, because false counts as a successful claim.
  for (std::string answer : {"{}", R"({"alreadyClaimed":"yes"})", R"({"alreadyClaimed":null})"}) {
    body = answer;
    try {
      run(api.claim(kJob, "nonce-1", key));
      ADD_FAILURE() << answer;
    } catch (const ServerError& e) {
      EXPECT_EQ(e, ServerError::unexpectedResponse()) << answer;
    }
  }
}

TEST_F(JobCalls, ResultBodies) {
  run(api.report(JobResult::done(), kJob, key));
  EXPECT_EQ(last().url, std::string("https://store.example/api/print-agent/jobs/") + kJob + "/result");
  EXPECT_EQ(last().timeout, 60);
  EXPECT_EQ(sentBody(), JSON({{"outcome", "done"}}));

  // An empty message is still sent as a key with empty text, not dropped.
  run(api.report(JobResult::failed(""), kJob, key));
  EXPECT_EQ(sentBody(), JSON({{"outcome", "failed"}, {"message", ""}}));

  run(api.report(JobResult::failed("Paper \u201cA6\u201d is missing \u2026"), kJob, key));
  EXPECT_EQ(sentBody(), JSON({{"outcome", "failed"}, {"message", "Paper \u201cA6\u201d is missing \u2026"}}));
}

TEST_F(JobCalls, ConditionBodyAlwaysHoldsTheKey) {
  run(api.reportPrinterCondition(PrinterCondition::outOfPaper, kJob, key));
  EXPECT_EQ(last().url, std::string("https://store.example/api/print-agent/jobs/") + kJob + "/printer-condition");
  EXPECT_EQ(last().timeout, 60);
  EXPECT_EQ(sentBody(), JSON({{"condition", "out_of_paper"}}));

  run(api.reportPrinterCondition(std::nullopt, kJob, key));
  JSON ended = sentBody();
  // Must stay an ASSERT ahead of the next check: `[]` on a mutable JSON object inserts null for a
  // missing key, so the null check alone would pass without the key.
  ASSERT_TRUE(ended.contains("condition"));
  EXPECT_TRUE(ended["condition"].is_null());
}

TEST_F(JobCalls, AcknowledgementMustReadButItsValueIsNotUsed) {
  body = R"({"ok":false})";
  EXPECT_NO_THROW(run(api.report(JobResult::done(), kJob, key)));
  EXPECT_NO_THROW(run(api.reportPrinterCondition(std::nullopt, kJob, key)));

  // The answer needs a boolean `ok`; a missing one, an empty body and the text "false" are all
  // refused.
  for (std::string answer : {"{}", "", R"({"ok":"false"})"}) {
    body = answer;
    try {
      run(api.report(JobResult::done(), kJob, key));
      ADD_FAILURE() << answer;
    } catch (const ServerError& e) {
      EXPECT_EQ(e, ServerError::unexpectedResponse()) << answer;
    }
  }
}

TEST_F(JobCalls, PDFBytesComeBackUntestedAndErrorsAreServerErrors) {
  body = "";
  EXPECT_EQ(run(api.pdf(kJob, key)), "");
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().url, std::string("https://store.example/api/print-agent/jobs/") + kJob + "/pdf");
  EXPECT_EQ(last().timeout, 120);
  EXPECT_EQ(last().header("accept"), "application/json");
  EXPECT_EQ(last().maxAnswerBytes, kMaxDocumentAnswerBytes);  // every other call takes JSON's smaller cap

  // The length is given because the bytes hold a NUL: nine for the header line, then the NUL and
  // 0xff make 11. Built from the literal alone, the string would stop after nine.
  body = std::string("%PDF-1.4\n\0\xff", 11);
  EXPECT_EQ(run(api.pdf(kJob, key)), body);

  status = 404;
  body = R"({"ok":false,"error":"job_not_found"})";
  try {
    run(api.pdf(kJob, key));
    ADD_FAILURE();
  } catch (const ServerError& e) {
    EXPECT_EQ(e, ServerError::jobUnavailable(ServerError::Code::jobNotFound));
  }
}

// Only a body past the document cap makes a label too large to print; a head past its own cap
// is an answer the call cannot use, tried again like any other.
TEST_F(JobCalls, OnlyABodyPastTheCapIsADocumentTooLarge) {
  for (auto kind : {TransportError::Kind::tooLarge, TransportError::Kind::headTooLarge}) {
    PrintAgentAPI failing{"https://store.example", "1.2.3", [kind](HTTPRequest) -> Task<HTTPAnswer> {
                            // The `co_return` after the throw is never reached, but it makes the
                            // lambda a coroutine, so the error comes out of the awaited task as a
                            // real transport's would.
                            throw TransportError(kind, "past a cap");
                            co_return HTTPAnswer{};
                          }};
    std::exception_ptr failure;
    try {
      run(failing.pdf(kJob, key));
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    if (kind == TransportError::Kind::tooLarge) {
      EXPECT_TRUE(failureAs<DocumentTooLarge>(failure));
    } else {
      EXPECT_FALSE(failureAs<DocumentTooLarge>(failure));
      auto* error = failureAs<ServerError>(failure);
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, ServerError::unexpectedResponse());
    }
  }
}

}  // namespace
}  // namespace orvane
