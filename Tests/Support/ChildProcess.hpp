#pragma once
// Child processes of the tests: one way to start a program with its environment and its
// standard streams, and to wait for it. Header-only, for the rigs that link no test library.
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvane::test {

struct SpawnOptions {
  // Changes to this process's environment: a value sets or replaces the variable, none removes it.
  std::map<std::string, std::optional<std::string>> environment;
  // The descriptors the child gets as its standard input, output and error; -1 keeps this process's.
  int input = -1;
  int output = -1;
  int error = -1;
};

// Starts `argv` (argv[0] looked up on PATH unless it holds a '/'). Gives the child's pid, or -1
// with errno set when it could not be started.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (options.environment.count(std::string(entry.substr(0, entry.find('='))))) continue;
    environment.emplace_back(entry);
  }
  for (const auto& [name, value] : options.environment)
    if (value) environment.push_back(name + "=" + *value);
  std::vector<std::string> arguments = argv;
  std::vector<char*> envp, args;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : arguments) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[] = {options.input, options.output, options.error};
  for (int target = 0; target < 3; ++target)
    if (streams[target] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[target], target);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed == 0) return pid;
  errno = failed;
  return -1;
}

// Waits for the child to end: its wait status, or -1 when there is no such child.
inline int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

}  // namespace orvane::test
