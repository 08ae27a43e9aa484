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

#include "support/telnet_bytes.h"
#include "support/zmodem_program.h"
#include "telnet/telnet_fixture.h"

namespace bbs::testing {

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
