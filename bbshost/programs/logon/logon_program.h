// LogonProgram: the caller's way in: "User-ID: ", "Password: " (not
// shown), or NEW for a sign-up; then the modules' logon work, and the main
// menu pushed on top of it.
//
// The password is checked (and a new one hashed) on the host's password
// workers; lines typed meanwhile wait like those typed during the logon
// work (at most maxTypeAhead; dropped if the logon fails), and a verdict
// that arrives after the session is gone is dropped. A wrong user-id or
// password is answered after failureDelay with one message whatever was
// wrong (what is typed meanwhile is dropped and not echoed) and counted
// against the caller's address in the shared LogonGuard; a banned address
// is told so and hung up on, as is a caller who failed
// attemptsPerConnection times. The sign-up asks for a user-id, the
// password twice, the age and the sex (class signupClass), within the
// sign-up limits, unless sign-up is off. A caller the transport has
// already checked (SSH) is logged on at once. Once logged on the program
// stays under the main menu and takes no more input.
#pragma once

#include <asio/steady_timer.hpp>
#include <deque>
#include <optional>
#include <string>

#include "bbshost/programs/caller.h"
#include "bbshost/store/accounts.h"
#include "bbshost/util/status.h"

namespace bbs {

class LogonProgram final : public Program {
 public:
  // With account, the caller is logged on as it without questions.
  LogonProgram(Caller& caller, std::optional<Account> account = {});
  ~LogonProgram() override;

  Next start() override;
  Next line(std::string text) override;
  std::string activity() const override { return "logon"; }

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
    loggedOn,
  };
  Step step() const { return step_; }

 private:
  void askUserId();
  void askPassword();
  void checkPassword(std::string password);
  void passwordChecked(Result<bool> verified);
  void failedLogon();
  void logOn(const Account& account);
  void logonWorkDone();
  void signUpLine(std::string text);
  void signUpHashed(Result<std::string> hash);
  // Empty when a sign-up from the caller's address may go ahead now.
  std::string signupRefusal();
  void refuseSignup(std::string reason);

  Caller& caller_;
  std::optional<Account> preChecked_;
  Step step_ = Step::askUserId;
  std::string userId_;
  int failures_ = 0;
  asio::steady_timer timer_;
  std::deque<std::string> typeAhead_;
  Account signup_;
  std::string signupPassword_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace bbs
