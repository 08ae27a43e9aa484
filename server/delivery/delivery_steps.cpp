#include "delivery/delivery_steps.h"

#include <algorithm>
#include <cstring>

#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

// Copies a text field into another, reading no further than the source
// field and writing no further than the destination, terminator included.
void copyField(char* dest, size_t destSize, const char* source,
               size_t sourceSize) {
  size_t length = std::min(strnlen(source, sourceSize), destSize - 1);
  std::memcpy(dest, source, length);
  dest[length] = '\0';
}

// The body is a carriage return and the text, made in place in the text
// field. It must fit the reply buffer too (maxMailText, with its NUL), so a
// text that leaves no room for the carriage return loses its end.
void buildBody(MailingRecord& mailing) {
  size_t replySize = hs().maxMailText();
  size_t length = 0;
  if (state().replyBuffer != nullptr && replySize > 0) {
    size_t capacity = std::min(replySize, sizeof(mailing.text));
    if (capacity >= 2) {
      size_t textLength =
          std::min(strnlen(mailing.text, sizeof(mailing.text)), capacity - 2);
      std::memmove(mailing.text + 1, mailing.text, textLength);
      mailing.text[0] = '\r';
      length = textLength + 1;
    }
  }
  mailing.text[length] = '\0';
}

void composeMail(ChannelWork& work) {
  MailingRecord& mailing = *work.mailingBuffer;
  hs().mailPrepare(work.engineBuffer);
  // The host keeps one mail of a mailing per user, whatever ends a cycle.
  hs().mailSource(work.engineBuffer, kModuleTag, mailing.mailingId);
  work.refusedOffers = 0;

  host::MailHeader& header = work.mailHeader;
  hs().fillBlock(&header, sizeof(header), 0);
  UserIdText userId = currentUserId();
  copyField(header.sender, sizeof(header.sender), mailing.fromUser,
            sizeof(mailing.fromUser));
  copyField(header.recipient, sizeof(header.recipient), userId.text,
            sizeof(userId.text));
  copyField(header.topic, sizeof(header.topic), mailing.topic,
            sizeof(mailing.topic));
  copyField(header.distribution, sizeof(header.distribution),
            mailing.distribution, sizeof(mailing.distribution));

  buildBody(mailing);

  copyField(header.attachmentName, sizeof(header.attachmentName),
            mailing.attachmentName, sizeof(mailing.attachmentName));
  hs().prepareAttachmentName(header.attachmentName);
  header.attachmentName[sizeof(header.attachmentName) - 1] = '\0';

  work.mailAttachmentPath[0] = '\0';
  uint32_t flags = 0;
  if (header.attachmentName[0] != '\0') {
    const char* path = attachmentPath(mailing.mailingId);
    if (hs().fileExists(path)) {
      copyField(work.mailAttachmentPath, sizeof(work.mailAttachmentPath), path,
                sizeof(work.mailAttachmentPath));
      flags = host::kMailHasFile;
    } else {
      // A mail names only a file that goes with it.
      header.attachmentName[0] = '\0';
    }
  }
  if (mailing.returnReceipt != 0) flags += host::kMailWantsReceipt;
  header.flags = flags;
  header.date = mailing.createdDate;
  header.time = mailing.createdTime;
}

void endCycle(ChannelWork& work, const CycleControl& control) {
  hs().freeBlock(work.engineBuffer);
  hs().freeBlock(work.mailingBuffer);
  work.engineBuffer = nullptr;
  work.mailingBuffer = nullptr;
  UserIdText userId = currentUserId();
  writeUserMark(userId.text, work.userMark);
  control.finishCycle();
  hs().restoreDataFile();
}

// A mark that moves into a new block of identifiers is stored, so a cycle
// cut short resumes less than a block before where it was (the host answers
// a repeated mail as already delivered) without a write after every mail.
constexpr uint32_t kMarkBlockSize = 64;

uint32_t markBlock(MailingId id) {
  return static_cast<uint32_t>(id) / kMarkBlockSize;
}

// Moves the mark to a mailing examined (passed over or sent) and stores it
// when it has entered a new block.
void advanceMark(ChannelWork& work, MailingId id) {
  const MailingId before = work.userMark.lastId;
  work.userMark.lastId = id;
  if (markBlock(before) != markBlock(id)) {
    UserIdText userId = currentUserId();
    writeUserMark(userId.text, work.userMark);
  }
}

