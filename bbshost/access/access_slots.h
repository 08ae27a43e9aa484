// AccessSlots: which connections of one network service may stay open.
//
// A service keeps two budgets. Connections that have not logged on yet
// ("waiting") have one of their own, in all and per address, so that
// callers who never log on cannot take the places of those who have. When a
// new connection finds the waiting budget full, one waiting connection is
// named for closing and the newcomer is admitted: the oldest of the same
// address when that address is at its own limit; else the oldest of the
// net block (SourcePenalties::blockOf) that holds the most waiting places
// (of blocks holding as many, the one waiting longest), so that a flood
// from fewer networks than there are waiting places makes room from
// itself and a person who takes time to log on is not the one to go. A
// connection whose password is being checked never goes; when the block has no
// other, its newcomer is the one named (and never counted). Logged-on sessions
// have the second budget, in all and per address; its last operatorReserve
// places are kept for holders of the operator key, who are not held to the
// per-address limit either, nor counted in it against other callers (an
// operator often works from the host's own address).
//
// A connection counts only until the service calls leave(), which it does
// as soon as the connection starts to close: a closing connection holds no
// place. A waiting connection that leaves, or is named to make room, adds
// penalty time to its net block in the SourcePenalties table (shared by
// the services of a host), as does a failed logon; turnAway() tells the
// service to refuse a newcomer of a block under penalty at the door.
//
// Used on the host's one thread by the service that owns it; identifiers
// are the service's connection numbers, given in increasing order; time
// comes from the caller. No failure: the slots only answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bbshost/access/source_penalties.h"

namespace bbs {

class AccessSlots final {
 public:
  using Clock = SourcePenalties::Clock;
  struct Limits {
    size_t maxWaiting = 128;
    size_t maxWaitingPerAddress = 8;
    size_t maxSessions = 64;
    size_t maxSessionsPerAddress = 8;
    size_t operatorReserve = 2;
  };
  enum class Refusal { none, sessionsFull, addressFull };
  // How a connection ended: before logging on it is penalised by this.
  enum class Ending { noLogon, timedOut };
  // Whether the connection's password is being checked.
  using Checking = std::function<bool(uint64_t)>;

  // penalties: the table shared with the other services; one of the
  // slots' own (default settings) when empty.
  explicit AccessSlots(Limits limits,
                       std::shared_ptr<SourcePenalties> penalties = nullptr);

  // True when a new connection from the address is to be refused at once
  // (its block is under penalty); it is then not to be registered.
  bool turnAway(const std::string& address, Clock::time_point now);
  // The line such a connection is told before it is closed.
  static std::string turnedAwayText();
  // Registers a waiting connection. The waiting connection to close to
  // make room for it, if any (possibly id itself, which is then not
  // registered); it is no longer counted, and its block is penalised.
  std::optional<uint64_t> arrive(uint64_t id, const std::string& address,
                                 Clock::time_point now,
                                 const Checking& checking = {});
  // Moves a waiting connection to the logged-on budget, or tells why it
  // may not log on (it then stays waiting).
  Refusal logOn(uint64_t id, bool holdsOperatorKey);
  // What a caller refused a place is told before the hang-up; empty for
  // none.
  static std::string refusalText(Refusal refusal);
  // A failed logon from the address: penalty time for its block.
  void failedLogon(const std::string& address, Clock::time_point now);
  // Forgets the connection, whichever budget it was in; one still waiting
  // is penalised by how it ended. Later calls for it do nothing.
  void leave(uint64_t id, Clock::time_point now,
             Ending ending = Ending::noLogon);

  size_t waiting() const { return count(false, nullptr); }
  size_t sessions() const { return count(true, nullptr); }
  const Limits& limits() const { return limits_; }
  SourcePenalties& penalties() { return *penalties_; }

 private:
  struct Entry {
    std::string address;
    std::string block;
    bool loggedOn = false;
    bool isOperator = false;  // logged on holding the operator key
  };
  size_t count(bool loggedOn, const std::string* address) const;
  // Logged-on sessions from the address, operators' left out.
  size_t callersFrom(const std::string& address) const;
  std::optional<uint64_t> chooseToClose(uint64_t id, const Entry& newcomer,
                                        const Checking& checking) const;

  Limits limits_;
  std::shared_ptr<SourcePenalties> penalties_;
  std::map<uint64_t, Entry> entries_;  // by identifier: oldest first
};

}  // namespace bbs
