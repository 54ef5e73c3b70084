#include "PrintAgentCore/API/CurlTransport.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PrintAgentCore/Foundation/Text.hpp"
#include "PrintAgentCore/Foundation/URL.hpp"

namespace orvane {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

struct Outcome {
  enum class Kind { answered, cancelled, failed, notHTTP, tooLarge, headTooLarge };
  Kind kind = Kind::failed;
  HTTPAnswer answer;
  std::string error;
};

// One request's libcurl state. Built on the caller's thread, then owned by the worker.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string requestBody;
  std::string responseBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The silence timer: the transfer fails once no data has moved for `silence`. Only the worker
  // touches these, from libcurl's callbacks and its own loop.
  Clock::duration silence{};
  Clock::time_point lastData{};
  curl_off_t lastSent = 0;
  std::size_t maxBodyBytes = 0;
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  bool headTooLarge = false;
  bool reserved = false;  // the body's room was set aside
  // Called exactly once, on the worker thread, when the transfer ended or was stopped.
  std::function<void(Outcome)> complete;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Far more than any answer of the API carries in its head; libcurl keeps every line until the end.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->lastData = Clock::now();
  if (n > t->maxBodyBytes - std::min(t->maxBodyBytes, t->responseBody.size())) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Room for the whole body at once, so it is never moved while it grows: growing by copies would
  // hold a large answer twice at the end. Without a length (a chunked answer) that is the cap,
  // whose pages are only taken as the body fills them.
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::size_t room = length >= 0 ? std::min(static_cast<std::size_t>(length), t->maxBodyBytes) : t->maxBodyBytes;
    try {
      if (room <= kMaxDocumentAnswerBytes) t->responseBody.reserve(room);
    } catch (const std::bad_alloc&) {
      // it grows as it comes instead
    }
  }
  t->responseBody.append(data, n);
  return n;
}

std::size_t noteHeader(char*, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->lastData = Clock::now();
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headTooLarge = true;
    return 0;
  }
  return n;
}

// Bytes of the request going out count as data too: a large body on a slow line is not silence.
int noteProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (sent > t->lastSent) {
    t->lastSent = sent;
    t->lastData = Clock::now();
  }
  return 0;
}

[[noreturn]] void refuse(const std::string& why) { throw TransportError(TransportError::Kind::failed, why); }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The scheme decides what may be sent at all; checked before libcurl sees the address.
void checkAddress(const std::string& url, bool allowHTTP) {
  std::optional<std::string> scheme = url::scheme(url);
  if (!scheme) refuse("The address is not a valid URL.");
  const std::string s = asciiLowercased(*scheme);
  if (s == "https" || (s == "http" && allowHTTP)) return;
  refuse("The address uses the scheme \"" + s + "\", which this transport does not send.");
}

// Zero, negative or not-a-number waits get the shortest wait; huge ones a year.
Clock::duration silenceOf(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(1);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 3.2e7)));
}

// libcurl's default folder of hashed certificates is there to be read.
bool systemAuthorityFolder() {
  static const bool usable = [] {
    bool found = false;
    if (CURL* e = curl_easy_init()) {
      char* folder = nullptr;
      found = curl_easy_getinfo(e, CURLINFO_CAPATH, &folder) == CURLE_OK && folder && ::access(folder, R_OK | X_OK) == 0;
      curl_easy_cleanup(e);
    }
    return found;
  }();
  return usable;
}

