// TESTMOD: a small module for the host's tests. It reaches the host only
// through HostServices and uses each terminal service a module menu needs:
// prompts with texts, queued output sent or cleared, several commands read
// from one line (characters, words, the rest), substates, and leaving on X.
//
// Substates: 0 just entered, 1 at the menu, 2 waiting for a word (W).
// Commands at the menu: A WORD shows [word:WORD]; S queues [said]; L sends
// [loud] at once; W asks for a word, then shows [gave:WORD]; E shows the
// rest of the line as [rest:...]; C shows whether commands remain after it
// ([done:yes] or [done:no]); F opens the host's form (NAME, AGE, SEX, DONE;
// screen message 9; AGE above 120 refused as "Too old!"), whose end shows
// [form:SAVED:NAME:AGE:SEX] and the menu; X leaves the module. Every
// command queues the menu after its own prompt, so with several commands on
// one line only the last one's queued output reaches the caller.
#include <cstdlib>
#include <cstring>

#include "interface/host_services.h"

namespace {

constexpr int16_t kEntry = 0;
constexpr int16_t kMenu = 1;
constexpr int16_t kAskWord = 2;

host::HostServices& hs() { return host::hostServices(); }

host::ModuleDescriptor descriptor;
host::MessageFileHandle messages = 0;

void showMenu() {
  hs().formatPrompt(1);
  hs().channelUser().substate = kMenu;
}

constexpr const char* kFormTemplate =
    "NAME AGE SEX(ALT=MALE ALT=FEMALE MULTICHOICE) "
    "DONE(ALT=SAVE ALT=QUIT MULTICHOICE)";
char formArea[256];

int16_t checkField(int16_t field, const char* answer) {
  if (field == 1 && std::atoi(answer) > 120) {
    std::strcpy(hs().formErrorText(), "Too old!");
    return -3;
  }
  return hs().defaultFieldCheck(field, answer);
}

void formDone(int16_t saved) {
  hs().selectMessageFile(messages);
  char name[30], age[8], sex[8];
  hs().formAnswer(0, name, sizeof name);
  hs().formAnswer(1, age, sizeof age);
  hs().formAnswer(2, sex, sizeof sex);
  hs().clearOutput();
  hs().formatPrompt(10, saved ? "SAVE" : "QUIT", name, age, sex);
  showMenu();
  hs().sendPrompt(hs().channelNumber());
}

void openForm() {
  hs().restOfInput();
  char* answers = hs().workBuffer();
  int n = hs().formatInto(answers, host::kWorkBufferSize, "NAME=%s%cAGE=%s%c",
                          "bob", 0, "30", 0);
  answers[n + 1] = '\0';
  int16_t size = hs().prepareForm(9, kFormTemplate, 1);
  hs().setFormAnswers(formArea, size, answers);
  hs().setFormTitle("Test form");
  hs().setFormScreen(hs().messageText(9));
  hs().startForm(checkField, formDone);
}

// One command at the menu; false when the caller leaves.
bool menuCommand() {
  char command = hs().nextCommandChar();
  switch (command) {
    case 'A':
      hs().formatPrompt(2, hs().nextCommandWord());
      break;
    case 'S':
      hs().formatPrompt(3);
      break;
    case 'L':
      hs().formatPrompt(4);
      hs().sendPrompt(hs().channelNumber());
      break;
    case 'W':
      hs().formatPrompt(5);
      hs().channelUser().substate = kAskWord;
      return true;
    case 'E':
      hs().formatPrompt(7, hs().restOfInput());
      break;
    case 'C':
      hs().formatPrompt(8, hs().commandsDone() ? "yes" : "no");
      break;
    case 'F':
      hs().clearOutput();
      openForm();
      return true;
    case 'X':
      hs().clearOutput();
      hs().restOfInput();
      return false;
    default:
      break;
  }
  showMenu();
  return true;
}

int16_t inputRoutine() {
  hs().selectMessageFile(messages);
  hs().beginCommandParse();
  do {
    hs().clearOutput();
    switch (hs().channelUser().substate) {
      case kMenu:
        if (!menuCommand()) return 0;
        break;
      case kAskWord:
        hs().formatPrompt(6, hs().nextCommandWord());
        showMenu();
        break;
      case kEntry:
      default:
        hs().nextCommandChar();
        showMenu();
        break;
    }
  } while (!hs().commandsDone());
  hs().sendPrompt(hs().channelNumber());
  return 1;
}

}  // namespace

TORVS_HOST_SERVICES_VERSION();

extern "C" __attribute__((visibility("default"))) void _INIT__TESTMOD() {
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.description, "Test module");
  descriptor.inputRoutine = inputRoutine;
  messages = hs().openMessageFile("TESTMOD.MCV");
  hs().registerModule(descriptor);
}
