// AccessSlots: which connections of one network service may stay open.
//
// A service keeps two budgets. Connections that have not logged on yet
// ("waiting") have one of their own, in all and per address, so that
// callers who never log on cannot take the places of those who have. When a
// new connection finds the waiting budget full, the oldest waiting
// connection (of the same address when that address is at its limit, else
// of all) is named for closing and the newcomer is admitted: the newcomer
// may be about to log on, the oldest has had the longest time to do so, and
// the absolute logon deadline of the services bounds how long anybody
// waits. Logged-on sessions have the second budget, in all and per
// address; its last operatorReserve places are kept for holders of the
// operator key, who are not held to the per-address limit either (an
// operator often works from the host's own address).
//
// Used on the host's one thread by the service that owns it; identifiers
// are the service's connection numbers, given in increasing order. No
// failure: the slots only answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace bbs {

class AccessSlots final {
 public:
  struct Limits {
    size_t maxWaiting = 32;
    size_t maxWaitingPerAddress = 8;
    size_t maxSessions = 64;
    size_t maxSessionsPerAddress = 8;
    size_t operatorReserve = 2;
  };
  enum class Refusal { none, sessionsFull, addressFull };

  explicit AccessSlots(Limits limits);

  // Registers a waiting connection. The waiting connection to close to
  // make room for it, if any; it is no longer counted.
  std::optional<uint64_t> arrive(uint64_t id, const std::string& address);
  // Moves a waiting connection to the logged-on budget, or tells why it
  // may not log on (it then stays waiting).
  Refusal logOn(uint64_t id, bool holdsOperatorKey);
  // Forgets the connection, whichever budget it was in.
  void leave(uint64_t id);

  size_t waiting() const { return count(false, nullptr); }
  size_t sessions() const { return count(true, nullptr); }
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string address;
    bool loggedOn = false;
  };
  size_t count(bool loggedOn, const std::string* address) const;
  std::optional<uint64_t> oldestWaiting(const std::string* address) const;

  Limits limits_;
  std::map<uint64_t, Entry> entries_;  // by identifier: oldest first
};

}  // namespace bbs
