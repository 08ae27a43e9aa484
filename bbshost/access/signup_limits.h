// SignupLimits: how many accounts callers may create for themselves, from
// one address and in all, within the last hour.
//
// Asked by the telnet sign-up on the host's one thread before a sign-up
// starts and again before the account is stored; told of every account
// made. A limits object opened on a database (open()) keeps the sign-ups of
// the last hour in its table signups as well (made when missing), so a
// restart does not reset the count. Times are wall-clock. A failed write is
// logged to stderr and the count goes on from memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "bbshost/util/status.h"

namespace bbs {

class Database;

class SignupLimits final {
 public:
  using Clock = std::chrono::system_clock;
  struct Limits {
    size_t perAddressPerHour = 3;
    size_t perHour = 20;
  };
  enum class Verdict { allowed, addressLimit, overallLimit };

  explicit SignupLimits(Limits limits);
  // Limits on db (which must outlive them) with the sign-ups stored there.
  static Result<std::unique_ptr<SignupLimits>> open(Database& db,
                                                    Limits limits);

  Verdict check(const std::string& address, Clock::time_point now);
  void record(const std::string& address, Clock::time_point now);

 private:
  struct Signup {
    Clock::time_point at;
    std::string address;
  };
  void expire(Clock::time_point now);

  Limits limits_;
  std::deque<Signup> recent_;  // oldest first
  Database* db_ = nullptr;
};

}  // namespace bbs
