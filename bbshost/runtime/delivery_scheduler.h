// DeliveryScheduler: one user's delivery work (a channel's logon work, a
// callback session) runs in one place at a time, so that two sessions of
// the same user never run two delivery cycles over the same mailings;
// later ones wait in arrival order (their wait tickets).
//
// The host admits a channel's logon or a session before it starts it
// (admit: it starts now, or it waits with the next ticket), and calls
// release() whenever a user's work ends (done, hung up or ended). release() posts the start of the user's
// longest-waiting logon or session, if nothing of the user's runs by then,
// through the starters the host set. After stop() nothing more is started.
// Single thread (the host's loop); the tables belong to the host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bbshost/runtime/callback_sessions.h"
#include "bbshost/runtime/channel_table.h"
#include "bbshost/runtime/loop.h"

namespace bbs {

class DeliveryScheduler {
 public:
  DeliveryScheduler(Loop& loop, ChannelTable& channels,
                    CallbackSessions& sessions)
      : loop_(loop), channels_(channels), sessions_(sessions) {}
  DeliveryScheduler(const DeliveryScheduler&) = delete;
  DeliveryScheduler& operator=(const DeliveryScheduler&) = delete;

  // runLogon calls the modules' logon routines for a channel; runSession
  // starts a session's steps.
  void setStarters(std::function<void(ChannelId)> runLogon,
                   std::function<void(SessionId)> runSession) {
    runLogon_ = std::move(runLogon);
    runSession_ = std::move(runSession);
  }
  bool busy(std::string_view userId) const {
    return channels_.userLogonRunning(userId) || sessions_.userRunning(userId);
  }
  // The channel's logon work begins (logonActive); true when it may run
  // now, false when it waits (logonWaiting, with its ticket). The channel
  // has a user.
  bool admit(ChannelState& ch) {
    const bool wait = busy(ch.account->userId);
    ch.logonActive = true;
    if (!wait) return true;
    ch.logonWaiting = true;
    ch.waitTicket = nextTicket_++;
    return false;
  }
  // True when the session may start now (started); false when it waits
  // with its ticket.
  bool admit(SessionState& s) {
    if (busy(s.account.userId)) {
      s.waitTicket = nextTicket_++;
      return false;
    }
    s.started = true;
    return true;
  }
  void release(const std::string& userId);
  void stop() { stopped_ = true; }

 private:
  void startWaiting(const std::string& userId);

  Loop& loop_;
  ChannelTable& channels_;
  CallbackSessions& sessions_;
  std::function<void(ChannelId)> runLogon_;
  std::function<void(SessionId)> runSession_;
  uint64_t nextTicket_ = 1;
  bool stopped_ = false;
};

}  // namespace bbs