std::unique_ptr<Transfer> makeTransfer(const HTTPRequest& request, const CurlTransportOptions& options) {
  if (!isToken(request.method)) refuse("The request method is not a valid HTTP method.");
  checkAddress(request.url, options.allowHTTP);

  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) refuse("Out of memory");
  CURL* e = t->easy;

  auto has = [&](std::string_view name) { return request.header(name).has_value(); };
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) refuse("Out of memory");
    t->headers = next;
  };
  for (auto& [name, value] : request.headers) {
    // A line break or NUL in a field would let its text become headers of its own.
    if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      refuse("The request has a header field that cannot be sent.");
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these on its own unless told not to; the caller's header set is sent as built.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!has(name)) add(std::string(name) + ":");

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.allowHTTP ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, noteHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, noteProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  // Debian's libcurl trusts its default bundle and its default folder of hashed certificates
  // (/etc/ssl/certs) at once, which holds the same authorities (update-ca-certificates writes
  // both). With both set, every new TLS connection parses the whole bundle again (~45 ms of
  // CPU), and libcurl's cache of the parsed store, which needs one file alone, stays off.
  if (!options.caFile.empty()) {
    // This file alone: libcurl keeps the store it parsed for every later connection of the worker.
    curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (systemAuthorityFolder()) {
    // The folder alone: a connection reads only its server's issuer, by hash, and keeps no
    // parsed bundle of every authority in memory.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  }

  // HTTP/2 where the server offers it (TLS with ALPN), so concurrent calls share a connection.
  // No PIPEWAIT: over HTTP/1.1 it would keep every call waiting behind a held long poll.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // A long poll rightly waits its whole time for the answer, so the timeout bounds the silence
  // between data, not the whole transfer. The worker keeps that timer itself (libcurl's
  // low-speed limit is a rate average and would wake the worker every second).
  t->silence = silenceOf(request.timeout);
  t->maxBodyBytes = request.maxAnswerBytes;
  // An announced length past the cap fails before the body is read.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::size_t>(request.maxAnswerBytes, std::size_t{1} << 62)));

  if (request.body || request.method == "POST") {
    t->requestBody = request.body.value_or("");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return t;
}

Outcome outcomeOf(Transfer& t, CURLcode result) {
  Outcome o;
  if (t.headTooLarge) {
    o.kind = Outcome::Kind::headTooLarge;
    o.error = "The server's answer has a head larger than " + std::to_string(kMaxHeaderBytes) + " bytes.";
    return o;
  }
  if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    o.kind = Outcome::Kind::tooLarge;
    o.error = "The server's answer is larger than this call takes (" + std::to_string(t.maxBodyBytes) + " bytes).";
    return o;
  }
  if (result != CURLE_OK) {
    o.kind = (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL) ? Outcome::Kind::notHTTP
                                                                                           : Outcome::Kind::failed;
    o.error = t.errorBuffer[0] ? std::string(t.errorBuffer) : std::string(curl_easy_strerror(result));
    return o;
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) {
    o.kind = Outcome::Kind::notHTTP;
    o.error = "The server's answer is not an HTTP response.";
    return o;
  }
  o.kind = Outcome::Kind::answered;
  o.answer.response.status = static_cast<int>(status);
  curl_header* previous = nullptr;
  while (curl_header* h = curl_easy_nextheader(t.easy, CURLH_HEADER, -1, previous)) {
    o.answer.response.headers.emplace_back(h->name, h->value);
    previous = h;
  }
  o.answer.body = std::move(t.responseBody);
  return o;
}

// The worker's state. The worker thread holds it too, so it outlives a Worker that is let go
// from that very thread.
class Core {
 public:
  Core() : multi_(curl_multi_init()) {
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxConnectionsPerHost));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxConnectionsPerHost));
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }
  ~Core() { curl_multi_cleanup(multi_); }

  bool usable() const { return multi_ != nullptr; }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      added_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
  }

  std::uint64_t nextID() { return ++lastID_; }

  void run() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::vector<std::uint64_t> cancelled;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        added.swap(added_);
        cancelled.swap(cancelled_);
        stopping = stopping_;
      }
      // Adds first: a cancel is always queued after the add of its transfer.
      for (auto& t : added) {
        CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
        if (rc != CURLM_OK) {
          Outcome o;
          o.error = curl_multi_strerror(rc);
          finish(*t, std::move(o));
          continue;
        }
        t->lastData = Clock::now();
        auto id = t->id;
        active.emplace(id, std::move(t));
      }
      for (auto id : cancelled) {
        auto node = active.extract(id);
        if (node.empty()) continue;  // it ended on its own meanwhile
        curl_multi_remove_handle(multi_, node.mapped()->easy);
        Outcome o;
        o.kind = Outcome::Kind::cancelled;
        finish(*node.mapped(), std::move(o));
      }
      if (stopping) {
        for (auto& [id, t] : active) {
          curl_multi_remove_handle(multi_, t->easy);
          Outcome o;
          o.kind = Outcome::Kind::cancelled;
          finish(*t, std::move(o));
        }
        return;
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        CURLcode result = m->data.result;
        Transfer* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        curl_multi_remove_handle(multi_, easy);
        auto node = active.extract(raw->id);
        if (node.empty()) continue;
        finish(*node.mapped(), outcomeOf(*node.mapped(), result));
      }
      curl_multi_poll(multi_, nullptr, 0, endSilences(active), nullptr);
    }
  }

 private:
  // Fails every transfer that has been silent for its whole timeout and gives the milliseconds
  // until the next one would be: the only wake-up the worker sets itself.
  int endSilences(std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>>& active) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = active.begin(); it != active.end();) {
      Transfer& t = *it->second;
      const auto deadline = t.lastData + t.silence;
      if (deadline > now) {
        next = std::min(next, deadline);
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi_, t.easy);
      Outcome o;
      o.error = "No data arrived for " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.silence).count()) +
                " ms; the transfer timed out.";
      finish(t, std::move(o));
      it = active.erase(it);
    }
    if (next == Clock::time_point::max()) return INT_MAX;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(wait, 1, INT_MAX));
  }

  static void finish(Transfer& t, Outcome o) {
    auto complete = std::move(t.complete);
    t.complete = nullptr;
    if (complete) complete(std::move(o));
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> added_;
  std::vector<std::uint64_t> cancelled_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> lastID_{0};
};

