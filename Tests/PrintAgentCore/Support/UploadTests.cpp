/*
 * Sends support logs through PrintAgentAPI to a local HTTP server and checks the request that
 * arrives and the outcome or error that comes back. A test picks the answer with answerWith, runs
 * one upload on its own thread, then reads what was recorded on either side of the wire. The
 * server's handler runs on another thread, so what the two share is guarded by the mutex. The
 * handler can also be held back, which keeps an upload in flight long enough to cancel it.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "OutcomePrinting.hpp"
#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Support/SupportLog.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

// A copy of what the handler saw, since httplib's request does not outlive the handler call.
struct Received {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A store server on 127.0.0.1 that answers "support-logs" with a chosen status, body and headers.
class SupportLogUpload : public testing::Test {
 protected:
  asio::io_context io;
  test::VirtualClock clock;
  test::TestServer server;
  // Guards hold, received, status, answer and answerHeaders, which the handler's thread and the
  // test's thread both use.
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;  // the handler waits until released
  std::vector<Received> received;
  // Requests as the API hands them to the transport, before curl sees them. They still show the
  // timeout and repeated headers, which the map in Received cannot.
  std::vector<HTTPRequest> sent;
  int status = 201;
  std::string answer = R"({"reference":"SL-1001"})";
  httplib::Headers answerHeaders;
  std::unique_ptr<PrintAgentAPI> api;

  void SetUp() override {
    // The pattern takes every POST path, so a wrong path is recorded and fails the path check
    // instead of getting a 404.
    server.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex);
      Received r{req.method, req.path, req.body, {}};
      for (auto& [name, value] : req.headers) {
        std::string lower;
        // The cast comes first because tolower is undefined for a negative char.
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        r.headers[lower] = value;
      }
      // Recorded before the wait, so a test can tell that the request has arrived while its answer
      // is still held back.
      received.push_back(std::move(r));
      // Waiting gives up the mutex, so the test can read received and call release in the
      // meantime. With hold false it passes straight through.
      released.wait(lock, [this] { return !hold; });
      res.status = status;
      for (auto& [k, v] : answerHeaders) res.set_header(k, v);
      res.set_content(answer, "application/json");
    });
    server.start();
    Transport curl = curlTransport({.allowHTTP = true});
    Transport recording = [this, curl](HTTPRequest req) -> Task<HTTPAnswer> {
      // Recorded before curl runs, so a request that then fails to connect is kept too.
      sent.push_back(req);
      co_return co_await curl(std::move(req));
    };
    // The base URL ends in a slash here, so the path check in the first test also covers joining
    // without a double slash.
    api = std::make_unique<PrintAgentAPI>(server.baseURL() + "/", "3.1.0", recording);
  }
  void TearDown() override {
    // First of all, since a handler still waiting on hold would keep the server from stopping, for
    // example after an ASSERT left the test early.
    release();
    api.reset();  // closes the transport's kept-alive connections before the server waits on them
    server.stop();
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    released.notify_all();
  }
  // Leaving out the headers clears those of an earlier call.
  void answerWith(int s, std::string body, httplib::Headers headers = {}) {
    std::lock_guard lock(mutex);
    status = s;
    answer = std::move(body);
    answerHeaders = std::move(headers);
  }

  // Each call draws a new random id, so a test that compares bytes must keep one submission and
  // send it twice. The curly quotes, the ellipsis and the middle dot put multi-byte UTF-8 into the
  // body.
  static SupportLogSubmission submission() {
    PrintLogEntry e;
    e.at = "2025-03-07T14:05:09Z";
    e.printerName = "Zebra “ZD421”";
    e.outcome = PrintLogEntry::Outcome::failed;
    e.message = "Out of labels…";
    e.jobId = "paj_1";
    return SupportLogSubmission(SupportLogSubmission::UUID::random(), "3.1.0", "macOS Debian", "Help · please", {},
                                {e});
  }

  SupportLogOutcome upload(const SupportLogSubmission& s) {
    return test::runTask(io, clock, api->sendSupportLog(s, DeviceKey("dk_secret")));
  }
  // Hands back the exception itself, so that a test can pass it to SupportLogOutcome::fromError.
  // An upload that succeeds fails the test and gives null.
  std::exception_ptr uploadFailure(const SupportLogSubmission& s) {
    try {
      upload(s);
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the upload did not fail";
    return nullptr;
  }
  ServerError serverError(const SupportLogSubmission& s) {
    auto failure = uploadFailure(s);
    if (auto* e = failureAs<ServerError>(failure)) return *e;
    ADD_FAILURE() << "not a ServerError";
    // Only there to return something; the test has already failed by now.
    return ServerError::pollReplaced();
  }
};

TEST_F(SupportLogUpload, PostsTheBodyBytesUnchangedWithKeyAndJSONType) {
  auto s = submission();
  EXPECT_EQ(upload(s), SupportLogOutcome::sent("SL-1001"));
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 1u);
  Received r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/print-agent/support-logs");
  EXPECT_EQ(r.body, s.body);
  EXPECT_EQ(r.headers["authorization"], "Bearer dk_secret");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["x-print-agent-version"], "3.1.0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timeout, 90);
  // Counted on the sent request because the received map folds repeated names into one entry.
  int contentTypes = 0;
  for (auto& [name, value] : sent[0].headers) contentTypes += asciiCaseInsensitiveEqual(name, "content-type");
  EXPECT_EQ(contentTypes, 1);
}

TEST_F(SupportLogUpload, TheSameSubmissionTwiceSendsIdenticalBytes) {
  auto s = submission();
  upload(s);
  // A 409 that carries a reference is an outcome and not an exception, so the second upload
  // returns normally.
  answerWith(409, R"({"reference":"SL-1","error":"files_not_attached"})");
  upload(s);
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, received[1].body);
  EXPECT_EQ(JSON::parse(received[1].body).at("submissionId"), s.id.lowercasedString());
}

// With a string reference, 200, 201 and 299 all mean sent, and 409 means partly sent. The last
// flag of partlySent is true just for the exact code files_not_attached: "Files_Not_Attached"
// gives false. A missing message becomes "".
TEST_F(SupportLogUpload, AnswersThatCarryAReference) {
  struct Case {
    int status;
    std::string body;
    SupportLogOutcome outcome;
  };
  const std::vector<Case> cases = {
      {201, R"({"reference":"SL-9","message":"ignored","other":1})", SupportLogOutcome::sent("SL-9")},
      {200, R"({"reference":"SL-9","error":null})", SupportLogOutcome::sent("SL-9")},
      {299, R"({"reference":"SL-9"})", SupportLogOutcome::sent("SL-9")},
      {409, R"({"reference":"SL-8","error":"files_not_attached","message":"Upload the files again."})",
       SupportLogOutcome::partlySent("SL-8", "Upload the files again.", true)},
      {409, R"({"reference":"SL-8","error":"send_failed","message":"Mail is down."})",
       SupportLogOutcome::partlySent("SL-8", "Mail is down.", false)},
      {409, R"({"reference":"SL-8"})", SupportLogOutcome::partlySent("SL-8", "", false)},
      {409, R"({"reference":"SL-8","error":"Files_Not_Attached"})", SupportLogOutcome::partlySent("SL-8", "", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answerWith(c.status, c.body);
    EXPECT_EQ(upload(submission()), c.outcome);
  }
}

// A success status needs a string reference, and a message of the wrong type spoils the answer
// even when the reference is good. A 409 without a reference is an ordinary server error with its
// code and message.
TEST_F(SupportLogUpload, AnswersWithoutAReadableReferenceAreServerErrors) {
  struct Case {
    int status;
    std::string body;
    ServerError error;
  };
  const std::vector<Case> cases = {
      {200, "{}", ServerError::unexpectedResponse()},
      {201, R"({"reference":null})", ServerError::unexpectedResponse()},
      {201, R"({"reference":42})", ServerError::unexpectedResponse()},
      {200, R"({"reference":"SL-1","message":7})", ServerError::unexpectedResponse()},
      {200, "not json", ServerError::unexpectedResponse()},
      {409, R"({"ok":false,"error":"files_not_attached","message":"No files."})",
       ServerError::other(409, "files_not_attached", "No files.")},
      {413, R"({"ok":false,"error":"support_log_too_large"})", ServerError::other(413, "support_log_too_large", std::nullopt)},
      // Any other status with a reference is still a failure.
      {500, R"({"ok":false,"reference":"SL-1","message":"Oops"})", ServerError::other(500, std::nullopt, "Oops")},
      {403, R"({"ok":false,"error":"device_removed","message":""})", ServerError::deviceRemoved("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answerWith(c.status, c.body);
    // The streamed text is evaluated only when the check fails, and it then uploads once more to
    // describe the error.
    EXPECT_EQ(serverError(submission()), c.error) << serverError(submission()).description();
  }
}

// The header's 120 seconds reach the outcome as a number and the user as "2 minutes".
TEST_F(SupportLogUpload, RateLimitCarriesRetryAfterIntoTheOutcome) {
  answerWith(429, R"({"ok":false,"error":"support_log_rate_limited"})", {{"Retry-After", "120"}});
  auto error = uploadFailure(submission());
  EXPECT_EQ(SupportLogOutcome::fromError(error), SupportLogOutcome::rateLimited(120));
  EXPECT_EQ(SupportLogOutcome::fromError(error).detail(), "Please try again in 2 minutes.");
}

TEST_F(SupportLogUpload, NoServerIsUnreachableAndRetryable) {
  // TearDown stops the server again, so stop has to allow a second call.
  server.stop();
  auto error = uploadFailure(submission());
  EXPECT_EQ(SupportLogOutcome::fromError(error),
            SupportLogOutcome::failed("Can’t reach Orvane. Check this computer’s internet connection and try again.", true));
}

TEST_F(SupportLogUpload, CancelledUploadThrowsCancelled) {
  {
    std::lock_guard lock(mutex);
    // Holds the answer back, so the upload cannot finish before it is cancelled.
    hold = true;
  }
  std::exception_ptr failure;
  bool ended = false;
  // The API and the submission are parameters and not captures: the coroutine's frame keeps its
  // parameters, while the lambda's captures would go with the temporary closure at the end of this
  // statement.
  TaskHandle handle = spawnTask(io.get_executor(), [](const PrintAgentAPI& api, SupportLogSubmission s) -> Task<void> {
    co_await api.sendSupportLog(std::move(s), DeviceKey("k"));
  }(*api, submission()), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  // Cancelling waits until the handler has the request, so it hits a transfer under way and not
  // one that has yet to start.
  ASSERT_TRUE(test::runUntil(io, clock, [&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  handle.cancel();
  ASSERT_TRUE(test::runUntil(io, clock, [&] { return ended; }));
  release();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(isCancellation(failure));
  // Shown to a user, a cancellation reads as a general failure that can be tried again.
  EXPECT_EQ(SupportLogOutcome::fromError(failure), SupportLogOutcome::failed("The log couldn’t be sent. Try again.", true));
}

}  // namespace
}  // namespace orvane
