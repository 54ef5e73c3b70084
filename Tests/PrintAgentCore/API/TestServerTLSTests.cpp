#include <gtest/gtest.h>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/Foundation/Failures.hpp"
#include "Support/TestServer.hpp"
#include "TransportRig.hpp"

namespace orvane {
namespace {

using test::TestServer;

// The shared test server's TLS is what other suites lean on: the run's CA must be the only thing
// that makes it trusted.
TEST(TestServerTLS, OnlyACertificateOfTheRunsAuthorityIsTrusted) {
  CurlTransportOptions trusting;
  trusting.caFile = test::Certificates::shared().caFile.string();
  struct Case {
    const char* name;
    TestServer::TLS tls;
    CurlTransportOptions options;
    bool accepted;
  } cases[] = {
      {"signed by the trusted CA", TestServer::TLS::trusted, trusting, true},
      {"signed by the CA, client on the system store", TestServer::TLS::trusted, {}, false},
      {"self-signed, client trusting the CA", TestServer::TLS::selfSigned, trusting, false},
      {"self-signed, client on the system store", TestServer::TLS::selfSigned, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.tls);
    server.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server.start();
    ASSERT_EQ(server.baseURL().rfind("https://localhost:", 0), 0u);
    auto result = test::call(curlTransport(c.options), test::makeRequest("GET", server.baseURL() + "/hello"));
    if (c.accepted) {
      ASSERT_FALSE(result.error);
      EXPECT_EQ(result.answer->body, "hello");
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_FALSE(result.answer);
      // Refused for its certificate, not for a connection that failed some other way.
      auto* error = failureAs<TransportError>(result.error);
      ASSERT_TRUE(error) << describeError(result.error);
      EXPECT_NE(std::string(error->what()).find("certificate"), std::string::npos) << error->what();
    }
  }
}

}  // namespace
}  // namespace orvane
