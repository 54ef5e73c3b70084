/*
 * Drives the API client through a fake transport on a virtual clock, so that request building,
 * status handling and the sorting of failures are checked without a network. A test either
 * inspects what request() builds, or runs a coroutine such as send, exchange or answer to its end
 * with the fixture's run helper. The scripted transport is the shared state: status, body, headers
 * or failure are set before a call, and the recorded requests can be read after it. One test swaps
 * in a transport that sleeps, to cancel a call in flight.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

// Records each request and answers with a scripted status and body.
struct ScriptedTransport {
  std::vector<HTTPRequest> requests;
  int status = 200;
  std::string body = "{}";
  Headers headers;
  std::exception_ptr failure;

  // The lambda holds a pointer to this struct, so the script must stay in place for as long as a
  // transport made from it is used. The fields are read when a call runs, which lets a test change
  // status or failure between calls on one api. A request is recorded before a failure is thrown,
  // so a failed call still counts as sent.
  Transport transport() {
    return [this](HTTPRequest req) -> Task<HTTPAnswer> {
      requests.push_back(req);
      if (failure) std::rethrow_exception(failure);
      co_return HTTPAnswer{body, HTTPResponse{status, headers}};
    };
  }
};

struct Echo {
  std::string text;
  static Echo fromJSON(const JSON& v) { return Echo{json::requireString(v, "text")}; }
};

class Pipeline : public ::testing::Test {
 protected:
  asio::io_context io;
  test::VirtualClock clock;
  // Must stay above api: members are initialised in order of declaration, and api's initialiser
  // calls script.transport().
  ScriptedTransport script;
  PrintAgentAPI api{"https://store.example", "1.2.3", script.transport()};

  template <class T>
  T run(Task<T> task) {
    return test::runTask(io, clock, std::move(task));
  }
};

TEST_F(Pipeline, HeadersWithoutKeyAndBody) {
  auto req = api.request("GET", "jobs/paj_1/pdf", std::nullopt, std::nullopt, 120);
  EXPECT_EQ(req.url, "https://store.example/api/print-agent/jobs/paj_1/pdf");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.timeout, 120);
  // Without a key there is no authorization header, and without a body no content-type.
  EXPECT_EQ(req.headers, (Headers{{"x-print-agent-version", "1.2.3"}, {"accept", "application/json"}}));
  EXPECT_FALSE(req.body);
}

TEST_F(Pipeline, HeadersWithKeyAndBodyInOrder) {
  auto req = api.request("POST", "jobs/x/claim", DeviceKey("k-1"), OrderedJSON{{"claimNonce", "n"}}, 60);
  EXPECT_EQ(req.headers, (Headers{{"x-print-agent-version", "1.2.3"},
                                  {"accept", "application/json"},
                                  {"authorization", "Bearer k-1"},
                                  {"content-type", "application/json"}}));
  EXPECT_EQ(req.body, R"({"claimNonce":"n"})");
}

TEST_F(Pipeline, QuerySurvivesResolution) {
  // The question mark has to reach the URL as it is. Escaped as part of the path it would become
  // %3F and the query would be lost.
  EXPECT_EQ(api.request("GET", "jobs?wait=25", DeviceKey("k"), std::nullopt, 45).url,
            "https://store.example/api/print-agent/jobs?wait=25");
}

TEST_F(Pipeline, PathThatFormsNoAddressFailsBeforeSending) {
  EXPECT_THROW(api.request("POST", "jobs/paj 1/claim", DeviceKey("k"), std::nullopt, 60), InvalidAddress);
  EXPECT_THROW(api.request("POST", "jobs/paj\n1/claim", DeviceKey("k"), std::nullopt, 60), InvalidAddress);
  // The same bad id through a full call: the exception has to come before the transport runs,
  // which the empty request list below proves.
  EXPECT_THROW(run(api.claim("paj 1", "n", DeviceKey("k"))), InvalidAddress);
  EXPECT_TRUE(script.requests.empty());
}

TEST_F(Pipeline, BodyThatCannotBeEncodedFailsBeforeSending) {
  // JSON has no way to write infinity, and the byte 0xFF below can't occur in UTF-8, so neither
  // body has a valid encoding.
  OrderedJSON body = {{"x", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(api.request("PUT", "printers", DeviceKey("k"), body, 10), EncodingError);
  OrderedJSON badText = {{"x", std::string("\xff")}};
  EXPECT_THROW(api.request("PUT", "printers", DeviceKey("k"), badText, 10), EncodingError);
}

TEST_F(Pipeline, StatusBoundaries) {
  script.body = R"({"text":"hi"})";
  // 200 and 299 are the two ends of the success range; 199 and 300 below lie just outside it.
  for (int status : {200, 299}) {
    script.status = status;
    EXPECT_EQ(run(api.send<Echo>("GET", "x", std::nullopt, std::nullopt, 5)).text, "hi");
  }
  // The body still decodes as an Echo, so the error can only come from the status.
  for (int status : {199, 300, 304, 500}) {
    script.status = status;
    EXPECT_THROW(run(api.send<Echo>("GET", "x", std::nullopt, std::nullopt, 5)), ServerError) << status;
  }
}

TEST_F(Pipeline, RetryAfterHeaderIsFoundInAnyCase) {
  script.status = 429;
  script.body = "";
  script.headers = {{"Retry-After", "120"}};
  try {
    run(api.exchange(api.request("GET", "x", std::nullopt, std::nullopt, 5)));
    FAIL();
  } catch (const ServerError& e) {
    EXPECT_EQ(e, ServerError::rateLimited(120.0));
  }
}

TEST_F(Pipeline, UndecodableAnswersAreUnexpected) {
  // The status stays at 200, so each error comes from decoding: text that doesn't parse, an object
  // without the field, a list, or a field of the wrong type.
  for (std::string body : {"", "{}", "[]", "{\"text\":5}", "not json"}) {
    script.body = body;
    try {
      run(api.send<Echo>("GET", "x", std::nullopt, std::nullopt, 5));
      FAIL() << body;
    } catch (const ServerError& e) {
      EXPECT_EQ(e, ServerError::unexpectedResponse()) << body;
    }
  }
}

TEST_F(Pipeline, TransportFailuresAreSorted) {
  // The error field matters only where cancellation is false, and a row that leaves it out expects
  // unreachable.
  struct Case {
    std::exception_ptr failure;
    bool cancellation;
    ServerError error = ServerError::unreachable();
  };
  std::vector<Case> cases = {
      {std::make_exception_ptr(TransportError(TransportError::Kind::failed, "refused")), false},
      {std::make_exception_ptr(TransportError(TransportError::Kind::notHTTP, "not http")), false},
      {std::make_exception_ptr(std::runtime_error("anything")), false},
      // The server answered, but with more than the call takes: an answer it cannot use.
      {std::make_exception_ptr(TransportError(TransportError::Kind::tooLarge, "too large")), false,
       ServerError::unexpectedResponse()},
      {std::make_exception_ptr(TransportError(TransportError::Kind::cancelled, "cancelled")), true},
      {std::make_exception_ptr(Cancelled()), true},
      {std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), true},
  };
  for (auto& c : cases) {
    script.failure = c.failure;
    try {
      run(api.answer(api.request("GET", "x", std::nullopt, std::nullopt, 5)));
      FAIL();
    } catch (const Cancelled&) {
      EXPECT_TRUE(c.cancellation);
    } catch (const ServerError& e) {
      EXPECT_FALSE(c.cancellation);
      EXPECT_EQ(e, c.error);
    }
  }
}

TEST_F(Pipeline, CancellingTheCallerWhileTheTransportWaitsIsCancellation) {
  // The transport sleeps for 30 virtual seconds and the test cancels after 1, so the call is still
  // waiting inside the transport at that moment.
  PrintAgentAPI slow{"https://store.example", "1", [this](HTTPRequest) -> Task<HTTPAnswer> {
                       co_await clock.sleepFor(std::chrono::seconds(30));
                       co_return HTTPAnswer{"{}", {200, {}}};
                     }};
  std::exception_ptr failure;
  bool ended = false;
  // The api comes in as a parameter and not as a capture, because captures live in the lambda
  // object while parameters are kept in the coroutine's own frame.
  auto call = [](const PrintAgentAPI& api) -> Task<void> {
    co_await api.answer(api.request("GET", "x", std::nullopt, std::nullopt, 5));
  };
  auto handle = spawnTask(io.get_executor(), call(slow), [&](std::exception_ptr e) { failure = e; ended = true; });
  test::runFor(io, clock, std::chrono::seconds(1));
  handle.cancel();
  // The completion handler writes to the locals above by reference, so the test has to see it run
  // before those locals go away.
  ASSERT_TRUE(test::runUntil(io, clock, [&] { return ended; }));
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
}

TEST(DeviceKeyJSON, BareString) {
  EXPECT_EQ(DeviceKey("abc").toJSON().dump(), "\"abc\"");
  EXPECT_EQ(DeviceKey::fromJSON(JSON("")).rawValue, "");
  // The key is the bare text itself; an object that wraps it is refused, and so is null.
  EXPECT_THROW(DeviceKey::fromJSON(JSON::object({{"rawValue", "abc"}})), DecodingError);
  EXPECT_THROW(DeviceKey::fromJSON(JSON(nullptr)), DecodingError);
}

}  // namespace
}  // namespace orvane
