#include <cstdio>

#include "frame/module_state.h"
#include "terminal/terminal.h"
#include "torvsh.h"

namespace torvsh {

namespace {

// Shows the listing; after a listing the user is asked for an identifier,
// after an empty store the main menu comes back.
void listAndAsk() {
  host::HostServices& h = hs();
  if (listMailings()) {
    h.channelUser().substate = MenuState::askMailing;
    h.formatPrompt(20);
  } else {
    showMainMenu();
  }
}

// The picked mailing is no longer stored: the user picks again.
void mailingGone(ChannelWork& work, MailingId id) {
  host::HostServices& h = hs();
  h.formatPrompt(21, h.longToText(id));
  h.formatPrompt(20);
  releaseMailingBuffer(work);
  h.channelUser().substate = MenuState::askMailing;
}

// Re-reads the picked mailing into the buffer; false (and the user asked
// again) when it has gone meanwhile.
bool rereadMailing(ChannelWork& work) {
  const MailingId id = work.mailingBuffer->mailingId;
  if (readMailing(id, *work.mailingBuffer)) return true;
  mailingGone(work, id);
  return false;
}

// A whole word of decimal digits, with an optional sign. No answer at all
// reads as 0, as it always has; "abc" or "12b" are not numbers.
bool isNumber(const char* word) {
  if (word == nullptr || *word == '\0') return true;
  const char* c = word;
  if (*c == '+' || *c == '-') ++c;
  if (*c == '\0') return false;
  for (; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

MailingRecord* newMailingBuffer() {
  host::HostServices& h = hs();
  void* block = h.allocBlock(kMailingBufferSize, "TORVSH mailing");
  h.fillBlock(block, kMailingBufferSize, 0);
  return static_cast<MailingRecord*>(block);
}

// --- main menu: false when the user leaves the module ---

bool mainMenuPass(ChannelWork& work) {
  host::HostServices& h = hs();
  switch (h.nextCommandChar()) {
    case 'R':
      h.nextCommandWord();
      listAndAsk();
      return true;
    case 'S':
      work.editingExisting = 0;
      h.restOfInput();
      work.mailingBuffer = newMailingBuffer();
      startHeaderForm(1);
      return true;
    case 'X':
      return false;
    default:
      showMainMenu();
      return true;
  }
}

void askMailingPass(ChannelWork& work) {
  host::HostServices& h = hs();
  const char* word = h.nextCommandWord();
  if (h.sameText(word, "X")) {
    showMainMenu();
    return;
  }
  if (h.sameText(word, "R")) {
    listAndAsk();
    return;
  }
  if (!isNumber(word)) {
    h.formatPrompt(kNotANumberPrompt, word);
    h.formatPrompt(20);
    return;
  }
  const MailingId id = readDecimal(word);
  if (!mailingExists(id)) {
    h.formatPrompt(21, h.longToText(id));
    h.formatPrompt(20);
    return;
  }
  work.editingExisting = 1;
  work.mailingBuffer = newMailingBuffer();
  readMailing(id, *work.mailingBuffer);
  showMailingMenu();
}

// --- mailing menu ---

void attachKey(ChannelWork& work) {
  work.editingExisting = 1;
  if (!rereadMailing(work)) return;
  hs().channelUser().substate = MenuState::askAttachment;
  hs().formatPrompt(24);
}

void switchKey(ChannelWork& work) {
  host::HostServices& h = hs();
  const MailingId id = work.mailingBuffer->mailingId;
  int16_t nowActive = 0;
  if (!toggleActive(id, &nowActive)) {
    mailingGone(work, id);
    return;
  }
  h.formatPrompt(23);
  if (nowActive == 0) {
    h.formatPrompt(kHeldNowPrompt);
  } else if (readMailing(id, *work.mailingBuffer) &&
             !mailingLive(*work.mailingBuffer)) {
    // Switched on, but delivery hands out no mailing without a text.
    h.formatPrompt(kLiveWithoutTextPrompt);
  } else {
    h.formatPrompt(kLiveNowPrompt);
  }
  releaseMailingBuffer(work);
  showMainMenu();
}

void headerKey(ChannelWork& work) {
  if (rereadMailing(work)) editHeader();
}

void refileKey(ChannelWork& work) {
  host::HostServices& h = hs();
  MailingId fresh = kUnstoredId;
  if (refileMailing(work.mailingBuffer->mailingId, &fresh)) {
    h.formatPrompt(26);
    h.formatPrompt(kNewNumberPrompt, h.longToText(fresh));
  } else {
    h.formatPrompt(27);
  }
  h.sendPrompt(h.channelNumber());
  releaseMailingBuffer(work);
  showMainMenu();
}

void textKey(ChannelWork& work) {
  if (!rereadMailing(work)) return;
  hs().restOfInput();
  startTextEntry(0);
}

void backKey(ChannelWork& work) {
  releaseMailingBuffer(work);
  showMainMenu();
}

struct MailingKey {
  char key;
  void (*action)(ChannelWork& work);
};

constexpr MailingKey kMailingKeys[] = {
    {'A', attachKey}, {'D', switchKey}, {'H', headerKey},
    {'R', refileKey}, {'T', textKey},   {'X', backKey},
};

void mailingMenuPass(ChannelWork& work) {
  const char key = hs().nextCommandChar();
  for (const MailingKey& entry : kMailingKeys) {
    if (entry.key == key) {
      entry.action(work);
      return;
    }
  }
  showMailingMenu();
}

// One pass of the command loop; false when the user leaves the module.
bool menuPass(ChannelWork& work) {
  host::HostServices& h = hs();
  switch (h.channelUser().substate) {
    case MenuState::entry:
      h.nextCommandChar();
      work.editingExisting = 0;
      // A buffer of an earlier visit went with that session's blocks.
      work.mailingBuffer = nullptr;
      showMainMenu();
      return true;
    case MenuState::mainMenu:
      return mainMenuPass(work);
    case MenuState::askMailing:
      askMailingPass(work);
      return true;
    case MenuState::mailingMenu:
      if (work.mailingBuffer == nullptr) break;
      mailingMenuPass(work);
      return true;
    case MenuState::askAttachment:
      if (work.mailingBuffer == nullptr) break;
      answerAttachment(work);
      return true;
    default:
      break;
  }
  showMainMenu();
  return true;
}

}  // namespace

int16_t inputRoutine() {
  ModuleState& s = state();
  host::HostServices& h = hs();
  if (h.channelUser().moduleNumber != s.moduleNumber) return 1;
  h.selectMessageFile(s.messageFile);
  h.beginCommandParse();
  ChannelWork& work = terminalWork();
  do {
    // With several commands on one line only the last one's prompts stay.
    h.clearOutput();
    h.channelUser().flags |= host::kFlagSubMenu;
    if (!menuPass(work)) {
      h.clearOutput();
      h.restOfInput();
      return 0;
    }
  } while (!h.commandsDone());
  h.sendPrompt(h.channelNumber());
  return 1;
}

}  // namespace torvsh
