/*
 * Runs an HTTP or HTTPS server on a background thread and makes the throw-away certificates that
 * its TLS modes need. A constructor picks the server type and loads the certificate, then both
 * pass through the same configuration. Starting binds the port on the caller's thread and only
 * then hands the accept loop to the new thread. Stopping ends that loop and joins the thread,
 * which the destructor also does.
 */
#include "Support/TestServer.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvane::test {

const Certificates& Certificates::shared() {
  // The static runs this once per process, even with several threads calling. If it throws, the
  // static stays unset and the next call tries again with a new folder.
  static const Certificates certificates = [] {
    Certificates c;
    const char* base = std::getenv("ORVANE_TEST_TMP");
    std::string pattern =
        ((base && *base) ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "orvane-tls.XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name only after
    // this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    c.folder = pattern;
    c.caFile = c.folder / "ca.pem";
    c.serverCertificate = c.folder / "server.pem";
    c.serverKey = c.folder / "server.key";
    c.selfSignedCertificate = c.folder / "self-signed.pem";
    c.selfSignedKey = c.folder / "self-signed.key";
    // `openssl x509 -req` reads the extensions from this file, so it must exist before the script
    // runs.
    std::ofstream(c.folder / "server.ext") << "subjectAltName=DNS:localhost\n"
                                              "basicConstraints=CA:FALSE\n"
                                              "keyUsage=digitalSignature,keyEncipherment\n"
                                              "extendedKeyUsage=serverAuth\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string d = c.folder.string();
    std::string script =
        "cd '" + d + "' && " +
        "openssl req -x509 " + ec + "-keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Throw-away Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign' && "
        "openssl req " + ec + "-keyout server.key -out server.csr -subj '/CN=localhost' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext && "
        "openssl req -x509 " + ec + "-keyout self-signed.key -out self-signed.pem -days 2 -subj '/CN=localhost' "
        "-addext 'subjectAltName=DNS:localhost' -addext 'extendedKeyUsage=serverAuth'";
    // The parentheses make the redirection cover the whole && chain, whose status is non-zero as
    // soon as one step fails.
    std::string quiet = "(" + script + ") >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
    // The exit handler cannot capture, and it runs after `certificates` is destroyed, so it needs
    // a copy of the path that is never freed.
    static const std::string* folder = new std::string(d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return c;
  }();
  return certificates;
}

TestServer::TestServer(TLS tls) : tls_(tls) {
  if (tls == TLS::none) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    auto& certs = Certificates::shared();
    bool trusted = tls == TLS::trusted;
    auto https = std::make_unique<httplib::SSLServer>(
        (trusted ? certs.serverCertificate : certs.selfSignedCertificate).c_str(),
        (trusted ? certs.serverKey : certs.selfSignedKey).c_str());
    if (!https->is_valid()) throw std::runtime_error("the test server could not load its certificate");
    server_ = std::move(https);
  }
  configure();
}

TestServer::TestServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : tls_(TLS::trusted) {
  auto https = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
  if (!https->is_valid()) throw std::runtime_error("the test server could not load its certificate");
  server_ = std::move(https);
  configure();
}

void TestServer::configure() {
  // Both settings must be in place before listening begins, as the task queue is created then.
  server_->set_tcp_nodelay(true);  // answers go out at once, not after a delayed ACK
  // A kept-alive connection holds a worker: enough of them for a burst of requests at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(256); };
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  // Binding here lets a failure throw to the caller and makes the port known before any request.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  serve();
}

void TestServer::start(const std::string& address, int port) {
  if (!server_->bind_to_port(address.c_str(), port))
    throw std::runtime_error("the test server cannot listen on " + address + ":" + std::to_string(port));
  port_ = port;
  serve();
}

void TestServer::serve() {
  // Returns only once the server runs: httplib ignores a stop() that comes earlier, and the join
  // would then wait forever.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
  // Not joinable before a start or after an earlier stop, so repeated calls do nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::baseURL() const {
  if (tls_ == TLS::none) return "http://127.0.0.1:" + std::to_string(port_);
  return "https://localhost:" + std::to_string(port_);
}

}  // namespace orvane::test
