/*
 * Spawns the cleanup child, then turns its end into an event on the loop. start() sets up the
 * child's descriptors and signals, obtains a process descriptor for it and waits for that to
 * become readable; reap() then collects the exit status and hands it to done. pid_ marks a child
 * as running from a successful start() until reap() clears it.
 */
#include "bbshost/runtime/nightly_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bbshost/util/status.h"

extern char** environ;

namespace bbs {

NightlyChild::~NightlyChild() {
  // Closing the descriptor cancels the pending wait, whose handler then gets operation_aborted.
  if (watch_) {
    std::error_code ignored;
    watch_->close(ignored);
  }
}

Status NightlyChild::start(const std::filesystem::path& program,
                           const std::filesystem::path& root,
                           std::function<void(Status)> done) {
  if (running()) return Status::error("the previous one is still running");
  const std::string path = program.string(), where = root.string();
  // argv only points into path and where, so both strings must live until posix_spawn has
  // returned.
  std::vector<char*> argv = {const_cast<char*>(path.c_str()),
                             const_cast<char*>("cleanup"),
                             const_cast<char*>(where.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  // Listening sockets and open files stay with the host.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A signal mask and ignored signals survive exec. The child therefore gets an empty mask and
  // default handling of these three signals, so that what the host blocks or ignores does not
  // carry over to it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes,
                             argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    return Status::error("cannot start " + path + ": " + std::strerror(rc));
  }
  // The child has not been waited for yet, so its pid still names it here. The descriptor becomes
  // readable when the child terminates.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    const int error = errno;
    // Without a descriptor to watch, waiting here is the only way not to
    // leave the child unreaped.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Status::error(std::string("cannot watch the child: ") +
                         std::strerror(error));
  }
  // Set only once nothing can fail any more: after each error return above, running() is still
  // false and done is dropped uncalled.
  pid_ = pid;
  done_ = std::move(done);
  watch_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
  watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const std::error_code& error) {
                       // An aborted wait can mean that this object is gone, so the handler returns
                       // before touching a member.
                       if (error == asio::error::operation_aborted) return;
                       reap();
                     });
  return Status::ok();
}

void NightlyChild::reap() {
  int status = 0;
  pid_t got = -1;
  do {
    // The child has already ended when the loop calls this, so waitpid does not hold up the loop;
    // it is repeated only when a signal interrupts it.
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  Status outcome = Status::ok();
  if (got < 0) {
    outcome = Status::error(std::string("cannot learn how it ended: ") +
                            std::strerror(errno));
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL gives "killed by signal 9"; one that returns 3 gives "exit status
    // 3" below.
    outcome =
        Status::error("killed by signal " + std::to_string(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    outcome =
        Status::error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  pid_ = -1;
  std::error_code ignored;
  watch_->close(ignored);
  watch_.reset();
  // All state is cleared and the callback moved to a local before the call, so done may call
  // start() again without overwriting the function that is running.
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(outcome);
}

}  // namespace bbs
