// CallerSession: one caller's way through the host: logon or sign-up, the
// modules' logon work, the main menu, the modules and the mailbox.
//
// The session owns one Host channel from start() until it is destroyed
// (destruction closes the channel, which drops the modules' pending work
// for it and frees what they allocated there). Everything runs on the
// host's one thread; the session is fed whole lines by its CallerLine's
// owner and writes through the CallerLine. A session may be destroyed at
// any time except from inside its own line() call.
//
// Logon: "User-ID: ", "Password: " (not shown). The password is checked
// (and a new one hashed) on the host's password workers; lines typed
// meanwhile wait like those typed during the logon work (and are dropped
// if the logon fails), and a verdict that arrives after the session is
// gone is dropped. A wrong user-id or password
// is answered after failureDelay with one message whatever was wrong (what
// is typed meanwhile is dropped and not echoed), and
// counted against the caller's address in the shared LogonGuard; a banned
// address is told so and hung up on, as is a caller who failed
// attemptsPerConnection times. NEW at the user-id prompt signs up (user-id,
// password twice, age, sex; class signupClass), unless sign-up is off.
//
// After logon every module's logon work runs (Host::logon); lines typed
// meanwhile wait (at most maxTypeAhead of them). Then the caller is told
// "You have N new mails." and gets the main menu: M the mailbox, one
// numbered entry per module with an input routine whose key the caller
// holds, G log off (the mailbox: MailReader; R answers a mail's sender
// through the text editor, full-screen on ANSI terminals; F fetches a mail's
// file with ZMODEM, through sz, within the [transfer] limits); with no more
// than nine entries the menu takes one key without Enter. P switches the
// forms and the editor to plain (line by line) and back, C the character
// set between UTF-8 and CP437. In a module every line goes to Host::input
// until the module lets the caller go.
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
#include "bbshost/bbs/caller_line.h"
#include "bbshost/bbs/mail_reader.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/editor/line_editor.h"
#include "bbshost/editor/screen_editor.h"
#include "bbshost/runtime/channel.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/store/accounts.h"
#include "bbshost/transfer/zmodem_relay.h"

namespace bbs {

class Host;
class CallerTransport;

struct CallerOptions {
  std::string systemName = "bbshost";
  bool signupAllowed = true;
  std::string signupClass = "USER";
  // Sign-ups allowed per address and in all per hour; none when empty.
  // A refused sign-up is answered after failureDelay, as a wrong password.
  std::shared_ptr<SignupLimits> signupLimits;
  size_t minPasswordLength = kDefaultMinPasswordLength;
  std::chrono::milliseconds failureDelay{2'000};
  int attemptsPerConnection = 3;
  size_t maxTypeAhead = 8;
  // The clock bans are measured with; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Asked before a caller whose password was right is logged on: empty to
  // let the caller in, else the line the caller is told before the
  // hang-up. Everybody is let in when empty.
  std::function<std::string(const Account&)> admit;
  // Told of each failed logon once it is counted; nobody when empty.
  std::function<void()> failedLogon;
  // Operator log lines (without secrets); none when empty.
  std::function<void(const std::string&)> log;
};

class CallerSession final {
 public:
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

  CallerSession(Host& host, CallerLine& line, LogonGuard& guard,
                std::string address, CallerOptions options);
  ~CallerSession();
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

  Step step() const { return step_; }
  bool loggedOn() const { return account_.has_value(); }
  ChannelId channel() const { return channel_; }
  const std::string& address() const { return address_; }
  // The user-id once logged on, else empty.
  std::string userId() const { return account_ ? account_->userId : ""; }
  // What the caller is doing, for the operator: "logon", "menu",
  // "mailbox", "editor", "module", "transfer"; the module's tag in *module
  // while in one.
  std::string activity(std::string* module) const;

  // A key or a window-size change from the caller's terminal: for the
  // form or editor a module started.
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
  TerminalInfo terminal() const;
  void setInputMode(InputMode mode);

 private:
  struct MenuEntry {
    size_t module;
    std::string label;
  };

  bool openCallerChannel();
  std::string greeting() const;
  void say(std::string_view text);
  // The gate dropped output whose writes could not be stored.
  void withheld();
  void log(const std::string& text) const;
  void hangUp();
  std::chrono::steady_clock::time_point now() const;

  void askUserId();
  void askPassword();
  void checkPassword(std::string password);
  void passwordChecked(Result<bool> verified);
  void failedLogon();
  void logOn(const Account& account);
  void logonWorkDone();
  void showMainMenu();
  void mainMenuChoice(const std::string& answer);
  void openMailbox();
  bool startDownload(const StoredMail& mail);
  bool startReply(const StoredMail& mail);
  void afterReply();
  void downloadDone(const transfer::TransferReport& report);
  void signUpLine(std::string text);
  void signUpHashed(Result<std::string> hash);
  // Empty when a sign-up from the caller's address may go ahead now.
  std::string signupRefusal();
  void refuseSignup(std::string reason);

  Host& host_;
  CallerLine& line_;
  LogonGuard& guard_;
  std::string address_;
  CallerOptions options_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  Step step_ = Step::askUserId;
  ChannelId channel_ = kNoChannel;
  CallerTransport* transport_ = nullptr;
  std::optional<Account> account_;
  std::string userId_;
  int failures_ = 0;
  asio::steady_timer timer_;
  std::deque<std::string> typeAhead_;
  std::vector<MenuEntry> menu_;
  std::unique_ptr<MailReader> reader_;
  class DownloadCaller;
  std::unique_ptr<DownloadCaller> downloadCaller_;
  std::unique_ptr<transfer::ZmodemRelay> transfer_;
  class ReplyHooks;
  std::unique_ptr<ReplyHooks> replyHooks_;
  std::unique_ptr<EditorText> replyText_;
  std::unique_ptr<LineEditor> replyLines_;
  std::unique_ptr<ScreenEditor> replyScreen_;
  std::string replyTo_;
  bool plain_ = false;  // the caller chose line-by-line forms and editor
  int16_t replyCode_ = -1;
  Account signup_;
  std::string signupPassword_;
  // Everything the session writes to the line goes through here, so that
  // a text reporting writes leaves once they are on disk, in order.
  OutputGate gate_;
};

}  // namespace bbs
