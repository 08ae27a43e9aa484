/*
 * Turns mailing records and the configured defaults into TAB-separated text through a ReplyBuilder
 * laid over replyBuffer. The listing and the detail reply share appendSummary, so both begin a
 * mailing with the same seven fields. They differ in overflow: the listing refuses a field and
 * takes back the unfinished mailing, the detail and defaults replies cut. Building a reply clears
 * the buffer, so an earlier reply must be used before the next is built.
 */
#include "commands/replies.h"

#include <cstring>

#include "commands/reply_builder.h"
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

// The listing reads strictly above this value, so one less than the first mailing id still lets
// that first id be found.
constexpr MailingId kListFrom = kFirstMailingId - 1;

ReplyBuilder replyBuilder(ReplyBuilder::Overflow overflow) {
  return ReplyBuilder(state().replyBuffer, hs().maxMailText(), overflow);
}

// N comes from the array type, so reading stops at the end of the field even if it holds no NUL.
template <size_t N>
bool appendField(ReplyBuilder& reply, const char (&field)[N]) {
  return reply.appendText(field, N);
}

bool appendSummary(ReplyBuilder& reply, const MailingRecord& mailing) {
  const char* created = hs().dateText(mailing.createdDate);
  // Each append stands before "&& fits", so it runs even when an earlier field failed; a cutting
  // reply relies on this to add what it still can.
  bool fits = reply.appendText(created, 32);
  fits = reply.appendText(expiryText(mailing), 32) && fits;
  fits = appendField(reply, mailing.userClass) && fits;
  fits = appendField(reply, mailing.userKey) && fits;
  fits = appendField(reply, mailing.topic) && fits;
  fits = reply.appendYesNo(mailing.active != 0) && fits;
  fits = reply.appendNumber(mailing.mailingId) && fits;
  return fits;
}

}  // namespace

const char* expiryText(const MailingRecord& mailing) {
  int32_t days = mailing.daysActive;
  if (days == 0) return "NEVER";
  // The sum is made in day counts, so the expiry crosses month and year ends correctly.
  int32_t expiry =
      hs().dateToDayCount(mailing.createdDate) + static_cast<int16_t>(days);
  return hs().dateText(hs().dayCountToDate(expiry));
}

size_t buildListReply(MailingId start) {
  MailingRecord& mailing = *state().scanRecord;
  ReplyBuilder reply = replyBuilder(ReplyBuilder::Overflow::kRefuse);
  hs().selectDataFile(state().dataFile);
  MailingId after = start > kListFrom ? start : kListFrom;
  for (;;) {
    hs().fillBlock(&mailing, kMailingBufferSize, 0);
    if (!hs().readByKey(&mailing, kMailingBufferSize, &after, 0,
                        host::kReadGreater)) {
      break;
    }
    // A refused field may follow others of the same mailing already written, so the length before
    // the mailing is kept for the roll-back.
    size_t before = reply.length();
    if (!appendSummary(reply, mailing)) {
      reply.rollBack(before);
      break;
    }
    // Moves the search key on; without this the same record would be read again.
    after = mailing.mailingId;
  }
  hs().restoreDataFile();
  return reply.length();
}

size_t buildDetailReply(const MailingRecord& mailing) {
  ReplyBuilder reply = replyBuilder(ReplyBuilder::Overflow::kCut);
  appendSummary(reply, mailing);
  reply.appendNumber(mailing.minAge);
  reply.appendNumber(mailing.maxAge);
  reply.appendNumber(mailing.sex);
  reply.appendNumber(mailing.daysActive);
  reply.appendYesNo(mailing.returnReceipt != 0);
  appendField(reply, mailing.distribution);
  appendField(reply, mailing.fromUser);
  appendField(reply, mailing.attachmentName);
  appendField(reply, mailing.text);
  return reply.length();
}

size_t buildDefaultsReply() {
  const ModuleState& config = state();
  ReplyBuilder reply = replyBuilder(ReplyBuilder::Overflow::kCut);
  constexpr size_t kOptionText = 4096;
  reply.appendText(config.defaultFrom, kOptionText);
  reply.appendText(config.defaultClass, kOptionText);
  reply.appendText(config.defaultKey, kOptionText);
  reply.appendNumber(config.defaultSex);
  reply.appendNumber(config.defaultMinAge);
  reply.appendNumber(config.defaultMaxAge);
  reply.appendNumber(config.defaultDays);
  reply.appendText(config.defaultDistribution, kOptionText);
  reply.appendNumber(config.defaultReceipt);
  return reply.length();
}

const char* shortReply(const char* answer) {
  char* buffer = state().replyBuffer;
  size_t capacity = hs().maxMailText();
  if (buffer == nullptr || capacity == 0) return "";
  std::memset(buffer, 0, capacity);
  // The copy stops one byte short of the cleared buffer, which leaves the final NUL: with capacity
  // 3, "YES" becomes "YE".
  std::memcpy(buffer, answer, strnlen(answer, capacity - 1));
  return buffer;
}

}  // namespace torvsh
