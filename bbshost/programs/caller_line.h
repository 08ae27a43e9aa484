// CallerLine: what the host's caller-facing screens need of a connection.
//
// The telnet service implements it over a TelnetSession and its socket;
// tests implement it over a TelnetSession alone. Called on the host's one
// thread. Texts use '\n' (or "\r\n") line ends and may carry ANSI colour;
// the line below turns them into what the caller's terminal wants.
#pragma once

#include <cstddef>
#include <string_view>

#include "bbshost/terminal/program.h"

namespace bbs {

class CallerLine {
 public:
  virtual ~CallerLine() = default;
  virtual void write(std::string_view text) = 0;
  // While on, what the caller types is not shown (passwords).
  virtual void setPasswordMode(bool on) = 0;
  // How what the caller types is taken from now on (InputMode): a menu
  // that asks for one key uses singleKey. A line without keys ignores it.
  virtual void setInputMode(InputMode) {}
  // The caller's terminal (ANSI or not, window size).
  virtual TerminalInfo terminal() const { return {}; }
  // The character set output is encoded in, and a caller's choice of it.
  virtual Charset charset() const { return Charset::utf8; }
  virtual void setCharset(Charset) {}
  // Bytes of a transfer, sent as they are (binary input mode).
  virtual void writeBinary(std::string_view bytes) { write(bytes); }
  // Bytes written but not yet sent. A line that answers more than zero
  // calls CallerSession::outputDrained() once it has sent them all.
  virtual size_t unsentBytes() const { return 0; }
  // Ends the connection once what was written has been sent. May be called
  // from inside CallerSession::line(); the session is destroyed later, never
  // inside that call.
  virtual void hangUp() = 0;
  // The caller is logged on now (the password check ends after the line
  // that carried it, off the loop). Called from inside the session.
  virtual void loggedOn() {}
};

}  // namespace bbs
