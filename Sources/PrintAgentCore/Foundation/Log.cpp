/*
 * Sends a log line to the process-wide sink if one is installed, and to the system log otherwise.
 * The sink is a function-local static, which logLine and setLogSink touch only under the one
 * mutex.
 */
#include "PrintAgentCore/Foundation/Log.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace orvane {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

void systemLog(std::string_view line) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("orvane-print-agent", LOG_PID, LOG_USER); });
  std::string text(line);
  syslog(LOG_NOTICE, "%s", text.c_str());
  // Without the system log's socket syslog drops the line: standard error keeps it.
  struct stat socket {};
  const bool systemLogThere = ::stat("/dev/log", &socket) == 0 && S_ISSOCK(socket.st_mode);
  if (!systemLogThere || isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

void logLine(std::string_view line) {
  LogSink sink;
  {
    std::lock_guard lock(sinkMutex());
    // The sink is copied here and called after the lock is released, so a sink that itself logs or
    // calls setLogSink does not deadlock.
    sink = currentSink();
  }
  if (sink)
    sink(line);
  else
    systemLog(line);
}

void logAgentLine(std::string_view line) {
  std::string text(kLogPrefix);
  text += line;
  logLine(text);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace orvane
