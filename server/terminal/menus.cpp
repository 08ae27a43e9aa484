/*
 * Shows the sysop's menus and the mailing listing, and manages the channel's mailing buffer that
 * they share. Showing a menu also sets the channel's substate, which decides how inputRoutine
 * treats the next command. The listing walks the store by ascending identifier through the
 * module's shared scan record and sends one line per mailing.
 */
#include <cstdio>
#include <cstring>

#include "commands/replies.h"
#include "frame/module_state.h"
#include "terminal/terminal.h"

namespace torvsh {

namespace {

constexpr size_t kAgeColumnWidth = 9;

const char* yesNo(int16_t value) { return value != 0 ? "YES" : "NO"; }

const char* sexColumn(int16_t sex) {
  if (sex == 0) return " M ";
  if (sex == 1) return " F ";
  return "N/A";
}

// A text of the host's ring, copied out: one prompt shows two dates, and
// each is made before the other is used.
struct HeldText {
  explicit HeldText(const char* from) {
    // A null text becomes an empty one, and anything beyond 31 characters is cut.
    std::snprintf(text, sizeof text, "%s", from != nullptr ? from : "");
  }
  char text[32];
};

}  // namespace

ChannelWork& terminalWork() {
  return *static_cast<ChannelWork*>(hs().channelArea());
}

void releaseMailingBuffer(ChannelWork& work) {
  if (work.mailingBuffer != nullptr) hs().freeBlock(work.mailingBuffer);
  // Clearing the pointer makes a second release harmless and lets the input, editor and upload
  // routines see that no mailing is held.
  work.mailingBuffer = nullptr;
}

void showMainMenu() {
  host::HostServices& h = hs();
  host::ChannelRecord& channel = h.channelUser();
  // inputRoutine sets this flag before every pass; reaching the main menu takes it off again.
  channel.flags &= ~host::kFlagSubMenu;
  h.formatPrompt(14);
  channel.substate = MenuState::mainMenu;
  h.formatPrompt(15);
}

void showMailingMenu() {
  host::HostServices& h = hs();
  // Needs a mailing in the channel's buffer; there is no null test here.
  const MailingRecord& mailing = *terminalWork().mailingBuffer;
  h.channelUser().substate = MenuState::mailingMenu;
  const HeldText expires(expiryText(mailing));
  const HeldText created(h.dateText(mailing.createdDate));
  const FieldText from(mailing.fromUser);
  const FieldText userClass(mailing.userClass);
  const FieldText topic(mailing.topic);
  const FieldText userKey(mailing.userKey);
  h.formatPrompt(22, yesNo(mailing.active), created.text, expires.text,
                 from.text, userClass.text, topic.text, userKey.text);
}

int listMailings() {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.selectDataFile(s.dataFile);
  h.fillBlock(s.replyBuffer, h.maxMailText(), 0);
  MailingRecord& scan = *s.scanRecord;
  // One below the first identifier, so the "greater than" read can return the first one too. After
  // mailing 5 the next read asks for a key above 5, so gaps in the numbering do not matter.
  MailingId after = kFirstMailingId - 1;
  h.fillBlock(&scan, kMailingBufferSize, 0);
  if (!h.readByKey(&scan, kMailingBufferSize, &after, 0, host::kReadGreater)) {
    h.restoreDataFile();
    return 0;
  }
  h.formatPrompt(18);
  h.sendPrompt(h.channelNumber());
  for (;;) {
    showListingLine(scan);
    // Taken before the fill below, which erases the identifier in scan.
    after = scan.mailingId;
    // A read leaves nothing of the longer record before it behind.
    h.fillBlock(&scan, kMailingBufferSize, 0);
    if (!h.readByKey(&scan, kMailingBufferSize, &after, 0,
                     host::kReadGreater)) {
      break;
    }
  }
  h.restoreDataFile();
  return 1;
}

void showListingLine(const MailingRecord& record) {
  ModuleState& s = state();
  host::HostServices& h = hs();
  // replyBuffer holds the expiry text; maxMailText is far above a date.
  char* expires = s.replyBuffer;
  h.copyBounded(expires, expiryText(record), 32);
  const HeldText created(h.dateText(record.createdDate));
  char ages[16];
  // Only 0 for both bounds counts as no age limit; 0 and 18 show as "0-18".
  if (record.minAge == 0 && record.maxAge == 0) {
    std::snprintf(ages, sizeof ages, "%s", "  N/A  ");
  } else {
    std::snprintf(ages, sizeof ages, "%d-%d", record.minAge, record.maxAge);
  }
  // The column holds 9 characters; bounds such as 30000-30000 are cut.
  ages[kAgeColumnWidth] = '\0';
  // Copied out so that later host calls cannot change it before the prompt is formatted.
  const HeldText id(h.longToText(record.mailingId));
  const FieldText topic(record.topic);
  h.formatPrompt(19, id.text, yesNo(record.active), created.text, expires,
                 sexColumn(record.sex), ages, topic.text);
  h.sendPrompt(h.channelNumber());
}

void editHeader() {
  host::HostServices& h = hs();
  h.selectDataFile(state().dataFile);
  // 0 opens the form with the values in the channel's buffer, which headerKey has just read again
  // from the store.
  startHeaderForm(0);
  h.restoreDataFile();
}

}  // namespace torvsh
