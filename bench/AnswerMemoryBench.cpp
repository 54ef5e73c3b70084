// The memory a large answer takes while it arrives: the peak resident size of a process that
// downloads one PDF-sized answer, announced by its length or chunked, beside the answer's size.
// Run by hand: build/bench/AnswerMemoryBench
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "Support/TestServer.hpp"

using namespace orvane;

namespace {

constexpr std::size_t kAnswerBytes = std::size_t{60} << 20;

long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// In a child of its own, so that each case's peak is its own: the peak's growth in KiB.
long measure(const std::string& url) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    CurlTransportOptions options;
    options.allowHTTP = true;
    auto transport = curlTransport(options);
    HTTPRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = 60;
    request.maxAnswerBytes = kMaxDocumentAnswerBytes;
    const long before = peakKiB();
    std::size_t got = 0;
    asio::io_context io;
    asio::co_spawn(io, transport(std::move(request)), [&](std::exception_ptr e, HTTPAnswer answer) {
      if (!e) got = answer.body.size();
    });
    io.run();
    long grown = got == kAnswerBytes ? peakKiB() - before : -1;
    (void)!::write(out[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(out[1]);
  long grown = -1;
  if (::read(out[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return grown;
}

}  // namespace

int main() {
  test::TestServer server;
  const std::string body(kAnswerBytes, '%');
  server.server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/pdf");
  });
  server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/pdf", [&, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
      if (sent >= body.size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - sent);
      sink.write(body.data() + sent, n);
      sent += n;
      return true;
    });
  });
  server.start();
  std::printf("answer of %zu MiB; peak resident growth while it arrives:\n", kAnswerBytes >> 20);
  for (const char* path : {"/sized", "/chunked"})
    std::printf("  %-9s %6ld MiB\n", path + 1, measure(server.baseURL() + path) / 1024);
}
