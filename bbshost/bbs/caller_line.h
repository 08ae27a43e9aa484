// CallerLine: what the host's caller-facing screens need of a connection.
//
// The telnet service implements it over a TelnetSession and its socket;
// tests implement it over a TelnetSession alone. Called on the host's one
// thread. Texts use '\n' (or "\r\n") line ends and may carry ANSI colour;
// the line below turns them into what the caller's terminal wants.
#pragma once

#include <string_view>

namespace bbs {

class CallerLine {
 public:
  virtual ~CallerLine() = default;
  virtual void write(std::string_view text) = 0;
  // While on, what the caller types is not shown (passwords).
  virtual void setPasswordMode(bool on) = 0;
  // Ends the connection once what was written has been sent. May be called
  // from inside CallerSession::line(); the session is destroyed later, never
  // inside that call.
  virtual void hangUp() = 0;
  // The caller is logged on now (the password check ends after the line
  // that carried it, off the loop). Called from inside the session.
  virtual void loggedOn() {}
};

}  // namespace bbs