class Worker {
 public:
  Worker() : core_(std::make_shared<Core>()) {
    if (!core_->usable()) throw std::runtime_error("libcurl could not make a multi handle");
    thread_ = std::thread([core = core_] { core->run(); });
    // Named from here, so the name is there as soon as the transport is.
    pthread_setname_np(thread_.native_handle(), kCurlWorkerThreadName);
  }
  ~Worker() {
    core_->stop();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

Task<HTTPAnswer> perform(std::shared_ptr<Worker> worker, CurlTransportOptions options, HTTPRequest request) {
  if (ORVANE_TASK_CANCELLED()) throw Cancelled();
  // Anything wrong with the request fails here, before anything is sent.
  auto transfer = makeTransfer(request, options);
  transfer->id = worker->core()->nextID();
  auto outcome = std::make_shared<Outcome>();
  auto self = co_await asio::this_coro::executor;
  try {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          // Untracked on purpose: the worker must not touch the io_context once the answer is
          // queued (it may be gone by then); the awaiting task keeps the loop's work itself.
          auto ex = asio::get_associated_executor(handler, self);
          auto work = std::make_shared<RealWork>();
          auto h = std::make_shared<Handler>(std::move(handler));
          transfer->complete = [outcome, ex, slot, h, work](Outcome o) mutable {
            *outcome = std::move(o);
            // Everything that belongs to the caller goes along, so none of it ends on this thread.
            asio::post(ex, [slot, h = std::move(h), work = std::move(work)]() mutable {
              slot.clear();
              work.reset();
              std::move (*h)();
            });
          };
          if (slot.is_connected())
            slot.assign([core = worker->core(), id = transfer->id](asio::cancellation_type type) {
              if (type != asio::cancellation_type::none) core->cancel(id);
            });
          worker->core()->submit(std::move(transfer));
        },
        asio::use_awaitable);
  } catch (...) {
    rethrowMapped(std::current_exception());
  }
  switch (outcome->kind) {
    case Outcome::Kind::answered:
      co_return std::move(outcome->answer);
    case Outcome::Kind::cancelled:
      throw Cancelled();
    case Outcome::Kind::notHTTP:
      throw TransportError(TransportError::Kind::notHTTP, outcome->error);
    case Outcome::Kind::tooLarge:
      throw TransportError(TransportError::Kind::tooLarge, outcome->error);
    case Outcome::Kind::headTooLarge:
      throw TransportError(TransportError::Kind::headTooLarge, outcome->error);
    case Outcome::Kind::failed:
      break;
  }
  throw TransportError(TransportError::Kind::failed, outcome->error);
}

}  // namespace

Transport curlTransport(CurlTransportOptions options) {
  initCurlOnce();
  auto worker = std::make_shared<Worker>();
  return [worker, options = std::move(options)](HTTPRequest request) -> Task<HTTPAnswer> {
    return perform(worker, options, std::move(request));
  };
}

}  // namespace orvane
