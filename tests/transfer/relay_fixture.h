// A caller for ZmodemRelay made of a real lrzsz program: the program's
// stdout goes to the relay as the caller's bytes, the relay's bytes go to
// the program's stdin. Everything runs on one io_context; run() turns it
// until the relay has reported and the program has ended.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bbshost/transfer/child_process.h"
#include "bbshost/transfer/zmodem_relay.h"

namespace bbs::testing {

using transfer::ChildExit;
using transfer::ChildProcess;
using transfer::TransferEnd;
using transfer::TransferReport;
using transfer::ZmodemRelay;

inline std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  // The bytes a relay must pass untouched: ZMODEM's escape, telnet's IAC,
  // XON/XOFF and CR LF.
  const std::string special = "\x18\x18\x18\x18\x18\xFF\xFF\x11\x13\r\n\r\0";
  if (size >= special.size()) bytes.replace(0, special.size(), special);
  return bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class RelayHarness : public ZmodemRelay::Caller {
 public:
  RelayHarness() : peer_(io_), relay_(io_, *this) {}

  asio::io_context& io() { return io_; }
  ZmodemRelay& relay() { return relay_; }
  ChildProcess& peer() { return peer_; }

  // Called with the number of caller bytes relayed so far, before each
  // further chunk; answering true stops relaying the program's bytes.
  std::function<bool(size_t)> interrupt;

  void startPeer(const std::string& program,
                 const std::vector<std::string>& arguments,
                 const std::string& directory) {
    Status status = peer_.start(program, arguments, directory, 0);
    ASSERT_TRUE(status) << status.message();
    peer_.onExit([this](ChildExit exit) {
      peerExit_ = exit;
      maybeStop();
    });
    peerStarted_ = true;
    pumpPeer();
    writePeer();
  }

  size_t toCaller(std::string_view bytes) override {
    if (peerInputClosed_) return 0;
    queue_.append(bytes);
    writePeer();
    return queue_.size() + writing_.size();
  }

  void finished(const TransferReport& report) override {
    report_ = report;
    // The caller side has nothing left to say once the relay is done.
    peer_.kill();
    maybeStop();
  }

  // Turns the loop until the relay has reported and the program ended.
  const TransferReport& run() {
    io_.run();
    EXPECT_TRUE(report_.has_value());
    if (!report_) report_.emplace();
    return *report_;
  }

  std::optional<ChildExit> peerExit() const { return peerExit_; }
  size_t relayedFromPeer() const { return relayed_; }

 private:
  void maybeStop() {
    if (report_ && peerExit_) io_.stop();
  }

  void pumpPeer() {
    peer_.output().async_read_some(
        asio::buffer(buffer_), [this](const asio::error_code& error, size_t n) {
          if (error) {
            // The caller's line is gone: what a hang-up looks like.
            relay_.hangUp();
            return;
          }
          if (interrupted_ || (interrupt && interrupt(relayed_))) {
            interrupted_ = true;
            pumpPeer();
            return;
          }
          relayed_ += n;
          relay_.fromCaller(std::string_view(buffer_.data(), n));
          pumpPeer();
        });
  }

  void writePeer() {
    if (!peerStarted_ || !writing_.empty() || queue_.empty()) return;
    writing_.swap(queue_);
    asio::async_write(peer_.input(), asio::buffer(writing_),
                      [this](const asio::error_code& error, size_t) {
                        writing_.clear();
                        if (error) {
                          peerInputClosed_ = true;
                          queue_.clear();
                          relay_.callerDrained();
                          return;
                        }
                        if (queue_.empty()) relay_.callerDrained();
                        writePeer();
                      });
  }

  asio::io_context io_;
  ChildProcess peer_;
  ZmodemRelay relay_;
  std::optional<TransferReport> report_;
  std::optional<ChildExit> peerExit_;
  std::array<char, 8192> buffer_{};
  std::string queue_;
  std::string writing_;
  bool peerStarted_ = false;
  bool peerInputClosed_ = false;
  bool interrupted_ = false;
  size_t relayed_ = 0;
};

}  // namespace bbs::testing
