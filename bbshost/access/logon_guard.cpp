/*
 * Keeps a failure count and a ban end per address in a map, and copies changes to a database table
 * when one is attached. recordFailure() and ban() alter an entry and then store() it; lift() and
 * makeRoom() drop entries and forget() their rows. Questions such as banned() are answered from
 * the map alone, so a failed write matters only to a later open(). Times are steady in memory and
 * wall-clock in the table.
 */
#include "bbshost/access/logon_guard.h"
#include "bbshost/util/log.h"

#include <algorithm>
#include <cstdio>

#include "bbshost/store/database.h"

namespace bbs {
namespace {

using Wall = std::chrono::system_clock;

// Steady time points are stored as wall-clock milliseconds, taken against
// the two clocks' present readings.
int64_t wallMs(LogonGuard::Clock::time_point t) {
  // A steady clock's zero point means nothing after a reboot, so only the distance from now is
  // carried over: a ban ending in 10 minutes is stored as the wall-clock time 10 minutes ahead.
  auto wall = Wall::now() + std::chrono::duration_cast<Wall::duration>(
                                t - LogonGuard::Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             wall.time_since_epoch())
      .count();
}

LogonGuard::Clock::time_point steadyOf(int64_t ms) {
  auto wall = Wall::time_point(std::chrono::milliseconds(ms));
  return LogonGuard::Clock::now() +
         std::chrono::duration_cast<LogonGuard::Clock::duration>(wall -
                                                                 Wall::now());
}

// Silent on success, so store() and forget() can pass their final status unconditionally.
void warn(const Status& status) {
  if (!status) {
    logFormat(LogLevel::warning, "ban table: %s\n", status.message().c_str());
  }
}

}  // namespace

LogonGuard::LogonGuard(int failuresBeforeBan, Clock::duration banDuration,
                       size_t maxTracked)
    : failuresBeforeBan_(std::max(1, failuresBeforeBan)),
      banDuration_(banDuration),
      maxTracked_(std::max<size_t>(1, maxTracked)) {}

Result<std::unique_ptr<LogonGuard>> LogonGuard::open(
    Database& db, int failuresBeforeBan, Clock::duration banDuration) {
  Status status = db.exec(
      "CREATE TABLE IF NOT EXISTS logon_failures("
      " address TEXT PRIMARY KEY,"
      " failures INTEGER NOT NULL,"
      " last_ms INTEGER NOT NULL,"
      " banned_until_ms INTEGER NOT NULL)");
  if (!status) return status;
  auto guard = std::make_unique<LogonGuard>(failuresBeforeBan, banDuration);
  auto stmt = db.prepare(
      "SELECT address, failures, last_ms, banned_until_ms FROM logon_failures "
      "ORDER BY last_ms DESC");
  if (!stmt) return stmt.status();
  const Clock::time_point now = Clock::now();
  for (;;) {
    Statement::Step step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return stmt->error();
    // Rows come newest first, so when they exceed the map's limit, those with the oldest last_ms
    // are left out.
    if (guard->entries_.size() >= guard->maxTracked_) break;
    Entry e;
    e.failures = static_cast<int>(stmt->columnInt64(1));
    e.last = steadyOf(stmt->columnInt64(2));
    e.bannedUntil = steadyOf(stmt->columnInt64(3));
    // The same test of a lapsed entry as in makeRoom(): no ban running, and no failure within the
    // ban duration.
    if (now >= e.bannedUntil && now - e.last >= banDuration) continue;
    guard->entries_.emplace(stmt->columnText(0), e);
  }
  stmt->reset();
  guard->db_ = &db;
  return guard;
}

void LogonGuard::store(const std::string& address, const Entry& entry) {
  if (db_ == nullptr) return;
  Status status = db_->willWrite();
  if (status) {
    auto stmt = db_->cached(
        "INSERT OR REPLACE INTO logon_failures"
        "(address, failures, last_ms, banned_until_ms) VALUES(?, ?, ?, ?)");
    if (!stmt) {
      status = stmt.status();
    } else {
      Statement& s = stmt->statement();
      s.bind(1, address);
      s.bind(2, static_cast<int64_t>(entry.failures));
      s.bind(3, wallMs(entry.last));
      // 0 marks an address without a ban; steadyOf() turns it into a moment decades back, which
      // banned() reads as over.
      s.bind(4, entry.bannedUntil == Clock::time_point{}
                    ? int64_t{0}
                    : wallMs(entry.bannedUntil));
      status = s.run();
    }
  }
  warn(status);
}

void LogonGuard::forget(const std::string& address) {
  if (db_ == nullptr) return;
  Status status = db_->willWrite();
  if (status) {
    auto stmt = db_->cached("DELETE FROM logon_failures WHERE address = ?");
    if (!stmt) {
      status = stmt.status();
    } else {
      stmt->statement().bind(1, address);
      status = stmt->statement().run();
    }
  }
  warn(status);
}

bool LogonGuard::banned(const std::string& address,
                        Clock::time_point now) const {
  auto it = entries_.find(address);
  // The end is exclusive: at bannedUntil itself the address is free again.
  return it != entries_.end() && now < it->second.bannedUntil;
}

LogonGuard::Clock::duration LogonGuard::banLeft(const std::string& address,
                                                Clock::time_point now) const {
  auto it = entries_.find(address);
  if (it == entries_.end() || now >= it->second.bannedUntil) return {};
  return it->second.bannedUntil - now;
}

bool LogonGuard::recordFailure(const std::string& address,
                               Clock::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Room is made before the insert because a fresh entry's last is still the clock's zero, and
    // eviction would pick it as the oldest.
    makeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  // Old failures lapse here, when the next one arrives; no timer clears them.
  if (e.failures > 0 && now - e.last >= banDuration_ && now >= e.bannedUntil) {
    e.failures = 0;
  }
  e.last = now;
  // With a threshold of 3, a count of 2 becomes 3 and starts the ban. The count then returns to 0,
  // so another such ban takes three new failures.
  const bool nowBanned = ++e.failures >= failuresBeforeBan_;
  if (nowBanned) {
    e.failures = 0;
    e.bannedUntil = now + banDuration_;
  }
  store(address, e);
  return nowBanned;
}

void LogonGuard::makeRoom(Clock::time_point now) {
  if (entries_.size() < maxTracked_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (now >= e.bannedUntil && now - e.last >= banDuration_) {
      // forget() is handed a reference to the key inside the entry, so it must run before erase().
      forget(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Still full, so entries go by their last time and not by their ban's end; one with a running
  // ban can be dropped.
  while (entries_.size() >= maxTracked_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.last < b.second.last;
                                   });
    forget(oldest->first);
    entries_.erase(oldest);
  }
}

std::vector<LogonGuard::Ban> LogonGuard::bans(Clock::time_point now) const {
  std::vector<Ban> out;
  for (const auto& [address, e] : entries_) {
    if (now < e.bannedUntil) out.push_back({address, e.bannedUntil});
  }
  // The map has no useful order, so the address breaks ties to keep the list the same from call to
  // call.
  std::sort(out.begin(), out.end(), [](const Ban& a, const Ban& b) {
    return a.until != b.until ? a.until < b.until : a.address < b.address;
  });
  return out;
}

bool LogonGuard::lift(const std::string& address, Clock::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  // Read before the entry is erased. An address with failures but no ban is cleared too, although
  // the answer is false.
  const bool wasBanned = now < it->second.bannedUntil;
  entries_.erase(it);
  forget(address);
  return wasBanned;
}

void LogonGuard::ban(const std::string& address, Clock::duration duration,
                     Clock::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    makeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  it->second.last = now;
  // The new end replaces an earlier one, even one that lay further ahead.
  it->second.bannedUntil = now + duration;
  store(address, it->second);
}

}  // namespace bbs
