// The pairing, heartbeat and printer-list calls against a local HTTP server over the product
// transport.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <limits>
#include <mutex>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/PairingStore.hpp"
#include "PrintAgentCore/Printers/ReportedPrinter.hpp"
#include "Support/TestServer.hpp"
#include "Support/VirtualTime.hpp"

namespace orvane {
namespace {

// What the server saw of one request.
struct Received {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  // Tells an absent header from an empty one, which header() cannot, as it returns "" for both.
  // Names must be given in lower case, the form in which the handler stores them.
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A call passes from api through the recording transport, which fills sent, and on through curl to
// the server, whose handler fills received. The first shows what the API asked for, such as
// time-outs, and the second what really went over the wire. The handler runs on the server's own
// threads, so received, status and answer are touched only under the mutex.
class PairingCalls : public ::testing::Test {
 protected:
  asio::io_context io;
  test::VirtualClock clock;
  test::TestServer server;
  std::mutex mutex;
  std::vector<Received> received;
  std::vector<HTTPRequest> sent;  // as handed to the transport
  int status = 200;
  std::string answer = "{}";

  // A pointer because the API needs the server's address, which SetUp reads once the server has
  // started.
  std::unique_ptr<PrintAgentAPI> api;

  // Handlers go in before the server starts, and the API is built last from its address. Only POST
  // and PUT are routed, whatever the path, so a call that used another method would not be
  // recorded.
  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      Received r{req.method, req.path, {}, req.body};
      for (auto& [name, value] : req.headers) {
        std::string lower;
        // The cast to unsigned char is required: tolower is undefined for negative values other
        // than EOF, which a plain char may hold.
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        r.headers[lower] = value;
      }
      // Stored before the answer goes out, so the request is already in received when the client's
      // call returns.
      received.push_back(std::move(r));
      res.status = status;
      res.set_content(answer, "application/json");
    };
    server.server().Post(".*", handler);
    server.server().Put(".*", handler);
    server.start();
    // The test server speaks plain HTTP, which the transport has to be told to allow.
    Transport curl = curlTransport(CurlTransportOptions{.caFile = "", .allowHTTP = true});
    Transport recording = [this, curl](HTTPRequest req) -> Task<HTTPAnswer> {
      // Copied before the request is moved into curl, and before the wait, so requests that then
      // fail are recorded too.
      sent.push_back(req);
      co_return co_await curl(std::move(req));
    };
    // The added slash checks joining: paths must arrive as "/api/...", not "//api/...".
    api = std::make_unique<PrintAgentAPI>(server.baseURL() + "/", "2.3.4", recording);
  }

  // Holds for every following request until it is called again, so a loop can change the answer
  // between calls.
  void answerWith(int s, std::string body) {
    std::lock_guard lock(mutex);
    status = s;
    answer = std::move(body);
  }

  template <class T>
  T run(Task<T> task) {
    return test::runTask(io, clock, std::move(task));
  }

  // For tests that make a single call, since received is never cleared and a second request would
  // fail the count. The copy lets the caller read it after the lock is released. If nothing
  // arrived, the expectation fails and an empty value stands in, as back() would be undefined.
  Received only() {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), 1u);
    return received.empty() ? Received{} : received.back();
  }

  // Hands back the ServerError of a call that should fail; other exceptions pass through. If the
  // call succeeds, the failure is recorded and pollReplaced() is returned merely to have a value.
  // No test here expects that error, so the caller's comparison fails as well.
  template <class T>
  ServerError failure(Task<T> task) {
    try {
      run(std::move(task));
    } catch (const ServerError& e) {
      return e;
    }
    ADD_FAILURE() << "the call did not fail with a ServerError";
    return ServerError::pollReplaced();
  }
};

// The space, hyphen and newline arrive unchanged, so any tidying of typed codes is up to the
// caller.
TEST_F(PairingCalls, LookUpSendsTheCodeAsGivenWithoutKey) {
  answerWith(200, R"({"storeName":"Corner Shop","storeDomain":"corner.example","extra":1})");
  auto store = run(api->lookUpPairingCode(" AB12C-DE34F\n"));
  EXPECT_EQ(store, (PrintAgentAPI::PairingCodeStore{"Corner Shop", "corner.example"}));
  Received r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/print-agent/pairing/lookup");
  EXPECT_FALSE(r.has("authorization"));
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-print-agent-version"), "2.3.4");
  EXPECT_EQ(JSON::parse(r.body), (JSON{{"code", " AB12C-DE34F\n"}}));
  EXPECT_EQ(sent.at(0).timeout, 60);
}

