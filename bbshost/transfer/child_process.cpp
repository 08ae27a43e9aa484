/*
 * Forks and execs one program with pipes on its stdin and stdout, then watches for its end through
 * the event loop. start() prepares everything, forks, and hands the parent's pipe ends to the asio
 * descriptors. When the pidfd turns readable, reap() collects the status and calls the handler set
 * by onExit(). kill() only sends the signal, so a killed child is reported along that same path.
 * pid_ and reaped_ together tell whether a process is left to signal or wait for.
 */
#include "bbshost/transfer/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace bbs::transfer {
namespace {

// Owns both ends until take() hands one over: a taken end is set to -1, and the destructor closes
// what is left. Early returns in start() therefore leak no pipe descriptor.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  int take(int& fd) {
    int taken = fd;
    fd = -1;
    return taken;
  }
};

// A write to the pipe of a child that has ended must fail with EPIPE, not
// end the whole host: SIGPIPE is ignored unless someone handles it already.
void ignoreBrokenPipes() {
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 &&
        current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
    return true;
  }();
  (void)done;
}

bool executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ChildProcess::ChildProcess(asio::io_context& io)
    : stdin_(io), stdout_(io), pidfd_(io) {}

// Waits for the killed child here instead of through reap(), so the onExit handler is not called
// during destruction.
ChildProcess::~ChildProcess() {
  asio::error_code ignored;
  stdin_.close(ignored);
  stdout_.close(ignored);
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pidfd_.close(ignored);
}

std::string ChildProcess::findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return executable(name) ? name : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs =
      path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  // One directory per turn, in PATH order. An empty entry means the current directory: ":/bin"
  // tries "./name" first, then "/bin/name".
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

Status ChildProcess::start(const std::string& program,
                           const std::vector<std::string>& arguments,
                           const std::string& workDirectory,
                           uint64_t fileSizeLimit) {
  // pid_ keeps its value after the child is reaped, so one object runs at most one child. A
  // start() that failed before the fork leaves pid_ at -1 and may be repeated.
  if (pid_ > 0) return Status::error("a program is already running");
  const std::string path = findProgram(program);
  if (path.empty()) return Status::error("program " + program + " not found");
  ignoreBrokenPipes();

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Nothing of the host's own environment reaches the child.
  std::string pathVariable = "PATH=/usr/local/bin:/usr/bin:/bin";
  std::string homeVariable = "HOME=" + workDirectory;
  char* envp[] = {pathVariable.data(), homeVariable.data(), nullptr};

  Pipe in;
  Pipe out;
  if (!in.open() || !out.open()) {
    return Status::error("cannot make a pipe: " + errnoText(errno));
  }
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    return Status::error("cannot open /dev/null: " + errnoText(errno));
  }
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max =
      fileSizeLimit > 0 ? static_cast<rlim_t>(fileSizeLimit) : RLIM_INFINITY;

  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because close() may overwrite errno.
    int error = errno;
    ::close(devNull);
    return Status::error("cannot start " + program + ": " + errnoText(error));
  }
  if (pid == 0) {
    if (::chdir(workDirectory.c_str()) != 0) ::_exit(126);
    if (::dup2(in.read, 0) < 0 || ::dup2(out.write, 1) < 0 ||
        ::dup2(devNull, 2) < 0) {
      ::_exit(126);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // Ignored signals stay ignored across exec. With SIGXFSZ ignored, a write past the limit would
    // merely fail with EFBIG, and the parent would not see the signal that tells it the file was
    // too large.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    ::sigaction(SIGXFSZ, &standard, nullptr);
    ::sigaction(SIGTERM, &standard, nullptr);
    // The signal mask is inherited across exec as well, so it is emptied.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(devNull);
  pid_ = pid;
  reaped_ = false;

  // The pid cannot be reused before the child is waited for, so the pidfd refers to this child
  // even if it has already ended.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    kill();
    reap();
    return Status::error("cannot watch " + program + ": " + errnoText(error));
  }
  pidfd_.assign(pidfd);
  // Only the parent's ends are taken. The child's ends close with in and out on return; if the
  // parent kept out.write open, reading the child's output would never reach its end.
  int inFd = in.take(in.write);
  int outFd = out.take(out.read);
  stdin_.assign(inFd);
  stdout_.assign(outFd);
  asio::error_code ignored;
  stdin_.non_blocking(true, ignored);
  stdout_.non_blocking(true, ignored);

  pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                    [this](const asio::error_code& error) {
                      if (error == asio::error::operation_aborted) return;
                      reap();
                    });
  return Status::ok();
}

void ChildProcess::closeInput() {
  asio::error_code ignored;
  stdin_.close(ignored);
}

void ChildProcess::onExit(std::function<void(ChildExit)> done) {
  done_ = std::move(done);
}

void ChildProcess::kill() {
  // After the reap the pid may belong to another process, hence the check.
  if (running()) ::kill(pid_, SIGKILL);
}

void ChildProcess::reap() {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got == pid_ && WIFEXITED(status)) {
    exit_ = {true, WEXITSTATUS(status)};
  } else if (got == pid_ && WIFSIGNALED(status)) {
    exit_ = {false, WTERMSIG(status)};
  } else {
    // waitpid gave no usable status. 127 is also what the child returns when execve fails, so both
    // count as a failure.
    exit_ = {true, 127};
  }
  // Moved into a local first, so the callable stays alive while it runs even if it calls onExit()
  // again.
  if (auto done = std::move(done_)) done(exit_);
}

}  // namespace bbs::transfer
