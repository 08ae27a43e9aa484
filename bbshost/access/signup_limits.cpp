/*
 * Holds the sign-ups of the last hour in a queue, oldest first, and answers check() by counting
 * them. check() reserves nothing: a sign-up counts only once record() is called, which updates the
 * queue first and then the table, if one is attached. open() refills the queue from that table.
 */
#include "bbshost/access/signup_limits.h"
#include "bbshost/util/log.h"

#include <algorithm>
#include <cstdio>

#include "bbshost/store/database.h"

namespace bbs {
namespace {

constexpr auto kWindow = std::chrono::hours(1);

int64_t msOf(SignupLimits::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

}  // namespace

SignupLimits::SignupLimits(Limits limits) : limits_(limits) {}

Result<std::unique_ptr<SignupLimits>> SignupLimits::open(Database& db,
                                                         Limits limits) {
  Status status = db.exec(
      "CREATE TABLE IF NOT EXISTS signups("
      " at_ms INTEGER NOT NULL,"
      " address TEXT NOT NULL)");
  if (!status) return status;
  auto made = std::make_unique<SignupLimits>(limits);
  auto stmt = db.prepare(
      "SELECT at_ms, address FROM signups WHERE at_ms > ? ORDER BY at_ms");
  if (!stmt) return stmt.status();
  // Strictly later than an hour ago, the same boundary as in expire() and in the DELETE of
  // record().
  stmt->bind(1, msOf(Clock::now() - kWindow));
  for (;;) {
    Statement::Step step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return stmt->error();
    made->recent_.push_back(
        {Clock::time_point(std::chrono::milliseconds(stmt->columnInt64(0))),
         stmt->columnText(1)});
  }
  stmt->reset();
  made->db_ = &db;
  return made;
}

void SignupLimits::expire(Clock::time_point now) {
  // Stopping at the first recent entry relies on the queue's order, which open() gets from ORDER
  // BY. A sign-up made at 12:00 no longer counts at 13:00 exactly.
  while (!recent_.empty() && now - recent_.front().at >= kWindow) {
    recent_.pop_front();
  }
}

SignupLimits::Verdict SignupLimits::check(const std::string& address,
                                          Clock::time_point now) {
  expire(now);
  // The overall limit is tested first and so is the one reported when both are reached. With
  // perHour at 20, the 21st sign-up within an hour is refused; at 0, all are.
  if (recent_.size() >= limits_.perHour) return Verdict::overallLimit;
  size_t fromAddress = static_cast<size_t>(
      std::count_if(recent_.begin(), recent_.end(),
                    [&](const Signup& s) { return s.address == address; }));
  if (fromAddress >= limits_.perAddressPerHour) return Verdict::addressLimit;
  return Verdict::allowed;
}

void SignupLimits::record(const std::string& address, Clock::time_point now) {
  expire(now);
  recent_.push_back({now, address});
  // Never more than an hour's allowance is kept.
  while (recent_.size() > limits_.perHour) recent_.pop_front();
  if (db_ == nullptr) return;
  Status status = db_->willWrite();
  if (status) {
    auto old = db_->cached("DELETE FROM signups WHERE at_ms <= ?");
    if (!old) {
      status = old.status();
    } else {
      old->statement().bind(1, msOf(now - kWindow));
      status = old->statement().run();
    }
  }
  // The insert is tried only if the clean-up succeeded; either way the sign-up already counts in
  // memory.
  if (status) {
    auto stmt = db_->cached("INSERT INTO signups(at_ms, address) VALUES(?, ?)");
    if (!stmt) {
      status = stmt.status();
    } else {
      stmt->statement().bind(1, msOf(now));
      stmt->statement().bind(2, address);
      status = stmt->statement().run();
    }
  }
  if (!status) {
    logFormat(LogLevel::warning, "sign-up limits: %s\n",
              status.message().c_str());
  }
}

}  // namespace bbs
