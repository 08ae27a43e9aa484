// LogonGuard: counts failed logons per client address and bans an address
// that failed too often.
//
// Used by the client/server service on the host's one thread. Time comes
// from the caller (a steady clock), so a ban's expiry can be tested without
// waiting. Failures older than the ban duration are forgotten; a ban lasts
// the ban duration from the failure that caused it. A successful logon
// clears nothing: anybody who can log on to an account of their own (or
// sign up) could otherwise reset the count between guesses at another
// account's password. At most maxTracked addresses are remembered:
// when the table is full, expired entries go first, then the oldest. No
// failure here: the guard only answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace bbs {

class LogonGuard final {
 public:
  using Clock = std::chrono::steady_clock;

  LogonGuard(int failuresBeforeBan, Clock::duration banDuration,
             size_t maxTracked = 4096);

  bool banned(const std::string& address, Clock::time_point now) const;
  // Counts one failure; true when it made the address banned.
  bool recordFailure(const std::string& address, Clock::time_point now);
  size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point bannedUntil{};
  };
  void makeRoom(Clock::time_point now);

  int failuresBeforeBan_;
  Clock::duration banDuration_;
  size_t maxTracked_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace bbs