// An empty domain reads as none, the same as null or a missing member, but a blank one is kept.
// The name must be a string, though it may be empty. A domain of the wrong type fails the whole
// answer instead of being dropped.
TEST_F(PairingCalls, LookUpAnswers) {
  using Store = PrintAgentAPI::PairingCodeStore;
  struct Case {
    const char* body;
    std::optional<Store> expected;  // nothing: unexpectedResponse
  };
  const Case cases[] = {
      {R"({"storeName":"S","storeDomain":"s.example"})", Store{"S", "s.example"}},
      {R"({"storeName":"S","storeDomain":""})", Store{"S", std::nullopt}},
      {R"({"storeName":"S","storeDomain":null})", Store{"S", std::nullopt}},
      {R"({"storeName":"S"})", Store{"S", std::nullopt}},
      {R"({"storeName":"S","storeDomain":" "})", Store{"S", " "}},
      {R"({"storeName":""})", Store{"", std::nullopt}},
      {R"({"storeDomain":"s.example"})", std::nullopt},
      {R"({"storeName":null})", std::nullopt},
      {R"({"storeName":7})", std::nullopt},
      {R"({"storeName":"S","storeDomain":7})", std::nullopt},
      {R"(["S"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answerWith(200, c.body);
    if (c.expected) {
      EXPECT_EQ(run(api->lookUpPairingCode("CODE")), *c.expected);
    } else {
      EXPECT_EQ(failure(api->lookUpPairingCode("CODE")), ServerError::unexpectedResponse());
    }
  }
}

// The error code in the body has to reach the caller as its own kind of error, not as a general
// failure with a status.
TEST_F(PairingCalls, LookUpFailuresAreServerErrors) {
  answerWith(404, R"({"ok":false,"error":"pairing_code_invalid"})");
  EXPECT_EQ(failure(api->lookUpPairingCode("CODE")), ServerError::pairingCodeInvalid());
  answerWith(410, R"({"ok":false,"error":"pairing_code_expired"})");
  EXPECT_EQ(failure(api->lookUpPairingCode("CODE")), ServerError::pairingCodeExpired());
}

// Without a pairing to replace, there is no key to send. The appVersion in the body is the version
// given to the API's constructor.
TEST_F(PairingCalls, FirstRedeemSendsNoKey) {
  answerWith(200, R"({"key":"dk_new","storeName":"Corner Shop","storeDomain":"corner.example"})");
  Pairing pairing = run(api->redeemPairingCode("AB12CDE34F", "Front desk", std::nullopt));
  EXPECT_EQ(pairing, (Pairing{DeviceKey("dk_new"), "Corner Shop", "corner.example"}));
  Received r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/print-agent/pairing/redeem");
  EXPECT_FALSE(r.has("authorization"));
  EXPECT_EQ(JSON::parse(r.body),
            (JSON{{"code", "AB12CDE34F"}, {"computerName", "Front desk"}, {"appVersion", "2.3.4"}}));
  EXPECT_EQ(sent.at(0).timeout, 60);
}

// The old key authorises the request, while the returned pairing must hold the new one.
TEST_F(PairingCalls, RedeemReplacingSendsTheReplacedKey) {
  answerWith(200, R"({"key":"dk_new","storeName":"Corner Shop"})");
  Pairing pairing = run(api->redeemPairingCode("AB12CDE34F", "Front desk", DeviceKey("dk_old")));
  EXPECT_EQ(pairing, (Pairing{DeviceKey("dk_new"), "Corner Shop", std::nullopt}));
  EXPECT_EQ(only().header("authorization"), "Bearer dk_old");
}

TEST_F(PairingCalls, RedeemAnswersAndFailures) {
  // A success status without a key is no pairing, so it counts as an unexpected response.
  answerWith(200, R"({"storeName":"Corner Shop"})");
  EXPECT_EQ(failure(api->redeemPairingCode("C", "N", std::nullopt)), ServerError::unexpectedResponse());
  answerWith(409, R"({"ok":false,"error":"pairing_code_used"})");
  EXPECT_EQ(failure(api->redeemPairingCode("C", "N", DeviceKey("k"))), ServerError::pairingCodeUsed());
  // The server's own message is carried along inside the error.
  answerWith(403, R"({"ok":false,"error":"device_removed","message":"Removed from the store."})");
  EXPECT_EQ(failure(api->redeemPairingCode("C", "N", DeviceKey("k"))),
            ServerError::deviceRemoved("Removed from the store."));
}

TEST_F(PairingCalls, HeartbeatHasNoBodyAndNoContentType) {
  answerWith(200, R"({"updateRequired":false,"serverTime":"x"})");
  EXPECT_EQ(run(api->heartbeat(DeviceKey("dk_1"))), PrintAgentAPI::Heartbeat{false});
  Received r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/print-agent/heartbeat");
  EXPECT_EQ(r.header("authorization"), "Bearer dk_1");
  EXPECT_FALSE(r.has("content-type"));
  EXPECT_EQ(r.body, "");
  // The server sees "" for a missing body and an empty one alike; only the recorded request shows
  // that none was set.
  EXPECT_FALSE(sent.at(0).body);
  EXPECT_EQ(sent.at(0).timeout, 15);
}

// The flag must be a JSON boolean. Neither 1 nor "true" is converted, and a missing flag is not
// taken as false.
TEST_F(PairingCalls, HeartbeatAnswers) {
  struct Case {
    const char* body;
    std::optional<bool> updateRequired;  // nothing: unexpectedResponse
  };
  const Case cases[] = {
      {R"({"updateRequired":true})", true},
      {R"({"updateRequired":false})", false},
      {R"({})", std::nullopt},
      {R"({"updateRequired":null})", std::nullopt},
      {R"({"updateRequired":"true"})", std::nullopt},
      {R"({"updateRequired":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answerWith(200, c.body);
    if (c.updateRequired) {
      EXPECT_EQ(run(api->heartbeat(DeviceKey("k"))), PrintAgentAPI::Heartbeat{*c.updateRequired});
    } else {
      EXPECT_EQ(failure(api->heartbeat(DeviceKey("k"))), ServerError::unexpectedResponse());
    }
  }
}

// Having no printers is itself a report: the call is still made, with an explicit empty list. The
// body is compared as text, so its exact form is fixed here.
TEST_F(PairingCalls, EmptyPrinterListIsSentAsAnEmptyList) {
  answerWith(200, R"({"ok":true})");
  run(api->reportPrinters({}, DeviceKey("dk_1")));
  Received r = only();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/api/print-agent/printers");
  EXPECT_EQ(r.header("authorization"), "Bearer dk_1");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"printers":[]})");
  EXPECT_EQ(sent.at(0).timeout, 10);
}

