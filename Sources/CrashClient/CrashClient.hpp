#pragma once
// A small crash-reporting client. A fatal signal is written as a raw record by an
// async-signal-safe handler; at the next start each record becomes an event (symbolised from
// debug info), passes the before-send hook, is queued as one envelope in the cache folder and
// uploaded through the transport it was given. It opens no socket of its own.
//
// Queue limits: at most kMaxEnvelopes envelopes (the oldest are dropped first) of at most
// kMaxEnvelopeBytes each, and raw records of at most kMaxRecordBytes. A record or envelope that
// cannot be read is deleted with one log line. A record whose conversion ended the process is
// converted once more without symbols, and deleted if that ends it too: a bad record never
// takes every later start down with it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::CrashClient {

inline constexpr std::size_t kMaxEnvelopes = 30;
inline constexpr std::size_t kMaxEnvelopeBytes = 1 << 20;
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// One upload of one envelope.
struct UploadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one upload and gives the HTTP status of the answer, or nothing when no answer came.
// Called on the client's own thread, one upload at a time; may block. Only a 2xx status
// removes the envelope from the queue.
using Transport = std::function<std::optional<int>(const UploadRequest&)>;

struct Frame {
  std::optional<std::uint64_t> instructionAddress;
  std::optional<std::string> function;
  std::optional<std::string> filename;
  std::optional<int> line;
  std::optional<std::string> package;  // path of the binary image the frame belongs to
};

struct Stacktrace {
  std::vector<Frame> frames;  // outermost first, the crashing frame last
};

struct Exception {
  std::string type;   // the signal's name, "SIGSEGV"
  std::string value;  // readable summary
  int signal = 0;
  int code = 0;
  std::optional<std::string> codeName;  // "SEGV_MAPERR"
  std::optional<std::uint64_t> faultAddress;
  std::optional<std::uint64_t> threadId;
  std::optional<Stacktrace> stacktrace;
};

struct Thread {
  std::uint64_t id = 0;
  bool crashed = false;
  std::optional<Stacktrace> stacktrace;
};

struct BinaryImage {
  std::optional<std::string> codeFile;
  std::optional<std::string> buildId;  // lower-case hex
  std::uint64_t imageAddress = 0;
  std::uint64_t imageSize = 0;
};

// A context's entries, by name (a JSON object).
using Context = nlohmann::json;

struct Event {
  std::string eventId;  // 32 lower-case hex digits
  double timestamp = 0;  // seconds since 1970
  std::string level = "fatal";
  std::optional<std::string> environment;
  std::optional<std::string> release;
  std::optional<std::string> dist;
  std::optional<nlohmann::json> user;
  std::optional<nlohmann::json> request;
  std::optional<std::string> serverName;
  std::optional<std::vector<nlohmann::json>> breadcrumbs;
  std::optional<nlohmann::json> extra;
  std::optional<std::map<std::string, Context>> contexts;
  std::vector<BinaryImage> images;
  std::vector<Exception> exceptions;
  std::vector<Thread> threads;
  std::optional<Stacktrace> stacktrace;
};

// The event as the reporting service reads it.
nlohmann::json toJSON(const Event& event);

// Every event passes through it before it is stored; the event it returns is the one kept.
using BeforeSend = std::function<Event(Event)>;

struct Options {
  std::string dsn;  // "https://<key>@<host>/<project>"
  Transport transport;
  std::optional<std::string> environment;
  std::optional<std::string> release;   // the application's version
  std::optional<std::string> appBuild;  // the application's build
  // Where raw records and envelopes are kept: an absolute folder that belongs to this client
  // alone (start deletes stale records, envelopes and temporary files in it). Required.
  std::optional<std::filesystem::path> cacheFolder;
  // The user's login name and the host name on every event.
  bool sendDefaultPii = false;
  // Automatic collections: this client has none of them, so start refuses any that is asked.
  int maxBreadcrumbs = 0;
  bool captureFailedRequests = false;
  bool networkTracking = false;
  bool fileIOTracing = false;
  bool automaticPerformanceTracing = false;
  bool captureLogMessages = false;
  double tracesSampleRate = 0;
  BeforeSend beforeSend;
  // One line per problem the client meets (unreadable records, failed writes).
  std::function<void(std::string_view line)> log;
};

// Calls `configure` on the calling thread, then installs the fatal-signal handlers (on an
// alternate stack for the calling thread), turns the records of earlier crashes into envelopes
// and tries to upload the queue, both on the client's own thread. Throws std::invalid_argument
// for options it cannot honour, std::runtime_error when the cache folder is unusable, and what
// `configure` throws; nothing is installed then. Throws std::logic_error when already started.
void start(const std::function<void(Options&)>& configure);

// Asks the client to upload what it has queued and waits at most `timeoutSeconds` for it. True
// when the queue was emptied in time. False at once when the client is not started.
bool flush(double timeoutSeconds);

// Restores the previous signal handlers and stops the client's thread once its current upload
// ended. The process may start the client again afterwards.
void close();

// The folder the running client keeps its queue in.
std::optional<std::filesystem::path> queueFolder();

}  // namespace orvane::CrashClient
