#pragma once
// The system log. Text is logged literally, never used as a format.
#include <functional>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view kLogPrefix = "Orvane Print Agent: ";

using LogSink = std::function<void(std::string_view line)>;

// Writes one line to syslog (and to stderr when it is a terminal or the system has no log socket),
// or to the installed sink.
void logLine(std::string_view line);
// One line of the agent's own, after kLogPrefix.
void logAgentLine(std::string_view line);

// Installs a sink (tests capture lines with it); an empty function restores the system log.
// Gives the previous sink. Not thread-safe against concurrent logLine calls.
LogSink setLogSink(LogSink sink);

}  // namespace orvane