// The engine refused the same mail this many times in a row, each time
// without progress: the cycle ends with the mark before its mailing.
constexpr int16_t kMaxRefusedOffers = 5;

void giveUpCycle(ChannelWork& work, const CycleControl& control) {
  UserIdText userId = currentUserId();
  hs().auditEntry("Pelmora Not Sent",
                  "User-ID: %s -> %-20.20s refused by the mail engine %d "
                  "times; offered again in the next delivery",
                  userId.text, work.mailingBuffer->topic, work.refusedOffers);
  work.refusedOffers = 0;
  // Left as a cycle that ended after a scan, whatever reads the state next.
  control.setState(work, kStateScanning);
  hs().selectDataFile(state().dataFile);
  endCycle(work, control);
}

}  // namespace

UserIdText currentUserId() {
  UserIdText id{};
  const host::UserAccount& account = hs().userAccount();
  size_t length = strnlen(account.userId, sizeof(account.userId));
  std::memcpy(id.text, account.userId, length);
  return id;
}

void allocateCycleBlocks(ChannelWork& work) {
  work.mailingBuffer = static_cast<MailingRecord*>(
      hs().allocBlock(kMailingBufferSize, "TORVSH mailing under delivery"));
  work.engineBuffer =
      hs().allocBlock(kEngineBufferSize, "TORVSH mail engine context");
}

void readCycleMark(ChannelWork& work) {
  UserIdText userId = currentUserId();
  readUserMark(userId.text, work.userMark);
}

bool servesCounterUser() {
  UserIdText userId = currentUserId();
  return hs().sameText(userId.text, kCounterUser) != 0;
}

bool cycleInProgress(const ChannelWork& work) {
  return work.mailingBuffer != nullptr && work.engineBuffer != nullptr;
}

void scanStep(ChannelWork& work, const CycleControl& control) {
  hs().selectDataFile(state().dataFile);
  MailingRecord& mailing = *work.mailingBuffer;
  // The block came zero-filled, and every read since wrote a stored record
  // (its fixed part, text and NUL) that the body made from it did not
  // outgrow: past the current text's NUL the buffer is still zero, so
  // clearing up to there leaves nothing of this record for the next one.
  hs().fillBlock(
      &mailing,
      std::min(kMailingBufferSize, static_cast<size_t>(storedLength(mailing))),
      0);
  MailingId after = work.userMark.lastId;
  if (!hs().readByKey(&mailing, kMailingBufferSize, &after, 0,
                      host::kReadGreater)) {
    endCycle(work, control);
    return;
  }
  mailing.text[kMaxTextLength] = '\0';
  if (!mailingLive(mailing) || !matchesCriteria(mailing)) {
    advanceMark(work, mailing.mailingId);
    hs().restoreDataFile();
    control.continueCycle();
    return;
  }
  composeMail(work);
  control.setState(work, kStateSending);
  hs().restoreDataFile();
  control.continueCycle();
}

void sendStep(ChannelWork& work, const CycleControl& control) {
  const MailingRecord& mailing = *work.mailingBuffer;
  // An engine that answers "not yet" and changes its context made progress
  // (a part of the attachment copied); one that leaves it as it was refused.
  unsigned char before[kEngineBufferSize];
  std::memcpy(before, work.engineBuffer, sizeof before);
  int sent = hs().mailSend(work.engineBuffer, work.mailHeader, mailing.text,
                           work.mailAttachmentPath);
  if (sent == 0) {
    if (std::memcmp(before, work.engineBuffer, sizeof before) != 0) {
      work.refusedOffers = 0;
    } else if (++work.refusedOffers >= kMaxRefusedOffers) {
      giveUpCycle(work, control);
      return;
    }
  } else {
    work.refusedOffers = 0;
    if (sent != host::kMailAlreadyDelivered) {
      UserIdText userId = currentUserId();
      hs().auditEntry("Pelmora Sent", "User-ID: %s -> %-20.20s", userId.text,
                      mailing.topic);
    }
    advanceMark(work, mailing.mailingId);
    control.setState(work, kStateScanning);
  }
  control.continueCycle();
}

}  // namespace torvsh
