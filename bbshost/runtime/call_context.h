// The context of the module routine the host is running: which module,
// channel, callback session or client request it runs for, the status it
// was called with, whether it is the module's start-up, and the account a
// walk over the user database is visiting.
//
// ModuleCalls::call enters a context before a routine and leaves it after,
// so contexts nest like the calls; outside any routine the context names no
// module, channel, session or request. A walk's account is current only
// while its visit routine runs and takes precedence over the channel's,
// session's and request's user. The context points at what the host owns
// (a request, a walked account) and owns nothing. Owned by ModuleCalls;
// single thread.
#pragma once

#include <cstdint>

#include "bbshost/runtime/channel.h"
#include "bbshost/runtime/client_call.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"
#include "interface/host_services.h"

namespace bbs {

struct Context {
  int module = -1;
  ChannelId channel = kNoChannel;
  SessionId session = kNoSession;
  ClientCall* call = nullptr;
  int16_t status = 0;
  bool startup = false;
  // A data file failed during this routine. A module cannot tell a failed
  // read from one that found nothing, so its further data-file writes in
  // the routine are refused rather than built on a record it never saw.
  bool storeFailed = false;
};

class CallContext {
 public:
  const Context& current() const { return current_; }
  // Makes next current for a routine call; returns the caller's context,
  // which leave() restores.
  Context enter(const Context& next) {
    Context saved = current_;
    current_ = next;
    ++depth_;
    return saved;
  }
  void leave(const Context& saved) {
    current_ = saved;
    --depth_;
  }
  // Marks the running routine's context (see Context::storeFailed).
  void markStoreFailed() {
    if (depth_ > 0) current_.storeFailed = true;
  }
  // Whether a module routine is running (and so on the stack).
  bool inRoutine() const { return depth_ > 0; }

  // Runs visit with account (whose user record is user) the walk's current
  // one, then makes the previous one current again.
  template <typename Visit>
  void visitAs(const Account& account, const host::UserAccount& user,
               Visit&& visit) {
    const Account* savedAccount = walkedAccount_;
    const host::UserAccount savedUser = walkedUser_;
    walkedAccount_ = &account;
    walkedUser_ = user;
    visit();
    walkedAccount_ = savedAccount;
    walkedUser_ = savedUser;
  }
  // The account a walk visits; nullptr outside a visit.
  const Account* walkedAccount() const { return walkedAccount_; }
  const host::UserAccount& walkedUser() const { return walkedUser_; }

 private:
  Context current_;
  int depth_ = 0;
  const Account* walkedAccount_ = nullptr;
  host::UserAccount walkedUser_{};
};

}  // namespace bbs
