#pragma once
// Submissions that went to CUPS whole but got no answer in time. A cupsd that was stopped while
// it read one still holds the request in its socket and creates the job once it goes on, maybe
// after it has answered requests that came later on other connections. So until such a
// connection has its answer (or closes), no search may conclude that CUPS has no job of that
// title. This header includes libcups; keep it out of headers that the rest of the agent includes.
#include <string>
#include <string_view>

#include "PrintAgentCore/CUPS/CUPSDeleters.hpp"

namespace orvane::UnansweredSubmissions {

// Keeps `connection` open, on a thread of its own, until CUPS answers on it (anything beyond
// "100 Continue"; an encrypted connection, whose bytes cannot be read here, until it closes) or
// the connection ends; a peer that went away ends it through TCP keep-alive.
// Until then hasTitleContaining() holds for `title`. Never blocks the caller.
void keep(HTTPPointer connection, std::string title);

// True while a kept submission's title contains `text`.
bool hasTitleContaining(std::string_view text);

}  // namespace orvane::UnansweredSubmissions
