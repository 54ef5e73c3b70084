#pragma once
// A real HTTP or HTTPS server on 127.0.0.1 standing in for the store server (and the update feed).
//
// TLS for one test run:
//   test::TestServer server(test::TestServer::TLS::trusted);
//   server.server().Get("/x", ...);
//   server.start();
//   CurlTransportOptions options;
//   options.caFile = test::Certificates::shared().caFile;   // trust the run's throw-away CA
//   ... requests go to server.baseURL() ("https://localhost:<port>") ...
// Nothing is added to the system's trust store: a client that is not given caFile refuses the
// server, and every client refuses a TLS::selfSigned server.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace orvane::test {

// A throw-away certificate authority and two server certificates for the host name "localhost"
// (and no other name: "127.0.0.1" does not match), made with openssl on first use, valid for two
// days, in a folder removed when the program exits. Every file is PEM.
struct Certificates {
  std::filesystem::path folder;
  std::filesystem::path caFile;             // the CA's certificate: what a client trusts
  std::filesystem::path serverCertificate;  // signed by the CA
  std::filesystem::path serverKey;
  std::filesystem::path selfSignedCertificate;  // signed by its own key, by no CA
  std::filesystem::path selfSignedKey;
  static const Certificates& shared();
};

class TestServer {
 public:
  enum class TLS {
    none,        // plain http, addressed as http://127.0.0.1:<port>
    trusted,     // https with the certificate the run's CA signed, as https://localhost:<port>
    selfSigned,  // https with the self-signed certificate, as https://localhost:<port>
  };

  explicit TestServer(TLS tls = TLS::none);
  // https with a certificate of the caller's (for a host name other than "localhost").
  TestServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread of its own. Register handlers first.
  void start();
  // The same on `address`:`port`; throws when that cannot be bound.
  void start(const std::string& address, int port);
  void stop();
  int port() const { return port_; }
  // The origin without a trailing slash.
  std::string baseURL() const;

 private:
  void configure();
  void serve();

  TLS tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvane::test
