// CallerSession: one caller's session on the host: the caller's line,
// the output gate, the stack of programs the caller's terminal runs, the
// hang-up and the channel.
//
// The session owns one Host channel from start() until it is destroyed
// (destruction ends the programs and closes the channel, which drops the
// modules' pending work for it and frees what they allocated there).
// Everything runs on the host's one thread; the session is fed lines, keys,
// window sizes and transfer bytes by its CallerLine's owner, hands them to
// the program on top of its stack and writes through the CallerLine. A
// session may be destroyed at any time except from inside its own calls.
//
// The programs: the logon or sign-up (LogonProgram), then the main menu
// (MainMenu) with the mailbox (MailboxProgram: the reader, the reply
// editor, the download) and the modules (ModuleInput); a module's form,
// editor and upload go on the same stack (ChannelTransport::programs).
//
// Everything the session says waits for the writes it may report to be on
// disk. When they cannot be stored (a full disk), that output is dropped;
// the caller is told "The host cannot store your work now; please call
// again later." and hung up, rather than left waiting for it.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/access/signup_limits.h"
#include "bbshost/programs/caller_line.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/programs/caller.h"
#include "bbshost/programs/caller_options.h"
#include "bbshost/runtime/channel.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/store/accounts.h"
#include "bbshost/terminal/program_stack.h"

namespace bbs {

class Host;
class CallerTransport;

class CallerSession final : private Caller {
 public:
  CallerSession(Host& host, CallerLine& line, LogonGuard& guard,
                std::string address, CallerOptions options);
  ~CallerSession() override;
  CallerSession(const CallerSession&) = delete;
  CallerSession& operator=(const CallerSession&) = delete;

  // Opens the channel and greets the caller. False (and the caller told
  // and hung up on) when the address is banned or no channel is free.
  bool start();
  // For a transport that has checked the caller's password itself (SSH):
  // opens the channel, greets and logs the account on at once. False as
  // for start().
  bool startLoggedOn(const Account& account);
  void line(std::string text);

  // Where the caller stands, read off the program stack.
  enum class Step {
    askUserId,
    askPassword,
    verifying,  // the password is being checked (or a new one hashed)
    checking,   // a failed logon's answer is held back
    signUserId,
    signPassword,
    signPasswordAgain,
    signAge,
    signSex,
    logonWork,
    mainMenu,
    inModule,
    mailbox,
    transfer,  // a mail's file going out with ZMODEM
    replying,  // the editor, for an answer to a mail's sender
    gone,
  };
  Step step() const;
  bool loggedOn() const { return account_.has_value(); }
  ChannelId channel() const override { return channel_; }
  const std::string& address() const override { return address_; }
  // The user-id once logged on, else empty.
  std::string userId() const { return account_ ? account_->userId : ""; }
  // What the caller is doing, for the operator: "logon", "menu",
  // "mailbox", "editor", "module", "transfer", "closing"; the module's tag
  // in *module while in one.
  std::string activity(std::string* module) const;

  // A key or a window-size change from the caller's terminal.
  void key(const Key& key);
  void resize();
  // Bytes of a transfer the caller sends.
  void binary(std::string_view bytes);
  // The line has sent everything written to it (see CallerLine::unsentBytes).
  void outputDrained();

  // The host closed the channel (CallerTransport only).
  void channelClosed();
  void hostOutput(std::string_view bytes);
  void hostBinary(std::string_view bytes);
  TerminalInfo terminal() const override;
  void setInputMode(InputMode mode);
  ProgramStack& programs() override { return stack_; }

 private:
  bool openCallerChannel();
  std::string greeting() const;
  // The gate dropped output whose writes could not be stored.
  void withheld();

  // Caller
  Host& host() override { return host_; }
  CallerLine& line() override { return line_; }
  LogonGuard& guard() override { return guard_; }
  const CallerOptions& options() const override { return options_; }
  void say(std::string_view text) override;
  size_t sendBinary(std::string_view bytes) override;
  void log(const std::string& text) const override;
  void hangUp() override;
  bool gone() const override { return gone_; }
  std::chrono::steady_clock::time_point now() const override;
  std::weak_ptr<int> alive() const override { return alive_; }
  bool plain() const override { return plain_; }
  void setPlain(bool on) override { plain_ = on; }
  const Account* account() const override {
    return account_ ? &*account_ : nullptr;
  }
  void setAccount(const Account& account) override { account_ = account; }

  Host& host_;
  CallerLine& line_;
  LogonGuard& guard_;
  std::string address_;
  CallerOptions options_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  bool gone_ = false;
  ChannelId channel_ = kNoChannel;
  CallerTransport* transport_ = nullptr;
  std::optional<Account> account_;
  bool plain_ = false;  // the caller chose line-by-line forms and editor
  // Everything the session writes to the line goes through here, so that
  // a text reporting writes leaves once they are on disk, in order.
  OutputGate gate_;
  ProgramStack stack_;
};

}  // namespace bbs
