/*
 * Keeps a per-address failure count and ban end in one hash map, which recordFailure() updates and
 * banned() only reads. An address without an entry is not banned.
 */
#include "bbshost/cs/logon_guard.h"

#include <algorithm>

namespace bbs {

// Both limits are at least 1; with maxTracked 0, makeRoom() would end up erasing from an empty
// map.
LogonGuard::LogonGuard(int failuresBeforeBan, Clock::duration banDuration,
                       size_t maxTracked)
    : failuresBeforeBan_(std::max(1, failuresBeforeBan)),
      banDuration_(banDuration),
      maxTracked_(std::max<size_t>(1, maxTracked)) {}

bool LogonGuard::banned(const std::string& address,
                        Clock::time_point now) const {
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.bannedUntil;
}

bool LogonGuard::recordFailure(const std::string& address,
                               Clock::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Must precede the insert: a new entry's last is still the epoch, so it could be evicted as
    // the oldest.
    makeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  // The gap runs from the latest failure: with ten minutes, failures at 0, 9 and 18 minutes count
  // as three.
  if (e.failures > 0 && now - e.last >= banDuration_ && now >= e.bannedUntil) {
    e.failures = 0;
  }
  e.last = now;
  if (++e.failures < failuresBeforeBan_) return false;
  // The next ban needs a full count again.
  e.failures = 0;
  e.bannedUntil = now + banDuration_;
  return true;
}

void LogonGuard::makeRoom(Clock::time_point now) {
  if (entries_.size() < maxTracked_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (now >= e.bannedUntil && now - e.last >= banDuration_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (entries_.size() >= maxTracked_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.last < b.second.last;
                                   });
    entries_.erase(oldest);
  }
}

}  // namespace bbs
