// TESTMOD: a small module for the host's tests. It reaches the host only
// through HostServices and uses each terminal service a module menu needs:
// prompts with texts, queued output sent or cleared, several commands read
// from one line (characters, words, the rest), substates, and leaving on X.
//
// Substates: 0 just entered, 1 at the menu, 2 waiting for a word (W).
// Commands at the menu: A WORD shows [word:WORD]; S queues [said]; L sends
// [loud] at once; W asks for a word, then shows [gave:WORD]; E shows the
// rest of the line as [rest:...]; C shows whether commands remain after it
// ([done:yes] or [done:no]); X leaves the module. Every command queues the
// menu after its own prompt, so with several commands on one line only the
// last one's queued output reaches the caller.
#include <cstring>

#include "host/host_services.h"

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
