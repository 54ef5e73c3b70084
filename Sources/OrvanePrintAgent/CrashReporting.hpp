#pragma once
// The crash-reporting client's set-up: crash reports only, every automatic collection off,
// personal data scrubbed from each event, and uploads only through the crash-report relay.
#include <functional>

#include "CrashClient/CrashClient.hpp"
#include "OrvanePrintAgent/AppIdentity.hpp"
#include "PrintAgentCore/API/HTTP.hpp"
#include "PrintAgentCore/AgentStatus.hpp"
#include "PrintAgentCore/Flavor.hpp"

namespace orvane::CrashReporting {

// Starts the client with the options for `flavor`, uploading through `session` (the relay's,
// from CrashReports::session), its queue in the identity's crash-report folder. Call once, on
// the main thread; throws when that is not the main thread or the client cannot start.
void start(Flavor flavor, const Transport& session, const AppIdentity& identity);

// The option-setting function that start hands to the client. Throws std::logic_error off the
// main thread, std::runtime_error when the user has no caches folder.
void configure(CrashClient::Options& options, Flavor flavor, const Transport& session, const AppIdentity& identity);

// Asks the client to upload its queue, waiting at most `timeoutSeconds`. Blocks.
using Flush = std::function<void(double timeoutSeconds)>;

// The first status observer: on a status paired and connected, flushes the client with a
// time-out of 10 seconds on a thread of its own that nobody waits for.
void flushWhenConnected(const AgentStatus& status);
void flushWhenConnected(const AgentStatus& status, Flush flush);

// The before-send hook: removes the user, the request, the server name, the breadcrumbs, the
// extra data and the device's name, and masks the account name in image and frame paths.
// Never drops an event.
CrashClient::Event scrub(CrashClient::Event event);

}  // namespace orvane::CrashReporting
