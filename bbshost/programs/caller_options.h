// CallerOptions: how a terminal caller's session behaves (sign-up, password
// rules, tries, delays, the operator's log), given by the telnet or SSH
// service that opens the session and read by the logon program.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bbshost/access/signup_limits.h"
#include "bbshost/store/accounts.h"

namespace bbs {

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

}  // namespace bbs
