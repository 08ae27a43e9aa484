// A ZMODEM program (sz or rz) run by a test as the caller's terminal
// program, and the caller's side of the telnet layer around it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "telnet/telnet_fixture.h"

namespace bbs::testing {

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

// The telnet layer of the caller's side: IAC IAC is one byte 255, other
// commands are dropped; a command cut across reads is completed later.
class TelnetStripper {
 public:
  std::string take(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (state_) {
        case 0:
          if (c == IAC) {
            state_ = 1;
          } else {
            out += ch;
          }
          break;
        case 1:
          if (c == IAC) {
            out += ch;
            state_ = 0;
          } else if (c >= WILL && c <= DONT) {
            state_ = 2;
          } else if (c == SB) {
            state_ = 3;
          } else {
            state_ = 0;
          }
          break;
        case 2:
          state_ = 0;
          break;
        case 3:
          if (c == IAC) state_ = 4;
          break;
        case 4:
          state_ = c == SE ? 0 : 3;
          break;
      }
    }
    return out;
  }

 private:
  int state_ = 0;
};

inline std::string doubledIac(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += c;
    if (static_cast<unsigned char>(c) == IAC) out += c;
  }
  return out;
}

inline std::string randomBytes(size_t n) {
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  // Telnet's own bytes and ZMODEM's escapes among them.
  out.replace(0, 8, std::string("\xff\xff\r\n\0\x18\x11\x13", 8));
  return out;
}

// Relays between the caller's session and the peer until the peer has
// exited and the text has reached the caller. What the caller saw, as
// text, is returned.
inline std::string relayTransfer(Host& host, ByteCaller& caller,
                                 ZmodemPeer& peer, std::string_view until) {
  TelnetStripper stripper;
  std::string seen;
  int status = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool peerDone = false;
  while (!(peerDone && seen.find(until) != std::string::npos)) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the transfer did not end; the caller saw:\n" << seen;
      break;
    }
    std::string bytes = stripper.take(caller.take());
    seen += bytes;
    if (!peerDone) peer.write(bytes);
    std::string back = peer.read();
    if (!back.empty()) caller.send(doubledIac(back));
    if (!peerDone) peerDone = peer.exited(status);
    if (bytes.empty() && back.empty()) {
      // Nothing moved: wait for the host's rz (its pipes are on the
      // host's loop).
      if (host.io().stopped()) host.io().restart();
      host.io().run_one_for(std::chrono::milliseconds(2));
    }
  }
  return seen;
}

}  // namespace bbs::testing
