#pragma once
// The fatal-signal handler. It writes one raw record to a file opened beforehand and lets the
// process die with its signal. Raw record, one item per line:
//   orvane-crash 1
//   <the prefix given at installation: "key value" lines>
//   signal <number> <code> <fault address hex>
//   time <seconds since 1970>
//   thread <id>
//   frame <address hex> <exact|return>      crashing frame first
//   module <start hex> <end hex> <build id hex or -> <path>
//   end
#include <string>

namespace orvane::CrashClient::detail {

inline constexpr const char* kRecordMagic = "orvane-crash 1";

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, and an alternate
// signal stack for the calling thread. The record goes to `fd`, which stays open. `prefix` is
// written right after the first line. False (nothing installed) when the stack cannot be made.
bool installHandlers(int fd, std::string prefix);

// Puts back the handlers and the alternate stack found at installation.
void uninstallHandlers();

}  // namespace orvane::CrashClient::detail
