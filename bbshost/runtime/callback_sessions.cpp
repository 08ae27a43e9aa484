/*
 * Holds the callback sessions by id and answers who runs and who waits. A session waits from
 * create() until its started flag is set, and once done it remains here until erase(), so the
 * queries check both flags.
 */
#include "bbshost/runtime/callback_sessions.h"

#include <algorithm>
#include <cstring>

#include "bbshost/text/texts.h"

namespace bbs {
namespace {

void copyText(char* dest, size_t capacity, std::string_view text) {
  // Capacity must be at least 1, or the subtraction wraps. With a capacity of 10, a 12-byte text
  // keeps its first 9 bytes and the terminator.
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

}  // namespace

host::UserAccount userRecordOf(const Account& account) {
  host::UserAccount user{};
  copyText(user.userId, sizeof user.userId, account.userId);
  user.age = account.age;
  user.sex = account.sex;
  copyText(user.userClass, sizeof user.userClass, account.userClass);
  return user;
}

SessionState& CallbackSessions::create(size_t module, const Account& account,
                                       const host::UserAccount& user,
                                       size_t areaSize) {
  SessionId id = next_++;
  // The returned reference stays valid while other sessions come and go, since map elements do not
  // move; erasing this one ends it.
  SessionState& s = sessions_[id];
  s.id = id;
  s.module = module;
  s.account = account;
  s.user = user;
  s.area.assign(areaSize, 0);
  return s;
}

SessionState* CallbackSessions::find(SessionId id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

bool CallbackSessions::active(SessionId id) const {
  auto it = sessions_.find(id);
  // find() also returns sessions that are done; this does not count them.
  return it != sessions_.end() && !it->second.done;
}

// Returns a copy, so a caller can erase sessions while going through it.
std::vector<SessionId> CallbackSessions::ids() const {
  std::vector<SessionId> ids;
  for (const auto& entry : sessions_) ids.push_back(entry.first);
  return ids;
}

bool CallbackSessions::userRunning(std::string_view userId) const {
  for (const auto& [id, s] : sessions_) {
    if (s.started && !s.done && sameTextView(s.account.userId, userId)) {
      return true;
    }
  }
  return false;
}

SessionState* CallbackSessions::firstWaiting(std::string_view userId,
                                             uint64_t below) {
  SessionState* first = nullptr;
  for (auto& [id, s] : sessions_) {
    if (!s.started && !s.done && s.waitTicket < below &&
        sameTextView(s.account.userId, userId)) {
      first = &s;
      // Lowering the bound leaves the smallest ticket at the end: with tickets 7, 3, 5 and a bound
      // of 6, 7 is passed over, 3 is taken, and 5 no longer qualifies. On equal tickets the lower
      // id wins.
      below = s.waitTicket;
    }
  }
  return first;
}

}  // namespace bbs
