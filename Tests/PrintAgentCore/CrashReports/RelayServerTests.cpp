// The relay against a real HTTP server on 127.0.0.1 through the product transport.
#include <gtest/gtest.h>

#include <mutex>

#include "PrintAgentCore/API/CurlTransport.hpp"
#include "Support/RelayFixture.hpp"
#include "Support/TestServer.hpp"

namespace orvane {
namespace {

// A gzip stream of `data` in one stored (uncompressed) deflate block: valid gzip without zlib.
std::string gzipStored(const std::string& data) {
  // CRC-32 as gzip defines it: start with all ones, work through the uncompressed bytes low bit
  // first, and invert at the end.
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // A stored block has a 16-bit length, so data may be at most 65535 bytes long.
  const auto len = static_cast<std::uint16_t>(data.size());
  // The header contains zero bytes, so its length of 10 is given explicitly; otherwise the string
  // would end at the first zero.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += '\x01';  // final block, stored
  // The length is followed by its ones' complement, both low byte first. For the 38 bytes sent
  // below that is 26 00 d9 ff.
  out += {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(~len), static_cast<char>(~len >> 8)};
  // The trailer holds the checksum and the size of the uncompressed data, in that order.
  return out + data + le32(crc) + le32(static_cast<std::uint32_t>(data.size()));
}

// One request as the handler saw it. hadEncoding is kept apart because get_header_value gives an
// empty string for a missing header as well as for an empty one.
struct Received {
  std::string body, contentType, contentEncoding, authorization;
  bool hadEncoding = false;
};

TEST(CrashRelayOverHTTP, TheServerReceivesTheEnvelopeBytesAndTheirEncoding) {
  test::TestServer http;
  // The handlers run on the server's threads while the test reads the list on its own, so both
  // sides take this lock.
  std::mutex lock;
  std::vector<Received> received;
  http.server().Post("/api/print-agent/crash-reports", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    received.push_back({req.body, req.get_header_value("Content-Type"), req.get_header_value("Content-Encoding"),
                        req.get_header_value("Authorization"), req.has_header("Content-Encoding")});
    // The request is already in the list here, so size 1 means the first one: it is taken, and
    // later ones are refused with 413.
    if (received.size() == 1) {
      res.status = 200;
      res.set_content(R"({"ok":true})", "application/json");
    } else {
      res.status = 413;
      res.set_content(R"({"ok":false,"error":"crash_report_too_large"})", "application/json");
    }
  });
  // This route and the next give the agent's other calls a success instead of a 404, and leave the
  // received list alone.
  http.server().Post("/api/print-agent/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"updateRequired":false})", "application/json");
  });
  http.server().Put("/api/print-agent/printers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  http.start();

  asio::io_context io;
  // The rate limit hold is static and outlives a test, so the clock starts after any hold that an
  // earlier test left behind.
  test::VirtualClock clock{test::afterAnyHold()};
  PrintAgentAPI api(http.baseURL(), "2.0", curlTransport(CurlTransportOptions{.caFile = "", .allowHTTP = true}));
  auto store = std::make_shared<test::MemoryPairingStore>();
  store->record = PairingRecord::paired(DeviceKey("dk_http_7"), "Corner Shop", std::nullopt, std::nullopt);
  auto agent = Agent::create(io.get_executor(), api, store, std::chrono::hours(24),
                             [] { return std::optional<std::vector<CUPSQueue>>(std::vector<CUPSQueue>{}); }, clock);
  test::startAndLoad(io, clock, *agent);
  const Transport& relay = CrashReports::session(agent, api, clock.wall());

  // The server decodes the gzip stream itself: any change to the bytes on the way breaks it.
  const std::string event = std::string("{\"event_id\":\"9f\"}\n{\"type\":\"event\"}\n") + std::string("\0\xff\xfe", 3);
  // The encoded stream differs from event, so the body check below can pass only if the gzip label
  // and the stream arrive together.
  const std::string envelope = gzipStored(event);
  test::Heard taken, dropped;
  // The tasks run one after the other, which ties taken to the 200 answer and dropped to the 413.
  test::runTask(io, clock, test::postThrough(relay, test::envelopeRequest(envelope, "gzip"), taken));
  test::runTask(io, clock, test::postThrough(relay, test::envelopeRequest("{}\n{}"), dropped));
  EXPECT_TRUE(taken.acceptedLocally());
  EXPECT_TRUE(dropped.acceptedLocally()) << "a refused envelope is dropped for good";

  std::lock_guard guard(lock);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, event);
  EXPECT_EQ(received[0].contentType, "application/x-sentry-envelope");
  EXPECT_TRUE(received[0].hadEncoding);
  EXPECT_EQ(received[0].contentEncoding, "gzip");
  EXPECT_EQ(received[0].authorization, "Bearer dk_http_7");
  EXPECT_EQ(received[1].body, "{}\n{}");
  // A plain envelope must travel without the header, not with an empty one.
  EXPECT_FALSE(received[1].hadEncoding);

  // The delivery function is static, so it is cleared before the agent is released. Running io for
  // another second lets the agent's remaining work end while io and clock still exist.
  CrashReportTunnel::install({});
  agent.reset();
  test::runFor(io, clock, std::chrono::seconds(1));
}

}  // namespace
}  // namespace orvane
