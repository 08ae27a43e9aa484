// A ZMODEM program (sz or rz) run by a test as the caller's terminal
// program would run it, with non-blocking pipes for its input and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bbs::testing {

namespace fs = std::filesystem;

// A ZMODEM program run by the test as the caller's terminal program would
// run it, its pipes non-blocking.
class ZmodemPeer {
 public:
  ZmodemPeer(std::vector<std::string> args, const fs::path& cwd) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(
        ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    ::fcntl(toPeer_, F_SETFL, O_NONBLOCK);
    ::fcntl(fromPeer_, F_SETFL, O_NONBLOCK);
  }
  ~ZmodemPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(toPeer_);
    ::close(fromPeer_);
  }
  void write(std::string_view bytes) {
    pending_.append(bytes);
    while (!pending_.empty()) {
      ssize_t n = ::write(toPeer_, pending_.data(), pending_.size());
      if (n <= 0) {
        if (n < 0 && errno == EPIPE) pending_.clear();
        return;
      }
      pending_.erase(0, static_cast<size_t>(n));
    }
  }
  std::string read() {
    std::string out;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fromPeer_, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // True once it has exited; its exit status in status.
  bool exited(int& status) {
    if (pid_ <= 0) {
      status = status_;
      return true;
    }
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      status = status_;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string pending_;
};

}  // namespace bbs::testing
