// Fixtures for the telnet tests: a host root with TORVSH and the test
// module TESTMOD, a caller driven byte by byte through a TelnetSession
// without a socket, and a raw TCP client for the service tests that pumps
// the host's loop until what it waits for has arrived.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bbshost/bbs/caller_session.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/runtime/host.h"
#include "bbshost/telnet/telnet_session.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {

inline constexpr const char* kPassword = "correct horse";

// Telnet bytes.
inline std::string iac(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}
inline constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251,
                     SB = 250, SE = 240, ECHO_ = 1, SGA = 3, TTYPE = 24,
                     NAWS = 31;

// A root whose bbshost.conf loads TORVSH (entered with the key SYSOP) and
// TESTMOD, with the accounts SYSOP (operator) and ALICE, BOB (callers).
class TelnetRoot {
 public:
  explicit TelnetRoot(bool withTestModule = true) {
    std::string sections = "[module.TORVSH]\npath = " +
                           (fs::path(TORVS_MODULE_DIR) / "TORVSH.so").string() +
                           "\nkey = SYSOP\n";
    if (withTestModule) {
      sections += "\n[module.TESTMOD]\npath = " +
                  (fs::path(TORVS_TEST_MODULE_DIR) / "TESTMOD.so").string() +
                  "\n";
      fs::copy_file(
          fs::path(TORVS_SOURCE_DIR) / "tests/support/test_module/TESTMOD.MCV",
          root_.root() / "TESTMOD.MCV");
    }
    root_.setModules(sections);
  }

  TestRoot& root() { return root_; }

  // Opens the host, starts the modules, adds the three accounts.
  std::unique_ptr<Host> open() {
    auto host = root_.open();
    if (host == nullptr) return nullptr;
    Status status = host->startModules();
    EXPECT_TRUE(status.isOk()) << status.message();
    TestRoot::addUser(*host,
                      TestRoot::account("SYSOP", 40, 'M', "SYSOP", {"SYSOP"}));
    TestRoot::addUser(*host, TestRoot::account("ALICE", 30, 'F'));
    TestRoot::addUser(*host, TestRoot::account("BOB", 17, 'M'));
    return host;
  }

 private:
  TestRoot root_;
};

// A caller at the far end of a TelnetSession, without a socket: typed
// bytes go in one at a time, the raw bytes the caller would receive are
// collected.
class ByteCaller final : public TelnetSession::Peer,
                         public TelnetSession::Reader,
                         public CallerLine {
 public:
  ByteCaller(Host& host, LogonGuard& guard, CallerOptions options,
             std::string address = "192.0.2.1")
      : host_(host), telnet_(*this) {
    telnet_.setReader(this);
    telnet_.start();
    session_ = std::make_unique<CallerSession>(host, *this, guard, address,
                                               std::move(options));
    session_->start();
    host_.runUntilIdle();
  }

  // Types the bytes one by one, then lets the host run until idle.
  void type(std::string_view bytes) {
    for (char c : bytes) telnet_.receive(std::string_view(&c, 1));
    host_.runUntilIdle();
  }
  // Sends the bytes in one piece (as a terminal sends a key's escape
  // sequence), then lets the host run until idle.
  void send(std::string_view bytes) {
    telnet_.receive(bytes);
    host_.runUntilIdle();
  }
  // Everything received since the last take().
  std::string take() { return std::exchange(received_, std::string()); }
  // Types a line and returns what came back.
  std::string say(std::string_view line) {
    take();
    type(std::string(line) + "\r\n");
    return take();
  }
  // Logs on and returns what came back from the password on.
  std::string logOn(const std::string& userId,
                    const std::string& password = kPassword) {
    say(userId);
    return say(password);
  }

  bool hungUp() const { return hungUp_; }
  CallerSession& session() { return *session_; }
  TelnetSession& telnet() { return telnet_; }
  void drop() { session_.reset(); }

  void toPeer(std::string_view bytes) override { received_.append(bytes); }
  void onLine(std::string line) override {
    if (session_ != nullptr) session_->line(std::move(line));
  }
  void onKey(const Key& key) override {
    if (session_ != nullptr) session_->key(key);
  }
  void onBinary(std::string_view bytes) override {
    if (session_ != nullptr) session_->binary(bytes);
  }
  void writeBinary(std::string_view bytes) override {
    telnet_.writeBinary(bytes);
  }
  void onResize(int, int) override {
    if (session_ != nullptr) session_->resize();
  }
  TerminalInfo terminal() const override {
    return {telnet_.colour(), true, telnet_.width(), telnet_.height()};
  }
  Charset charset() const override { return telnet_.charset(); }
  void setCharset(Charset charset) override { telnet_.setCharset(charset); }
  void write(std::string_view text) override { telnet_.write(text); }
  void setPasswordMode(bool on) override { telnet_.setPasswordMode(on); }
  void setInputMode(InputMode mode) override { telnet_.setInputMode(mode); }
  void hangUp() override { hungUp_ = true; }

 private:
  Host& host_;
  TelnetSession telnet_;
  std::unique_ptr<CallerSession> session_;
  std::string received_;
  bool hungUp_ = false;
};

