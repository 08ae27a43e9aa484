/*
 * Answers three questions about a mailing: which accounts it would reach, why one account does or
 * does not get it, and what the host has counted for the mail it produced. For the first two, the
 * mailing is loaded, the host makes accounts current one at a time, and a callback notes its
 * findings in a context struct that is formatted only after the visit ends. The third uses the
 * host's counters and visits no account. All replies are built in the shared reply buffer, and one
 * that does not fit is rejected whole instead of being cut.
 */
#include "commands/insight.h"

#include <cstring>

#include "commands/field_commands.h"
#include "commands/replies.h"
#include "commands/reply_builder.h"
#include "delivery/delivery_steps.h"
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

constexpr size_t kUserIdCapacity = sizeof(host::UserAccount::userId);

// "sa:torvsh_audience 100 SOME USER": the identifier word and what follows
// it, a user-id that may hold blanks. False when the identifier is missing
// or the rest is longer than a user-id.
bool splitCommand(const char* command, MailingId* id, char* user) {
  // The example above gives the identifier 100 and the user "SOME USER", with trailing blanks
  // dropped. The buffer behind user must hold kUserIdCapacity bytes.
  const char* p = command;
  while (*p == ' ') ++p;
  while (*p != '\0' && *p != ' ') ++p;  // the command itself
  while (*p == ' ') ++p;
  const char* idStart = p;
  while (*p != '\0' && *p != ' ') ++p;
  if (p == idStart) return false;
  // The array starts zeroed and a word that would fill it is refused, so the copied word is always
  // terminated.
  char idWord[16] = {};
  const size_t idLength = static_cast<size_t>(p - idStart);
  if (idLength >= sizeof idWord) return false;
  std::memcpy(idWord, idStart, idLength);
  // plainMailingId refuses "-1", so the mark of an unstored draft is recognised first. Commands
  // that need a stored mailing must reject kUnstoredId themselves.
  if (std::strcmp(idWord, "-1") == 0) {
    *id = kUnstoredId;
  } else if (!plainMailingId(idWord, id)) {
    return false;
  }
  while (*p == ' ') ++p;
  size_t length = strnlen(p, kUserIdCapacity);
  while (length > 0 && p[length - 1] == ' ') --length;
  // The capacity includes the terminator, so with a 30-byte field a user-id of 29 characters is
  // the longest accepted.
  if (length >= kUserIdCapacity) return false;
  std::memcpy(user, p, length);
  user[length] = '\0';
  return true;
}

// The marks of a walk's accounts, read in the user database's key order
// with one cursor: the accounts come in user-id order, so each account's
// mark is at or after the record the cursor stands on, and stepping the
// cursor costs less than a keyed lookup per account. An account whose key
// does not sort after the previous one (the two orders part where user-ids
// hold '_': the accounts fold case to lower, the file to upper) gets a
// keyed lookup instead, so every answer is what peekUserMark gives.
class MarkCursor {
 public:
  MailingId markOf(const char* userId) {
    uint8_t target[kKeyWidth];
    encodeKey(userId, kModuleTag, target);
    if (!started_) {
      // The first account is looked up by key. Its key then seeds the cursor, and one step puts
      // the cursor on the first record after it, whether or not the account has a record itself.
      const MailingId mark = peekUserMark(userId);
      std::memcpy(lastTarget_, target, kKeyWidth);
      started_ = true;
      fillKey(userId);
      step();
      return mark;
    }
    // lastTarget_ holds the highest key the cursor has served. A key at or below it, a repeat
    // included, may lie behind the cursor, so it is looked up directly and leaves the cursor and
    // lastTarget_ as they are.
    if (std::memcmp(target, lastTarget_, kKeyWidth) <= 0) {
      return peekUserMark(userId);
    }
    // With the cursor on B and records only for B and D, asking for C steps to D, finds no match
    // and leaves the cursor there, so a following request for D is answered without another read.
    std::memcpy(lastTarget_, target, kKeyWidth);
    while (!ended_ && std::memcmp(atKey_, target, kKeyWidth) < 0) step();
    if (!ended_ && std::memcmp(atKey_, target, kKeyWidth) == 0) {
      return at_.lastId;
    }
    // An account without a record has mark 1, which is below the first mailing identifier, so no
    // mailing counts as past for it. This must agree with what peekUserMark gives in that case.
    return 1;
  }

