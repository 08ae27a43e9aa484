// LogonGuard: counts failed logons per client address and bans an address
// that failed too often.
//
// One guard serves both network services of a host, so an address gets
// its guesses once, not once per service. Used on the host's one thread.
// Time comes
// from the caller (a steady clock), so a ban's expiry can be tested without
// waiting. Failures older than the ban duration are forgotten; a ban lasts
// the ban duration from the failure that caused it. A successful logon
// clears nothing: anybody who can log on to an account of their own (or
// sign up) could otherwise reset the count between guesses at another
// account's password. At most maxTracked addresses are remembered:
// when the table is full, expired entries go first, then the oldest.
//
// A guard opened on a database (open()) keeps its entries in the table
// logon_failures there as well (made when missing), with wall-clock times,
// so bans and counts outlast a restart. A failed write is logged to stderr
// and the guard goes on from memory; otherwise the guard only answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

class Database;

class LogonGuard final {
 public:
  using Clock = std::chrono::steady_clock;

  LogonGuard(int failuresBeforeBan, Clock::duration banDuration,
             size_t maxTracked = 4096);
  // A guard on db (which must outlive it) with the entries stored there.
  static Result<std::unique_ptr<LogonGuard>> open(Database& db,
                                                  int failuresBeforeBan,
                                                  Clock::duration banDuration);

  bool banned(const std::string& address, Clock::time_point now) const;
  // How long the address's ban lasts from now; zero when it has none.
  Clock::duration banLeft(const std::string& address,
                          Clock::time_point now) const;
  // Counts one failure; true when it made the address banned.
  bool recordFailure(const std::string& address, Clock::time_point now);
  size_t tracked() const { return entries_.size(); }

  // For the operator. The addresses banned now and until when, soonest
  // expiry first.
  struct Ban {
    std::string address;
    Clock::time_point until;
  };
  std::vector<Ban> bans(Clock::time_point now) const;
  // Forgets the address's ban and failures; false when it was not banned.
  bool lift(const std::string& address, Clock::time_point now);
  // Bans the address for duration from now (its count of failures kept).
  void ban(const std::string& address, Clock::duration duration,
           Clock::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point bannedUntil{};
  };
  void makeRoom(Clock::time_point now);
  void store(const std::string& address, const Entry& entry);
  void forget(const std::string& address);

  int failuresBeforeBan_;
  Clock::duration banDuration_;
  size_t maxTracked_;
  std::unordered_map<std::string, Entry> entries_;
  Database* db_ = nullptr;
};

}  // namespace bbs
