// Caller: what the programs of a caller's session (logon, main menu,
// module input, mailbox, reply, download) have of it: the host, the line,
// the output gate, the program stack, the hang-up. CallerSession
// implements it. Host thread only.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bbshost/programs/caller_line.h"
#include "bbshost/runtime/channel.h"
#include "bbshost/terminal/program_stack.h"

namespace bbs {

class Host;
class LogonGuard;
struct Account;
struct CallerOptions;

class Caller {
 public:
  virtual ~Caller() = default;
  virtual Host& host() = 0;
  virtual CallerLine& line() = 0;
  virtual ProgramStack& programs() = 0;
  virtual LogonGuard& guard() = 0;
  virtual const CallerOptions& options() const = 0;
  virtual ChannelId channel() const = 0;
  virtual const std::string& address() const = 0;
  // Text for the caller, after the writes it may report are on disk.
  virtual void say(std::string_view text) = 0;
  // Transfer bytes, in order with the texts; answers the bytes not yet
  // sent (on the line and held back).
  virtual size_t sendBinary(std::string_view bytes) = 0;
  virtual void log(const std::string& text) const = 0;
  // Ends the call once what was said has gone out.
  virtual void hangUp() = 0;
  virtual bool gone() const = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Expires when the session is destroyed: work posted for it checks it.
  virtual std::weak_ptr<int> alive() const = 0;
  // The caller's terminal, plain when the caller chose plain screens.
  virtual TerminalInfo terminal() const = 0;
  virtual bool plain() const = 0;
  virtual void setPlain(bool on) = 0;
  // The logged-on account (nullptr before the logon).
  virtual const Account* account() const = 0;
  virtual void setAccount(const Account& account) = 0;
};

// A typed answer without its leading and trailing blanks.
inline std::string trimmedAnswer(std::string_view text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

inline std::string upperAnswer(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Overwrites a secret, all of its buffer (a short text moved out of it
// was copied and left its bytes behind), before its memory is let go.
inline void wipeSecret(std::string& secret) {
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace bbs