 private:
  static constexpr size_t kIdWidth = sizeof(UserMark::userId);
  static constexpr size_t kTagWidth = sizeof(UserMark::moduleTag);
  static constexpr size_t kKeyWidth = kIdWidth + kTagWidth;

  // The file's key: each text upper-cased up to its NUL and NUL-padded.
  static void encodeText(const char* text, size_t width, uint8_t* out) {
    size_t i = 0;
    for (; i < width && text[i] != '\0'; ++i) {
      const char c = text[i];
      out[i] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    // Zero padding makes memcmp put a shorter text before a longer one that begins with it, such
    // as "AB" before "ABC".
    std::memset(out + i, 0, width - i);
  }
  static void encodeKey(const char* userId, const char* tag, uint8_t* out) {
    // The user-id is cut at the same width as in fillKey, so the key compared and the key that
    // seeds the cursor agree. As the tag is part of the key, a record with the same user-id but
    // another tag is not taken for this module's mark.
    char id[kIdWidth] = {};
    std::memcpy(id, userId, strnlen(userId, kIdWidth - 1));
    encodeText(id, kIdWidth, out);
    encodeText(tag, kTagWidth, out + kIdWidth);
  }

  void fillKey(const char* userId) {
    std::memset(&at_, 0, sizeof at_);
    std::memcpy(at_.userId, userId, strnlen(userId, kIdWidth - 1));
    std::memcpy(at_.moduleTag, kModuleTag, strnlen(kModuleTag, kTagWidth - 1));
  }

  // Moves to the record after the key in at_ (the one the cursor stands
  // on, or the seed).
  void step() {
    host::HostServices& h = hs();
    // The user database is selected for this one read and the earlier file restored whether or not
    // a record was found, so the account walk is not left with a different current file.
    h.selectDataFile(h.userDatabase());
    // at_ is both the search key and the destination, so each record read becomes the starting
    // point of the next step. Once a read fails, ended_ keeps markOf from using atKey_ or stepping
    // again.
    if (h.readByKey(&at_, sizeof at_, &at_, 0, host::kReadGreater)) {
      encodeText(at_.userId, kIdWidth, atKey_);
      encodeText(at_.moduleTag, kTagWidth, atKey_ + kIdWidth);
    } else {
      ended_ = true;
    }
    h.restoreDataFile();
  }

  bool started_ = false, ended_ = false;
  uint8_t lastTarget_[kKeyWidth] = {};
  UserMark at_{};
  uint8_t atKey_[kKeyWidth] = {};
};

// The state of one audience request, kept across the callbacks so that the cursor in marks can
// move on from account to account. The counters cover every account visited, while the two id
// lists stop at kAudienceListed: willGet can exceed willListed, and past can exceed pastListed. If
// the mailing is not live, fitting accounts that are not past are counted in neither group.
struct AudienceWalk {
  const MailingRecord* mailing = nullptr;
  MailingId id = 0;  // what marks are compared with
  bool live = false;
  int32_t examined = 0, fitting = 0, willGet = 0, past = 0;
  int willListed = 0, pastListed = 0;
  char willIds[kAudienceListed][kUserIdCapacity + 1] = {};
  char pastIds[kAudienceListed][kUserIdCapacity + 1] = {};
  MarkCursor marks;
};

void keepId(char (&ids)[kAudienceListed][kUserIdCapacity + 1], int& listed,
            const UserIdText& user) {
  if (listed >= kAudienceListed) return;
  // The whole source array is copied, so an id slot must not become narrower than
  // UserIdText::text.
  std::memcpy(ids[listed], user.text, sizeof user.text);
  ++listed;
}

// One account of the walk, made current by the host.
void judgeForAudience(void* context) {
  AudienceWalk& walk = *static_cast<AudienceWalk*>(context);
  ++walk.examined;
  // The criteria come first so that a mark is looked up only for accounts that fit.
  if (!matchesCriteria(*walk.mailing)) return;
  ++walk.fitting;
  const UserIdText user = currentUserId();
  // Delivery reads only mailings above the mark.
  if (walk.marks.markOf(user.text) >= walk.id) {
    // An equal mark counts as past: with mark 120, mailing 120 is past and mailing 121 is still to
    // come.
    ++walk.past;
    keepId(walk.pastIds, walk.pastListed, user);
  } else if (walk.live) {
    ++walk.willGet;
    keepId(walk.willIds, walk.willListed, user);
  }
}

int replyAudience(const AudienceWalk& walk, const char* next) {
  ReplyBuilder reply(state().replyBuffer, hs().maxMailText(),
                     ReplyBuilder::Overflow::kRefuse);
  bool fits = reply.appendText(next, kUserIdCapacity);
  // The append stands to the left of &&, so it runs even after an earlier one failed. fits stays
  // false from the first refusal on and needs testing only once, at the end.
  fits = reply.appendNumber(walk.examined) && fits;
  fits = reply.appendNumber(walk.fitting) && fits;
  fits = reply.appendNumber(walk.willGet) && fits;
  fits = reply.appendNumber(walk.past) && fits;
  fits = reply.appendYesNo(walk.live) && fits;
  // Both list lengths precede the ids, which tells the reader where the first list ends and the
  // second begins.
  fits = reply.appendNumber(walk.willListed) && fits;
  fits = reply.appendNumber(walk.pastListed) && fits;
  for (int i = 0; i < walk.willListed; ++i) {
    fits = reply.appendText(walk.willIds[i], kUserIdCapacity) && fits;
  }
  for (int i = 0; i < walk.pastListed; ++i) {
    fits = reply.appendText(walk.pastIds[i], kUserIdCapacity) && fits;
  }
  if (!fits) return hs().rejectRequest();
  return hs().replyText(nullptr, -1, state().replyBuffer);
}

// What the callback learns about one account. Values are copied here because the account is
// current only during the visit, while the reply is built afterwards.
struct Explained {
  const MailingRecord* mailing = nullptr;
  bool visited = false;
  UserIdText user{};
  char sex = 0;
  int16_t age = 0;
  char userClass[sizeof(host::UserAccount::userClass) + 1] = {};
  bool sexOk = false, classOk = false, keyOk = false, ageOk = false;
  bool holdsKey = false;
  MailingId mark = 0;
};

void judgeForExplainer(void* context) {
  Explained& e = *static_cast<Explained*>(context);
  const MailingRecord& mailing = *e.mailing;
  const host::UserAccount& account = hs().userAccount();
  e.visited = true;
  e.user = currentUserId();
  e.sex = account.sex;
  e.age = account.age;
  // The destination has one byte more than the account's field and starts zeroed, so a class name
  // that fills the field is still terminated.
  std::memcpy(e.userClass, account.userClass,
              strnlen(account.userClass, sizeof account.userClass));
  // The four tests are run singly, where the audience walk uses matchesCriteria, so that the reply
  // can say which of them failed.
  e.sexOk = matchesSex(mailing) != 0;
  e.classOk = matchesClass(mailing) != 0;
  e.keyOk = matchesKey(mailing) != 0;
  e.ageOk = matchesAge(mailing) != 0;
  // Possession of the key is noted apart from the result of the key test. If the mailing names no
  // key this stays false, and the reply leaves that field empty instead of saying NO.
  e.holdsKey = mailing.userKey[0] != '\0' && hs().userHasKey(mailing.userKey);
  e.mark = peekUserMark(e.user.text);
}

const char* sexWanted(int16_t sex) {
  switch (sex) {
    case 0:
      return "MALE";
    case 1:
      return "FEMALE";
    case 2:
      return "ANY";
    default:
      return "INVALID";
  }
}

const char* ageWanted(const MailingRecord& mailing) {
  // Only two zeros mean no limit: 0 and 17 give "0-17", and 18 and 30 give "18-30".
  if (mailing.minAge == 0 && mailing.maxAge == 0) return "ANY";
  return hs().formatText("%d-%d", mailing.minAge, mailing.maxAge);
}

// One line of reasons an operator can act on, most decisive first.
void appendReasons(char* line, size_t capacity, const MailingRecord& mailing,
                   const Explained& e, bool live, bool expired) {
  size_t used = 0;
  auto add = [&](const char* text) {
    // Room is needed for the two separator characters; a reason that finds none is dropped.
    if (used + 2 >= capacity) return;
    if (used > 0) {
      line[used++] = ';';
      line[used++] = ' ';
    }
    used += static_cast<size_t>(
        hs().formatInto(line + used, capacity - used, "%s", text));
    // The clamp keeps used at capacity - 1 or less, so the closing terminator stays inside the
    // line: with 512 bytes it lands at index 511 at the latest.
    if (used >= capacity) used = capacity - 1;
  };
  if (!e.sexOk) {
    // A zero byte printed with %c would end the text early, so an unset sex is shown as a question
    // mark.
    add(hs().formatText("sex %c is not %s", e.sex != 0 ? e.sex : '?',
                        sexWanted(mailing.sex)));
  }
  if (!e.classOk) {
    add(hs().formatText("class %s is not %.15s", e.userClass,
                        mailing.userClass));
  }
  if (!e.keyOk) add(hs().formatText("lacks the key %.15s", mailing.userKey));
  if (!e.ageOk) {
    add(hs().formatText("age %d is not %s", e.age, ageWanted(mailing)));
  }
  if (e.mark >= mailing.mailingId) {
    add(hs().formatText("mark %ld is at or past %ld: already examined",
                        static_cast<long>(e.mark),
                        static_cast<long>(mailing.mailingId)));
  }
  // The active flag separates the two explanations: 0 is reported as held, and any other value as
  // a missing text.
  if (!live) {
    add(mailing.active == 0 ? "held (withdrawn, or waiting for its attachment)"
                            : "has no text");
  }
  if (expired) add("past its active days: the nightly cleanup deletes it");
  if (used == 0) add("fits every test: gets it at the next logon");
  line[used] = '\0';
}

int replyExplained(const MailingRecord& mailing, const Explained& e) {
  const bool fits = e.sexOk && e.classOk && e.keyOk && e.ageOk;
  const bool past = e.mark >= mailing.mailingId;
  const bool live = mailingLive(mailing) != 0;
  const bool expired = mailingExpired(mailing) != 0;
  // The verdict names only the first obstacle, while the reasons list each one found. An account
  // that fails a test and is also past gets DOES NOT FIT with both reasons. Expiry does not change
  // the verdict; it appears in the reasons and in its own reply fields.
  const char* verdict = !fits   ? "DOES NOT FIT"
                        : past  ? "ALREADY PAST"
                        : !live ? "NOT LIVE"
                                : "WILL GET IT";
  char reasons[512];
  appendReasons(reasons, sizeof reasons, mailing, e, live, expired);

  ReplyBuilder reply(state().replyBuffer, hs().maxMailText(),
                     ReplyBuilder::Overflow::kRefuse);
  const char sex[2] = {e.sex, '\0'};
  // The fields carry no names, so their order gives them their meaning. For each test the
  // mailing's demand comes first, then the account's value, then the result.
  bool whole = reply.appendText(e.user.text, kUserIdCapacity);
  whole = reply.appendText(sexWanted(mailing.sex), 8) && whole;
  whole = reply.appendText(sex, 1) && whole;
  whole = reply.appendYesNo(e.sexOk) && whole;
  whole =
      reply.appendText(mailing.userClass, sizeof mailing.userClass) && whole;
  whole = reply.appendText(e.userClass, sizeof e.userClass) && whole;
  whole = reply.appendYesNo(e.classOk) && whole;
  whole = reply.appendText(mailing.userKey, sizeof mailing.userKey) && whole;
  whole = reply.appendText(mailing.userKey[0] == '\0' ? ""
                           : e.holdsKey               ? "YES"
                                                      : "NO",
                           3) &&
          whole;
  whole = reply.appendYesNo(e.keyOk) && whole;
  whole = reply.appendText(ageWanted(mailing), 16) && whole;
  whole = reply.appendNumber(e.age) && whole;
  whole = reply.appendYesNo(e.ageOk) && whole;
  whole = reply.appendYesNo(live) && whole;
  whole = reply.appendText(expiryText(mailing), 32) && whole;
  whole = reply.appendYesNo(expired) && whole;
  whole = reply.appendNumber(e.mark) && whole;
  whole = reply.appendYesNo(past) && whole;
  whole = reply.appendText(verdict, 16) && whole;
  whole = reply.appendText(reasons, sizeof reasons) && whole;
  if (!whole) return hs().rejectRequest();
  return hs().replyText(nullptr, -1, state().replyBuffer);
}

}  // namespace

