/*
 * Keeps the channels in a map ordered by number, so every walk here goes from the lowest number
 * up. The two logon queries read the flags and tickets that the delivery scheduler sets, and match
 * users by the account's userId.
 */
#include "bbshost/runtime/channel_table.h"

#include <cstdint>

#include "bbshost/text/texts.h"

namespace bbs {

ChannelState* ChannelTable::open(std::unique_ptr<ChannelTransport> transport) {
  // Probes upward from 0: with 0, 1 and 3 open, the new channel gets 2.
  ChannelId id = 0;
  while (id < kMaxChannels && channels_.count(id) != 0) ++id;
  if (id >= kMaxChannels) return nullptr;
  ChannelState& ch = channels_[id];
  ch.id = id;
  ch.generation = nextGeneration_++;
  ch.transport = std::move(transport);
  return &ch;
}

ChannelState* ChannelTable::find(ChannelId id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

const ChannelState* ChannelTable::find(ChannelId id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

std::vector<ChannelId> ChannelTable::ids() const {
  std::vector<ChannelId> ids;
  for (const auto& entry : channels_) ids.push_back(entry.first);
  return ids;
}

// fn must not erase the channel it is given, since the loop still steps on from that entry.
void ChannelTable::forEach(const std::function<void(ChannelState&)>& fn) {
  for (auto& entry : channels_) fn(entry.second);
}

bool ChannelTable::userLogonRunning(std::string_view userId) const {
  for (const auto& [id, ch] : channels_) {
    // A waiting logon has logonActive set too, so both flags are tested.
    if (ch.logonActive && !ch.logonWaiting && ch.account &&
        sameTextView(ch.account->userId, userId)) {
      return true;
    }
  }
  return false;
}

ChannelState* ChannelTable::firstWaitingLogon(std::string_view userId) {
  ChannelState* first = nullptr;
  uint64_t ticket = UINT64_MAX;
  for (auto& [id, ch] : channels_) {
    if (ch.logonWaiting && ch.waitTicket < ticket && ch.account &&
        sameTextView(ch.account->userId, userId)) {
      first = &ch;
      ticket = ch.waitTicket;
    }
  }
  return first;
}

}  // namespace bbs
