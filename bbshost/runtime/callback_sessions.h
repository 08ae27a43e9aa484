// Callback sessions: the host's calls of a module's session routine for a
// user who is not on a channel (a client request's logon, say), until the
// module says it is done or the service ends it.
//
// The table owns each session's state: the account it serves, the user
// record the module sees, the module's callback area. Ids start at 1 and
// are never reused while the host runs. Who runs a session and when (one
// user's delivery work at a time, in arrival order) is the host's; the
// table answers which of a user's sessions run and which waits longest.
// Owned by CallerTables; single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"
#include "interface/host_services.h"

namespace bbs {

struct SessionState {
  SessionId id = kNoSession;
  size_t module = 0;
  Account account;
  host::UserAccount user{};
  std::vector<uint8_t> area;
  bool done = false;
  // False while it waits for the delivery work of the same user elsewhere.
  bool started = false;
  uint64_t waitTicket = 0;
};

// The interface's user record of an account (user-id, age, sex, class).
host::UserAccount userRecordOf(const Account& account);

class CallbackSessions {
 public:
  // A new session of the module for the account, not yet started.
  SessionState& create(size_t module, const Account& account,
                       const host::UserAccount& user, size_t areaSize);
  // nullptr when no such session exists (any more).
  SessionState* find(SessionId id);
  bool active(SessionId id) const;
  void erase(SessionId id) { sessions_.erase(id); }
  std::vector<SessionId> ids() const;

  // Whether a started session of the user is not yet done.
  bool userRunning(std::string_view userId) const;
  // The user's waiting session with the lowest ticket below `below`, or
  // nullptr when none waits that long.
  SessionState* firstWaiting(std::string_view userId, uint64_t below);

 private:
  std::map<SessionId, SessionState> sessions_;
  SessionId next_ = 1;
};

}  // namespace bbs