int audienceCommand(const char* command, const host::FieldList* fields) {
  MailingId id = 0;
  char after[kUserIdCapacity] = {};
  if (!splitCommand(command, &id, after)) return hs().rejectRequest();
  MailingRecord* draft = nullptr;
  MailingRecord* mailing = state().scanRecord;
  AudienceWalk walk;
  if (id == kUnstoredId) {
    // A draft exists only in the request's fields, so without a field list there is nothing to
    // preview.
    if (fields == nullptr) return hs().rejectRequest();
    draft = static_cast<MailingRecord*>(
        hs().allocBlock(kMailingBufferSize, "TORVSH draft under preview"));
    hs().fillBlock(draft, kMailingBufferSize, 0);
    fillMailingFromFields(*draft, fields);
    mailing = draft;
    // Stored now, it would get the next identifier: above every mark.
    walk.id = peekNextMailingId();
  } else {
    if (!readMailing(id, *mailing)) return hs().rejectRequest();
    mailing->text[kMaxTextLength] = '\0';
    walk.id = id;
  }
  // The walk keeps a pointer, not a copy, so neither the scan record nor the draft block may be
  // reused or freed until walkAccounts has returned.
  walk.mailing = mailing;
  walk.live = mailingLive(*mailing) != 0;
  char next[kUserIdCapacity] = {};
  // The counts start from zero for each request. A client that continues from next with another
  // request must add the replies together to get totals.
  const int32_t visited = hs().walkAccounts(
      after, kAudienceStep, judgeForAudience, &walk, next, sizeof next);
  // replyAudience needs only the counters and copied ids, so the draft can go now. Freeing it
  // before the failure test releases it on both paths.
  if (draft != nullptr) hs().freeBlock(draft);
  if (visited < 0) return hs().rejectRequest();
  return replyAudience(walk, next);
}

