#pragma once
// Links the desktop hands to a second copy of the program (its command line) travel to the
// running copy over a Unix socket that only this user can reach. The running copy treats them
// as the desktop's hand-over; the second copy exits.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace LinkHandover {

// More than this in one hand-over is refused whole.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// The socket's folder: $XDG_RUNTIME_DIR/<bundle id>, else `fallback`/run.
std::filesystem::path socketFolderPath(std::string_view bundleIdentifier, const std::filesystem::path& fallback);
// The same, created with mode 0700 for the listening copy; nothing when it cannot be made private
// to this user.
std::optional<std::filesystem::path> socketFolder(std::string_view bundleIdentifier,
                                                  const std::filesystem::path& fallback);
inline std::filesystem::path socketIn(const std::filesystem::path& folder) { return folder / "links"; }

// The links of a command line: every argument after the program's name.
std::vector<std::string> linksOf(int argc, char** argv);

// Sends `links` to the copy listening on `socket`; blocks until it acknowledged them (true) or
// `patience` ran out while nobody answered (false). A copy that is still starting is waited for.
// Sends nothing, and logs why, unless the socket's folder is this user's and writable by no one
// else and the listener runs as this user. False when there is no link to send.
bool handOver(const std::filesystem::path& socket, const std::vector<std::string>& links,
              std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace LinkHandover

// The running copy's end: accepts hand-overs from processes of the same user and passes each
// one's links, in order, to `received` on the executor. One message per connection, bounded in
// size and time; anything else is refused with a log line and never reaches `received`, and a
// connection without a link is dropped. Out of descriptors, it tries to accept again every
// `acceptRetry`.
class LinkListener {
 public:
  using Received = std::function<void(std::vector<std::string> links)>;

  // Replaces a socket left behind (the caller holds the instance lock, so no copy owns it).
  // Throws std::system_error when the socket cannot be made.
  LinkListener(asio::any_io_executor executor, std::filesystem::path socket, Received received,
               std::chrono::milliseconds readLimit = std::chrono::seconds(2),
               std::chrono::milliseconds acceptRetry = std::chrono::milliseconds(200));
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  struct State;  // shared with the tasks that serve connections

 private:
  std::shared_ptr<State> state_;
  std::filesystem::path socket_;
};

}  // namespace orvane
