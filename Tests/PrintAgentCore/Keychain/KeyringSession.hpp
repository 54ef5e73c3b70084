#pragma once
// Private Secret Service rigs for tests that must not disturb the shared keyring: a D-Bus
// daemon of their own (no service activation) and, on it, a gnome-keyring daemon.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orvane::test {

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // stdout
};

// Runs a program to its end. `env` adds to or replaces the current environment.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& input = {});

// A message bus of its own in a private folder; nothing provides any service on it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
};

// A gnome-keyring Secret Service on its own bus, its login keyring unlocked with a throw-away password.
class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  // Ends the daemon (the bus and the keyring's files stay), and starts it again: it unlocks the
  // same login keyring with the same password, as a desktop login does.
  void stop();
  void start();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& address() const { return bus_.address(); }
  // Stops the daemon's process (SIGSTOP) so that it takes calls and never answers, and lets it go on.
  void freeze();
  void thaw();

 private:
  PrivateBus bus_;
  pid_t pid_ = -1;
  bool frozen_ = false;
};

// Locks the login collection of the session bus's keyring.
void lockLoginCollection();
// Unlocks it again with the password of a PrivateKeyring, without a prompt, over this process's
// own session bus connection (gnome-keyring's master-password call).
void unlockLoginCollection();

// Runs the test `KeychainChild.<name>` of this program in a new process whose session bus is
// `busAddress` (the Secret Service layer uses the process's one session bus).
ProcessResult runChildTest(const std::string& name, const std::string& busAddress);
// True inside such a process.
bool isChildProcess();

// Items as secret-tool lists them: one entry per item with its fields ("secret", "created", the
// item's path under "path", …).
std::vector<std::map<std::string, std::string>> parseSecretToolSearch(const std::string& output);

}  // namespace orvane::test
