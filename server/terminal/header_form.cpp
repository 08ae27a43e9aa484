/*
 * Runs the form in which a sysop enters or edits a mailing's header. The start packs the initial
 * answers into the host's work buffer and hands the form engine two callbacks, one that checks a
 * field and one that runs when the form ends. The final callback copies the answers into the
 * channel's mailing buffer, stores the mailing and picks the next step: the mailing menu, the text
 * editor or the main menu. The channel's mailing buffer must therefore be allocated before the
 * form starts.
 */
#include <algorithm>
#include <cstdio>

#include "frame/module_state.h"
#include "terminal/terminal.h"
#include "torvsh.h"

namespace torvsh {

namespace {

constexpr size_t kSexCapacity = 40;
constexpr size_t kNumberCapacity = 20;
constexpr size_t kOtherAgeCapacity = 30;
constexpr size_t kFromCapacity = 30;
constexpr size_t kYesCapacity = 4;
constexpr size_t kClassCapacity = 16;
constexpr size_t kDistributionCapacity = 51;

const char* sexAnswer(int16_t sex) {
  if (sex == 0) return "MALE";
  if (sex == 1) return "FEMALE";
  return "N/A";
}

// A decimal text cut to its low 16 bits, as the form's numbers are kept.
int16_t shortNumber(const char* text) {
  // readDecimal saturates at 32 bits, but this cast wraps: 65541 becomes 5 and 40000 becomes
  // -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(readDecimal(text)));
}

int16_t answerAsShort(int16_t field, size_t capacity) {
  char answer[kOtherAgeCapacity];
  // The size passed on never exceeds the local array, whatever capacity the caller names.
  hs().formAnswer(field, answer, std::min(capacity, sizeof answer));
  return shortNumber(answer);
}

// Ends a field check with a refusal: the text goes where the form engine shows errors, and the
// message file selected by checkHeaderField is restored here, so the caller must return at once
// without restoring it again.
int16_t refuse(const char* message) {
  host::HostServices& h = hs();
  h.copyBounded(h.formErrorText(), message, host::kFormErrorCapacity);
  h.restoreMessageFile();
  return kFieldRefused;
}

// The nine initial answers, NAME=value each ended by a NUL, with one more
// NUL after the last, in the host's work buffer. Each entry is formatted on
// its own, so the NULs between them never pass through a formatter.
void buildAnswers(const MailingRecord& mailing, bool isNew) {
  const ModuleState& s = state();
  host::HostServices& h = hs();
  char minAge[12], maxAge[12], days[12];
  const FieldText userClass(mailing.userClass);
  const FieldText userKey(mailing.userKey);
  const FieldText from(mailing.fromUser);
  const FieldText distribution(mailing.distribution);
  const char* classText = userClass.text;
  const char* keyText = userKey.text;
  const char* fromText = from.text;
  const char* distributionText = distribution.text;
  const char* sex = nullptr;
  const char* receipt = "NO";
  if (isNew) {
    classText = s.defaultClass;
    keyText = s.defaultKey;
    fromText = s.defaultFrom;
    distributionText = s.defaultDistribution;
    sex = sexAnswer(s.defaultSex);
    // Each number is copied to its own array before the next conversion, so the entries do not
    // depend on how long the host keeps a converted text.
    h.copyBounded(minAge, h.longToText(s.defaultMinAge), sizeof minAge);
    h.copyBounded(maxAge, h.longToText(s.defaultMaxAge), sizeof maxAge);
    h.copyBounded(days, h.longToText(s.defaultDays), sizeof days);
  } else {
    // A stored 2 is a valid value and shows as N/A; a value outside 0 to 2, such as 7, shows the
    // configured default instead.
    const bool known = mailing.sex >= 0 && mailing.sex <= 2;
    sex = sexAnswer(known ? mailing.sex : s.defaultSex);
    receipt = mailing.returnReceipt != 0 ? "YES" : "NO";
    h.copyBounded(minAge, h.longToText(mailing.minAge), sizeof minAge);
    h.copyBounded(maxAge, h.longToText(mailing.maxAge), sizeof maxAge);
    h.copyBounded(days, h.longToText(mailing.daysActive), sizeof days);
  }
  const char* const entries[][2] = {
      {"CLASS", classText}, {"KEY", keyText},     {"SEX", sex},
      {"AGE1", minAge},     {"AGE2", maxAge},     {"DAYS", days},
      {"FROM", fromText},   {"RECEIPT", receipt}, {"DIST", distributionText},
  };
  char* out = h.workBuffer();
  // The last byte is kept for the closing NUL.
  const size_t room = host::kWorkBufferSize - 1;
  size_t at = 0;
  for (const auto& [name, value] : entries) {
    if (at + 1 >= room) break;
    // The extra 1 steps over the entry's NUL: "SEX=MALE" has 8 characters, so the next entry
    // starts 9 bytes further on.
    at += static_cast<size_t>(
              h.formatInto(out + at, room - at, "%s=%s", name, value)) +
          1;
  }
  out[at] = '\0';
}

}  // namespace

void startHeaderForm(int16_t isNew) {
  const ModuleState& s = state();
  host::HostServices& h = hs();
  ChannelWork& work = terminalWork();
  h.restOfInput();
  work.formArea[0] = '\0';
  MailingRecord& mailing = *work.mailingBuffer;
  // A new mailing has no identifier yet; an edited one keeps the identifier it was read with.
  if (isNew != 0) mailing.mailingId = kUnstoredId;
  buildAnswers(mailing, isNew != 0);
  h.prepareForm(kHeaderScreenMessage, kHeaderFormTemplate, 1);
  // The engine writes up to the size it asked for at start-up; the channel
  // area offers maxMailText + 1 bytes, and the engine gets no more.
  const size_t room = h.maxMailText() + 1;
  // A negative configured size counts as 0. The result never exceeds formAreaSize, so it fits
  // int16_t even when room is larger than that type can hold.
  const int16_t areaSize = static_cast<int16_t>(std::min<size_t>(
      static_cast<size_t>(std::max<int16_t>(s.formAreaSize, 0)), room));
  h.setFormAnswers(work.formArea, areaSize, h.workBuffer());
  h.setFormTitle(kHeaderFormTitle);
  h.setFormScreen(h.messageText(kHeaderScreenMessage));
  h.startForm(checkHeaderField, headerFormDone);
}

// Checks one answer before the form accepts it. An age is compared with the other age as the form
// holds it now, so moving a range of 18-40 to 50-60 means entering the maximum first. Equal ages
// pass. Fields that pass go on to the host's own check, after the message file is restored.
int16_t checkHeaderField(int16_t field, const char* answer) {
  host::HostServices& h = hs();
  h.selectMessageFile(state().messageFile);
  // A missing answer is treated as empty, which reads as age 0.
  if (answer == nullptr) answer = "";
  if (field == HeaderField::minAge) {
    const int16_t lowest = shortNumber(answer);
    const int16_t highest =
        answerAsShort(HeaderField::maxAge, kOtherAgeCapacity);
    if (lowest > highest) return refuse(kAgeRefusal);
  } else if (field == HeaderField::maxAge) {
    const int16_t lowest =
        answerAsShort(HeaderField::minAge, kOtherAgeCapacity);
    const int16_t highest = shortNumber(answer);
    if (lowest > highest) return refuse(kAgeRefusal);
  } else if (field == HeaderField::receipt && h.sameText(answer, "YES")) {
    // A receipt is accepted only while the form's sender is the user on this channel; answers
    // other than YES skip this test.
    char from[kFromCapacity];
    h.formAnswer(HeaderField::from, from, sizeof from);
    if (!h.sameText(from, h.userAccount().userId)) {
      return refuse(kReceiptRefusal);
    }
  }
  h.restoreMessageFile();
  return h.defaultFieldCheck(field, answer);
}

int16_t answerIsYes(int16_t field) {
  // Just enough for "YES" and its NUL.
  char answer[kYesCapacity];
  hs().formAnswer(field, answer, sizeof answer);
  return hs().sameText(answer, "YES") ? 1 : 0;
}

int16_t answerNumber(int16_t field) {
  return answerAsShort(field, kNumberCapacity);
}

void headerFormDone(int16_t saved) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectMessageFile(s.messageFile);
  // inputRoutine ignores a channel whose module number is not this one, so it is set back before
  // the user's next input.
  h.channelUser().moduleNumber = s.moduleNumber;
  ChannelWork& work = terminalWork();
  MailingRecord& mailing = *work.mailingBuffer;
  if (saved != 0) {
    h.formAnswer(HeaderField::userClass, mailing.userClass, kClassCapacity);
    h.formAnswer(HeaderField::userKey, mailing.userKey, kClassCapacity);
    char sex[kSexCapacity];
    h.formAnswer(HeaderField::sex, sex, sizeof sex);
    // An answer that matches none of the three words leaves the value in the buffer as it was.
    if (h.sameText(sex, "N/A")) {
      mailing.sex = 2;
    } else if (h.sameText(sex, "FEMALE")) {
      mailing.sex = 1;
    } else if (h.sameText(sex, "MALE")) {
      mailing.sex = 0;
    }
    mailing.minAge = answerNumber(HeaderField::minAge);
    mailing.maxAge = answerNumber(HeaderField::maxAge);
    mailing.daysActive = answerNumber(HeaderField::days);
    h.formAnswer(HeaderField::from, mailing.fromUser, kFromCapacity);
    mailing.returnReceipt = answerIsYes(HeaderField::receipt);
    h.formAnswer(HeaderField::distribution, mailing.distribution,
                 kDistributionCapacity);
    // The header is stored before the text editor starts, so a mailing whose text is then
    // abandoned already exists in the store.
    saveMailing(mailing, 0);
  }
  // An existing mailing returns to its menu whether or not the form was saved, and keeps its
  // buffer because that menu reads from it.
  if (work.editingExisting == 1) {
    showMailingMenu();
  } else if (saved != 0) {
    startTextEntry(1);
  } else {
    // A cancelled new mailing was never stored, so dropping its buffer discards it entirely.
    releaseMailingBuffer(work);
    showMainMenu();
  }
  h.sendPrompt(h.channelNumber());
  h.clearOutput();
}

}  // namespace torvsh
