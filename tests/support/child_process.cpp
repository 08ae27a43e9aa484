/*
 * Runs a program through posix_spawn with descriptors 0, 1 and 2 opened on files, and turns its
 * wait status into one number. The id from startProcess() goes to waitProcess(), which also takes
 * a failed start's -1.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace bbs::testing {

pid_t startProcess(const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::filesystem::path& in,
                   const std::filesystem::path& out,
                   const std::filesystem::path& err) {
  // posix_spawn wants null-ended arrays of writable char pointers, so they point into these
  // copies. argp[0] is used as the program's path without a PATH search, so args needs at least
  // one entry.
  std::vector<std::string> argv = args, envv = env;
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envv) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) !=
      0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::vector<std::string> testEnvironment(
    const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "BBSHOST_PASSWORD_COST=minimum"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int waitProcess(pid_t pid) {
  int status = 0;
  // waitpid(-1) would take any child, so ids of 0 and below are refused first.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace bbs::testing