int explainCommand(const char* command) {
  MailingId id = 0;
  char user[kUserIdCapacity] = {};
  if (!splitCommand(command, &id, user) || id == kUnstoredId ||
      user[0] == '\0') {
    return hs().rejectRequest();
  }
  // The mailing stays in the shared scan record until the reply is built, so nothing run during
  // the visit may load another mailing there.
  MailingRecord& mailing = *state().scanRecord;
  if (!readMailing(id, mailing)) return hs().rejectRequest();
  mailing.text[kMaxTextLength] = '\0';
  Explained explained;
  explained.mailing = &mailing;
  // Both conditions are needed: a successful call in which the callback did not run would leave
  // only default values to explain.
  if (!hs().visitAccount(user, judgeForExplainer, &explained) ||
      !explained.visited) {
    return hs().rejectRequest();
  }
  return replyExplained(mailing, explained);
}

int statsCommand(const char* command) {
  MailingId id = 0;
  char rest[kUserIdCapacity] = {};
  // This command takes an identifier and nothing more, so "100" is accepted and "100 X" is
  // rejected.
  if (!splitCommand(command, &id, rest) || id == kUnstoredId ||
      rest[0] != '\0') {
    return hs().rejectRequest();
  }
  host::MailSourceCounts counts{};
  hs().mailSourceCounts(id, &counts);
  counts.lastSent[sizeof counts.lastSent - 1] = '\0';
  ReplyBuilder reply(state().replyBuffer, hs().maxMailText(),
                     ReplyBuilder::Overflow::kRefuse);
  bool whole = reply.appendNumber(id);
  // A mailing that is not stored is not rejected here. The counters are sent with a YES or NO
  // telling whether it exists, so the figures of a deleted mailing can still be requested.
  whole = reply.appendYesNo(mailingExists(id) != 0) && whole;
  whole = reply.appendNumber(counts.produced) && whole;
  whole = reply.appendNumber(counts.read) && whole;
  whole = reply.appendNumber(counts.receipts) && whole;
  whole = reply.appendText(counts.lastSent, sizeof counts.lastSent) && whole;
  if (!whole) return hs().rejectRequest();
  return hs().replyText(nullptr, -1, state().replyBuffer);
}

}  // namespace torvsh
