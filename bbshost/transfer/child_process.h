// ChildProcess: one helper program run without a shell, its stdin and stdout
// as pipes on the caller's event loop.
//
// start() resolves the program on PATH, forks and execs it with the given
// arguments in the given working directory; stdin and stdout are pipes,
// stderr goes to /dev/null, every other descriptor is closed on exec, the
// environment is only PATH (the system's directories) and HOME (the
// working directory), and a nonzero fileSizeLimit caps the size of any file
// the child writes (RLIMIT_FSIZE: a write past it ends the child with
// SIGXFSZ). The pipes
// are asio stream descriptors owned by this object; nothing blocks the
// loop. The child's end is watched through a pidfd, so no SIGCHLD handler
// is installed and other children of the process are left alone. The first
// start() ignores SIGPIPE in the process when nobody handles it, so that a
// write to the pipe of a child that has ended fails instead of killing us.
//
// One thread: every call and every handler runs on the io_context's thread.
// The destructor kills a child still running (SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs::transfer {

struct ChildExit {
  bool exited = false;  // ended by exit(); else by a signal
  int code = 0;         // exit code, or the signal's number
  bool success() const { return exited && code == 0; }
};

class ChildProcess final {
 public:
  explicit ChildProcess(asio::io_context& io);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // program: a bare name looked up on PATH, or a path with a '/'.
  Status start(const std::string& program,
               const std::vector<std::string>& arguments,
               const std::string& workDirectory, uint64_t fileSizeLimit);

  asio::posix::stream_descriptor& input() { return stdin_; }
  asio::posix::stream_descriptor& output() { return stdout_; }
  void closeInput();

  // Calls done once when the child has ended (also after kill()).
  void onExit(std::function<void(ChildExit)> done);
  // SIGKILL to a child still running; its end is still reported.
  void kill();
  bool running() const { return pid_ > 0 && !reaped_; }

  // The full path of a program found on PATH; empty when none is there.
  static std::string findProgram(const std::string& name);

 private:
  void reap();

  asio::posix::stream_descriptor stdin_;
  asio::posix::stream_descriptor stdout_;
  asio::posix::stream_descriptor pidfd_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  ChildExit exit_;
  std::function<void(ChildExit)> done_;
};

}  // namespace bbs::transfer