// The caller's screen bytes without the telnet protocol's own (IAC
// commands and subnegotiations; an escaped IAC stays as one byte).
inline std::string withoutTelnet(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c != IAC || i + 1 >= bytes.size()) {
      out += bytes[i];
      continue;
    }
    unsigned char cmd = static_cast<unsigned char>(bytes[++i]);
    if (cmd == IAC) {
      out += bytes[i];
    } else if (cmd >= WILL && cmd <= DONT) {
      ++i;
    } else if (cmd == SB) {
      while (i + 1 < bytes.size() &&
             !(static_cast<unsigned char>(bytes[i]) == IAC &&
               static_cast<unsigned char>(bytes[i + 1]) == SE)) {
        ++i;
      }
      ++i;
    }
  }
  return out;
}

inline CallerOptions quickOptions() {
  CallerOptions options;
  options.failureDelay = std::chrono::milliseconds(0);
  return options;
}

inline size_t countOf(std::string_view haystack, std::string_view needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

inline std::vector<StoredMail> mailbox(Host& host, const std::string& user) {
  auto mails = host.mail().list(user);
  EXPECT_TRUE(mails.isOk()) << mails.status().message();
  return mails ? mails.value() : std::vector<StoredMail>{};
}

// A raw TCP client of the telnet service (from the loopback address
// source when given). Its socket is non-blocking; the test's thread runs
// the host's loop while it waits.
class RawClient {
 public:
  RawClient(Host& host, uint16_t port, const std::string& source = {})
      : host_(host), socket_(io_) {
    if (!source.empty()) {
      socket_.open(asio::ip::tcp::v4());
      socket_.bind({asio::ip::make_address(source), 0});
    }
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.non_blocking(true);
  }

  void send(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      std::error_code error;
      size_t n = socket_.write_some(
          asio::buffer(bytes.data() + sent, bytes.size() - sent), error);
      if (error == asio::error::would_block) {
        pumpOnce();
        continue;
      }
      ASSERT_FALSE(error) << error.message();
      sent += n;
    }
  }
  void line(std::string_view text) { send(std::string(text) + "\r\n"); }
  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  // Reads what has arrived; true when the peer closed the connection.
  bool poll() {
    char buffer[8192];
    for (;;) {
      std::error_code error;
      size_t n = socket_.read_some(asio::buffer(buffer), error);
      if (error == asio::error::would_block) return closed_;
      if (error) {
        closed_ = true;
        return true;
      }
      received_.append(buffer, n);
    }
  }

  // Runs the host's loop until the text has arrived (after `from`).
  bool waitFor(std::string_view text) {
    return pumpUntil([&] {
      poll();
      return received_.find(text) != std::string::npos;
    });
  }
  // As waitFor(), but gives up at once when the host closes first.
  bool waitForOpen(std::string_view text) {
    bool closed = false;
    pumpUntil([&] {
      closed = poll();
      return closed || received_.find(text) != std::string::npos;
    });
    return received_.find(text) != std::string::npos;
  }
  bool waitClosed() {
    return pumpUntil([&] { return poll(); });
  }

  // Runs the host's loop until done() holds; false (after a generous
  // limit) when it never does.
  bool pumpUntil(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      pumpOnce();
    }
    return true;
  }
  void pumpOnce() {
    if (host_.io().stopped()) host_.io().restart();
    host_.io().run_one_for(std::chrono::milliseconds(2));
  }
  // Runs the host's loop until done() holds; false (after a generous
  // limit) when it never does.
  static bool pumpUntilFor(Host& host, const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      if (host.io().stopped()) host.io().restart();
      host.io().run_one_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::string& received() { return received_; }
  std::string take() { return std::exchange(received_, std::string()); }

 private:
  Host& host_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace bbs::testing
