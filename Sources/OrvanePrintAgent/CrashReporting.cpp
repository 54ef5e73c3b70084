/*
 * Sets up the crash client and carries its blocking uploads over an asynchronous transport. start
 * has the client call configure, which installs throughSession as the transport and scrub as the
 * hook for outgoing events. An upload crosses threads: the client's thread blocks while the
 * request runs as a task on uploadLoop's own thread. Separately, flushWhenConnected has the queue
 * sent from a detached thread when a status says the agent is connected.
 */
#include "OrvanePrintAgent/CrashReporting.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "PrintAgentCore/CrashReports/CrashReportTunnel.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"

namespace orvane::CrashReporting {
namespace {

constexpr double kFlushTimeout = 10;
// The relay answers within its own upload time-out (14 s) once the agent's loop runs; past
// this the client keeps the envelope and its thread is free again.
constexpr auto kUploadWait = std::chrono::seconds(30);

// On Linux the first thread's id equals the process id, so the two differ on any other thread.
bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

std::string_view environmentName(Flavor flavor) {
  switch (flavor) {
    case Flavor::production: return "production";
    case Flavor::staging: return "staging";
    case Flavor::dev: return "dev";
  }
  return "staging";
}

// The relay's transport is a task: it runs here, on a loop of its own that lives as long as the
// process, and the client's thread waits for its answer.
asio::io_context& uploadLoop() {
  struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
  };
  // The static is initialised once even when threads race for it. Nothing deletes the loop, so the
  // detached thread never sees it destroyed while the process exits, and the work guard keeps
  // run() from returning between uploads.
  static Loop* loop = [] {
    auto* made = new Loop;
    std::thread([made] { made->io.run(); }).detach();
    return made;
  }();
  return loop->io;
}

// The returned function blocks its caller for up to 30 seconds and must not be called on
// uploadLoop's thread, which has to be free to answer it. An HTTP answer yields its status
// whatever it is, so 429 comes back as 429; a thrown failure or a time-out yields nullopt.
CrashClient::Transport throughSession(Transport session) {
  return [session = std::move(session)](const CrashClient::UploadRequest& upload) -> std::optional<int> {
    HTTPRequest request;
    request.method = "POST";
    request.url = upload.url;
    request.headers = upload.headers;
    request.body = upload.body;
    // Shared with the completion handler, which may still run after the wait below has given up
    // and this call has returned.
    auto answer = std::make_shared<std::promise<std::optional<int>>>();
    auto result = answer->get_future();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(uploadLoop(), session(std::move(request)),
                   asio::bind_cancellation_slot(cancel->slot(), [answer, cancel](std::exception_ptr failure, HTTPAnswer reply) {
                     answer->set_value(failure ? std::nullopt : std::optional<int>(reply.response.status));
                   }));
    if (result.wait_for(kUploadWait) == std::future_status::ready) return result.get();
    // A cancellation signal may not be used from two threads at once, so it is emitted on the loop
    // that runs the task.
    asio::post(uploadLoop(), [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    return std::nullopt;
  };
}

void maskPackages(std::optional<CrashClient::Stacktrace>& trace) {
  if (!trace) return;
  for (auto& frame : trace->frames)
    if (frame.package) frame.package = CrashReports::withoutAccountName(*frame.package);
}

}  // namespace

void configure(CrashClient::Options& options, Flavor flavor, const Transport& session, const AppIdentity& identity) {
  if (!onMainThread()) throw std::logic_error("The crash-reporting client must be started on the main thread.");
  options.dsn = std::string(CrashReports::dsn);
  options.transport = throughSession(session);
  options.environment = std::string(environmentName(flavor));
  options.release = identity.version;
  options.appBuild = Bundle::main().text(kBundleVersionKey);
  options.cacheFolder = identity.crashReportFolder(flavor);
  if (!options.cacheFolder) throw std::runtime_error("The user has no caches folder for crash reports.");
  options.sendDefaultPii = false;
  options.maxBreadcrumbs = 0;
  options.captureFailedRequests = false;
  options.networkTracking = false;
  options.fileIOTracing = false;
  options.automaticPerformanceTracing = false;
  options.captureLogMessages = false;
  options.tracesSampleRate = 0;
  options.beforeSend = scrub;
  options.log = [](std::string_view line) { logAgentLine(std::string(line)); };
}

void start(Flavor flavor, const Transport& session, const AppIdentity& identity) {
  CrashClient::start([&](CrashClient::Options& options) { configure(options, flavor, session, identity); });
}

void flushWhenConnected(const AgentStatus& status) {
  flushWhenConnected(status, [](double timeout) { CrashClient::flush(timeout); });
}

void flushWhenConnected(const AgentStatus& status, Flush flush) {
  const auto* paired = status.pairedValue();
  if (!paired || paired->connection != AgentStatus::Connection::connected) return;
  // flush blocks, so it is kept off the thread that reports the status. It must not throw: an
  // exception leaving a thread ends the process.
  std::thread([flush = std::move(flush)] { flush(kFlushTimeout); }).detach();
}

CrashClient::Event scrub(CrashClient::Event event) {
  event.user.reset();
  event.request.reset();
  event.serverName.reset();
  event.breadcrumbs.reset();
  event.extra.reset();
  if (event.contexts) {
    if (auto device = event.contexts->find("device"); device != event.contexts->end() && device->second.is_object())
      device->second.erase("name");
  }
  for (auto& image : event.images)
    if (image.codeFile) image.codeFile = CrashReports::withoutAccountName(*image.codeFile);
  // Stack frames can sit in three places, and each needs the mask: under an exception, under a
  // thread, and on the event itself.
  for (auto& exception : event.exceptions) maskPackages(exception.stacktrace);
  for (auto& thread : event.threads) maskPackages(thread.stacktrace);
  maskPackages(event.stacktrace);
  return event;
}

}  // namespace orvane::CrashReporting
