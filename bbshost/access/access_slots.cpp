/*
 * Keeps one map of connections, ordered by number, and derives both budgets from it. arrive()
 * enters a newcomer as waiting and names a connection to close when a waiting limit is reached;
 * logOn() turns that same entry into a session, and leave() removes it. Totals are counted afresh
 * from the map on each call, so there is no counter to keep in step. turnAway() is to be asked
 * before arrive(); it and the penalties go to the SourcePenalties table.
 */
#include "bbshost/access/access_slots.h"

#include <algorithm>
#include <vector>

namespace bbs {

AccessSlots::AccessSlots(Limits limits,
                         std::shared_ptr<SourcePenalties> penalties)
    : limits_(limits),
      penalties_(penalties ? std::move(penalties)
                           : std::make_shared<SourcePenalties>()) {
  // A limit of 0 is raised to 1, here and for the three limits below.
  limits_.maxWaiting = std::max<size_t>(1, limits_.maxWaiting);
  limits_.maxWaitingPerAddress =
      std::max<size_t>(1, limits_.maxWaitingPerAddress);
  limits_.maxSessions = std::max<size_t>(1, limits_.maxSessions);
  limits_.maxSessionsPerAddress =
      std::max<size_t>(1, limits_.maxSessionsPerAddress);
  // logOn() subtracts the reserve from maxSessions in unsigned arithmetic, where a larger reserve
  // would wrap around to a huge number. A reserve equal to maxSessions leaves room for operators
  // only.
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

size_t AccessSlots::callersFrom(const std::string& address) const {
  size_t n = 0;
  for (const auto& [id, e] : entries_) {
    if (e.loggedOn && !e.isOperator && e.address == address) ++n;
  }
  return n;
}

bool AccessSlots::turnAway(const std::string& address, Clock::time_point now) {
  return penalties_->turnAway(address, now);
}

std::string AccessSlots::turnedAwayText() {
  return "Too many connections from your network did not log on; please "
         "call again later.\n";
}

std::optional<uint64_t> AccessSlots::chooseToClose(
    uint64_t id, const Entry& newcomer, const Checking& checking) const {
  auto mayGo = [&](uint64_t other, const Entry& e) {
    return !e.loggedOn && !(checking && checking(other));
  };
  // Trading one of the address's own connections for the newcomer leaves the total unchanged, so
  // this branch need not look at the overall limit.
  if (count(false, &newcomer.address) >= limits_.maxWaitingPerAddress) {
    for (const auto& [other, e] : entries_) {
      if (e.address == newcomer.address && mayGo(other, e)) return other;
    }
    return id;
  }
  if (count(false, nullptr) < limits_.maxWaiting) return std::nullopt;
  struct Tally {
    std::string block;
    size_t places = 0;
    uint64_t first = 0;
  };
  // In the order of each block's oldest waiting connection, the newcomer's
  // block last when it has no other.
  std::vector<Tally> blocks;
  auto tally = [&](const std::string& block, uint64_t at) {
    auto it = std::find_if(blocks.begin(), blocks.end(),
                           [&](const Tally& t) { return t.block == block; });
    if (it == blocks.end())
      it = blocks.insert(blocks.end(), Tally{block, 0, at});
    ++it->places;
  };
  // With 1 and 4 waiting from block A, 2 and 3 from B, and newcomer 5 from B, the tally is A 2, B
  // 3, so 2 goes. Were 5 from a third block, A and B would tie and 1 would go.
  for (const auto& [other, e] : entries_) {
    if (!e.loggedOn) tally(e.block, other);
  }
  tally(newcomer.block, id);
  // Of blocks holding as many places, the one waiting longest goes first.
  std::stable_sort(
      blocks.begin(), blocks.end(),
      [](const Tally& a, const Tally& b) { return a.places > b.places; });
  for (const Tally& t : blocks) {
    for (const auto& [other, e] : entries_) {
      if (e.block == t.block && mayGo(other, e)) return other;
    }
    // Blocks sorted after the newcomer's are spared: once its own block has nobody who may go, the
    // newcomer gives way.
    if (t.block == newcomer.block) return id;
  }
  return id;
}

std::optional<uint64_t> AccessSlots::arrive(uint64_t id,
                                            const std::string& address,
                                            Clock::time_point now,
                                            const Checking& checking) {
  Entry newcomer{address, penalties_->blockOf(address), false};
  std::optional<uint64_t> close = chooseToClose(id, newcomer, checking);
  if (close) {
    // A newcomer chosen itself is not in the map, hence the fallback to its own address. The
    // address is copied because erase() destroys the entry that holds it.
    auto it = entries_.find(*close);
    const std::string closed =
        it != entries_.end() ? it->second.address : address;
    if (it != entries_.end()) entries_.erase(it);
    penalties_->penalize(closed, SourcePenalties::Cause::noLogon, now);
  }
  if (close != id) entries_[id] = std::move(newcomer);
  return close;
}

AccessSlots::Refusal AccessSlots::logOn(uint64_t id, bool holdsOperatorKey) {
  auto it = entries_.find(id);
  // An unknown number is refused as if the lines were full. A repeated logon succeeds without
  // touching the entry, so isOperator stays as first set.
  if (it == entries_.end()) return Refusal::sessionsFull;
  if (it->second.loggedOn) return Refusal::none;
  // With the defaults a caller gets in while fewer than 62 sessions are on (64 less 2), an
  // operator while fewer than 64. Operators' sessions count in both totals.
  const size_t room = holdsOperatorKey
                          ? limits_.maxSessions
                          : limits_.maxSessions - limits_.operatorReserve;
  if (count(true, nullptr) >= room) return Refusal::sessionsFull;
  if (!holdsOperatorKey &&
      callersFrom(it->second.address) >= limits_.maxSessionsPerAddress) {
    return Refusal::addressFull;
  }
  it->second.loggedOn = true;
  it->second.isOperator = holdsOperatorKey;
  return Refusal::none;
}

void AccessSlots::failedLogon(const std::string& address,
                              Clock::time_point now) {
  penalties_->penalize(address, SourcePenalties::Cause::failedLogon, now);
}

void AccessSlots::leave(uint64_t id, Clock::time_point now, Ending ending) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // A connection that had logged on leaves without penalty.
  if (!it->second.loggedOn) {
    penalties_->penalize(it->second.address,
                         ending == Ending::timedOut
                             ? SourcePenalties::Cause::timedOut
                             : SourcePenalties::Cause::noLogon,
                         now);
  }
  entries_.erase(it);
}

std::string AccessSlots::refusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::none:
      return {};
    case Refusal::sessionsFull:
      return "All lines are busy; please call again later.\n";
    case Refusal::addressFull:
      return "Too many callers from your address are logged on.\n";
  }
  return {};
}

}  // namespace bbs
