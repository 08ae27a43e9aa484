#include "bbshost/access/access_slots.h"

#include <algorithm>

namespace bbs {

AccessSlots::AccessSlots(Limits limits) : limits_(limits) {
  limits_.maxWaiting = std::max<size_t>(1, limits_.maxWaiting);
  limits_.maxWaitingPerAddress =
      std::max<size_t>(1, limits_.maxWaitingPerAddress);
  limits_.maxSessions = std::max<size_t>(1, limits_.maxSessions);
  limits_.maxSessionsPerAddress =
      std::max<size_t>(1, limits_.maxSessionsPerAddress);
  limits_.operatorReserve =
      std::min(limits_.operatorReserve, limits_.maxSessions);
}

size_t AccessSlots::count(bool loggedOn, const std::string* address) const {
  size_t n = 0;
  for (const auto& [id, e] : entries_) {
    if (e.loggedOn == loggedOn && (address == nullptr || e.address == *address))
      ++n;
  }
  return n;
}

std::optional<uint64_t> AccessSlots::oldestWaiting(
    const std::string* address) const {
  for (const auto& [id, e] : entries_) {
    if (!e.loggedOn && (address == nullptr || e.address == *address)) return id;
  }
  return std::nullopt;
}

std::optional<uint64_t> AccessSlots::arrive(uint64_t id,
                                            const std::string& address) {
  std::optional<uint64_t> evict;
  if (count(false, &address) >= limits_.maxWaitingPerAddress) {
    evict = oldestWaiting(&address);
  } else if (count(false, nullptr) >= limits_.maxWaiting) {
    evict = oldestWaiting(nullptr);
  }
  if (evict) entries_.erase(*evict);
  entries_[id] = Entry{address, false};
  return evict;
}

AccessSlots::Refusal AccessSlots::logOn(uint64_t id, bool holdsOperatorKey) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return Refusal::sessionsFull;
  if (it->second.loggedOn) return Refusal::none;
  const size_t room = holdsOperatorKey
                          ? limits_.maxSessions
                          : limits_.maxSessions - limits_.operatorReserve;
  if (count(true, nullptr) >= room) return Refusal::sessionsFull;
  if (!holdsOperatorKey &&
      count(true, &it->second.address) >= limits_.maxSessionsPerAddress) {
    return Refusal::addressFull;
  }
  it->second.loggedOn = true;
  return Refusal::none;
}

void AccessSlots::leave(uint64_t id) { entries_.erase(id); }

}  // namespace bbs