// Zebra_Desk comes before Alpha_Back, so sorting by name anywhere on the way would show. The body
// may hold nothing beside the list.
TEST_F(PairingCalls, PrintersAreSentInOrderInTheirOwnForm) {
  CUPSQueue first;
  first.name = "Zebra_Desk";
  first.info = "Desk labels";
  CUPSQueue second;
  second.name = "Alpha_Back";
  auto printers = ReportedPrinter::report({first, second});
  ASSERT_EQ(printers.size(), 2u);
  answerWith(200, R"({"ok":false})");  // the acknowledgement's value is not used
  run(api->reportPrinters(printers, DeviceKey("k")));
  JSON body = JSON::parse(only().body);
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["printers"].size(), 2u);
  EXPECT_EQ(body["printers"][0], JSON(printers[0].toJSON()));
  EXPECT_EQ(body["printers"][1], JSON(printers[1].toJSON()));
  // Compared with a literal, because the two checks above would also pass if toJSON() itself gave
  // a wrong queue.
  EXPECT_EQ(body["printers"][0]["queue"], "Zebra_Desk");
}

TEST_F(PairingCalls, PrinterReportNeedsAnAcknowledgement) {
  answerWith(200, R"({})");
  EXPECT_EQ(failure(api->reportPrinters({}, DeviceKey("k"))), ServerError::unexpectedResponse());
  answerWith(413, R"({"ok":false,"error":"payload_too_large","message":"Too big"})");
  ServerError refused = failure(api->reportPrinters({}, DeviceKey("k")));
  // Asserted first, since the next line dereferences the result, which is empty for any other kind
  // of error.
  ASSERT_TRUE(refused.as<ServerError::Other>());
  EXPECT_EQ(refused.as<ServerError::Other>()->status, 413);
}

TEST_F(PairingCalls, PrinterListThatCannotBeEncodedIsNotSent) {
  ReportedPrinter printer;
  printer.queue = "Q";
  printer.name = "Q";
  // JSON has no way to write infinity, so encoding this size has to fail.
  printer.customSize = ReportedPrinter::CustomSizeRange{0, std::numeric_limits<double>::infinity(), 0, 10};
  EXPECT_THROW(run(api->reportPrinters({printer}, DeviceKey("k"))), EncodingError);
  // The error must come before any traffic: no request, not even one with a partial list, may
  // reach the server.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(received.empty());
}

TEST_F(PairingCalls, UnreachableServer) {
  // The API keeps the address of a server that did run, so the call meets a port where nobody
  // listens any more.
  server.stop();
  EXPECT_EQ(failure(api->heartbeat(DeviceKey("k"))), ServerError::unreachable());
}

}  // namespace
}  // namespace orvane
