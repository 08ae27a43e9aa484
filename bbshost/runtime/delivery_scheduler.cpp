/*
 * Starts a user's next waiting delivery work from a task posted to the loop, weighing channels and
 * sessions by the one ticket sequence they share.
 */
#include "bbshost/runtime/delivery_scheduler.h"

namespace bbs {

void DeliveryScheduler::release(const std::string& userId) {
  loop_.post([this, userId] { startWaiting(userId); });
}

void DeliveryScheduler::startWaiting(const std::string& userId) {
  if (stopped_ || busy(userId)) return;
  ChannelState* nextChannel = channels_.firstWaitingLogon(userId);
  uint64_t ticket =
      nextChannel != nullptr ? nextChannel->waitTicket : UINT64_MAX;
  SessionState* nextSession = sessions_.firstWaiting(userId, ticket);
  if (nextSession != nullptr) nextChannel = nullptr;
  if (nextChannel != nullptr) {
    // Cleared before the starter runs, so that busy() already counts this logon as running.
    nextChannel->logonWaiting = false;
    if (runLogon_) runLogon_(nextChannel->id);
  } else if (nextSession != nullptr) {
    nextSession->started = true;
    if (runSession_) runSession_(nextSession->id);
  }
}

}  // namespace bbs
