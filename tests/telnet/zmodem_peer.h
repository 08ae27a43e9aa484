// The caller's side of the telnet layer around a ZMODEM program (see
// support/zmodem_program.h), and a relay of a transfer through it.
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

#include "support/zmodem_program.h"
#include "telnet/telnet_fixture.h"

namespace bbs::testing {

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
