/*
 * Draws the main menu and acts on the caller's choice. start() rebuilds entries_, prints the
 * screen and picks the input mode; line() then looks a number up in that same list, so screen and
 * list must come from one run of start(). Choices that stay on the menu end by calling start()
 * again, while the mailbox and the modules are pushed as programs and the menu is redrawn through
 * resumed() when they end.
 */
#include "bbshost/programs/menu/main_menu.h"

#include <charconv>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/programs/caller_options.h"
#include "bbshost/programs/mailbox/mail_reader.h"
#include "bbshost/programs/mailbox/mailbox_program.h"
#include "bbshost/programs/module/module_input.h"
#include "bbshost/runtime/host.h"

namespace bbs {

Next MainMenu::start() {
  Host& host = caller_.host();
  const Account* account = caller_.account();
  const std::string userId = account != nullptr ? account->userId : "";
  // start() runs for every redraw, so old entries would otherwise pile up.
  entries_.clear();
  for (size_t i = 0; i < host.moduleCount(); ++i) {
    const ModuleInfo& info = host.module(i);
    if (!info.hasInput) continue;
    // Without an account, a module that needs a key is left out.
    if (!info.requiredKey.empty() &&
        (account == nullptr ||
         !AccountStore::hasKey(*account, info.requiredKey))) {
      continue;
    }
    // Keeps the host's module index, because skipped modules shift the menu numbers: if only
    // modules 0 and 2 are listed, choice 2 finds module 2 in entries_[1].
    entries_.push_back(
        {i, info.description.empty() ? info.tag : info.description});
  }
  std::string out = "\n\x1b[1;36m=== Main menu ===\x1b[0m\n";
  auto unread = unreadMailCount(host.mail(), userId);
  out += "  \x1b[1;33mM\x1b[0m  Mail";
  // When the count fails, the entry is shown without it.
  if (unread) out += " (" + std::to_string(unread.value()) + " new)";
  out += "\n";
  for (size_t k = 0; k < entries_.size(); ++k) {
    out += "  \x1b[1;33m" + std::to_string(k + 1) + "\x1b[0m  " +
           printableText(entries_[k].label, 40) + "\n";
  }
  out += std::string("  \x1b[1;33mP\x1b[0m  Plain screens: ") +
         (caller_.plain() ? "on" : "off") + "\n";
  out += std::string("  \x1b[1;33mC\x1b[0m  Characters: ") +
         (caller_.line().charset() == Charset::cp437 ? "CP437" : "UTF-8") +
         "\n";
  out += "  \x1b[1;33mG\x1b[0m  Goodbye: log off\n\nYour choice: ";
  caller_.say(out);
  // With no more than nine entries every choice is one key.
  mode_ = entries_.size() <= 9 ? InputMode::singleKey : InputMode::lines;
  return Next::stay();
}

Next MainMenu::line(std::string text) {
  // start() chooses the mode anew at each redraw; the branches that push a program or log off
  // leave it at lines.
  mode_ = InputMode::lines;
  std::string choice = upperAnswer(trimmedAnswer(text));
  if (choice.empty()) return start();
  if (choice == "M") {
    return Next::push(std::make_unique<MailboxProgram>(caller_));
  }
  if (choice == "P") {
    caller_.setPlain(!caller_.plain());
    caller_.say(caller_.plain()
                    ? "Forms and the editor go line by line now.\n"
                    : "Forms and the editor use the full screen where the "
                      "terminal can.\n");
    return start();
  }
  if (choice == "C") {
    // True when CP437 is the set to change to, not the current one.
    bool cp437 = caller_.line().charset() == Charset::utf8;
    caller_.line().setCharset(cp437 ? Charset::cp437 : Charset::utf8);
    caller_.say(cp437 ? "Characters go out in CP437 now.\n"
                      : "Characters go out in UTF-8 now.\n");
    return start();
  }
  const std::string userId =
      caller_.account() != nullptr ? caller_.account()->userId : "";
  if (choice == "G") {
    Status audited =
        caller_.host().audit().add("Logoff", userId, caller_.channel());
    // A failed audit entry is logged but does not stop the logoff.
    if (!audited) caller_.log("audit: " + audited.message());
    caller_.log(caller_.address() + " (" + userId + ") logged off");
    caller_.say("\nGoodbye, " + userId + ". Thank you for calling " +
                caller_.options().systemName + ".\n");
    caller_.hangUp();
    return Next::stay();
  }
  size_t number = 0;
  auto [end, error] =
      std::from_chars(choice.data(), choice.data() + choice.size(), number);
  // The whole answer must be a number in range: "2x" parses as 2 but stops at the x, "0" is below
  // the first entry, and a number too large for size_t sets error.
  if (error != std::errc() || end != choice.data() + choice.size() ||
      number < 1 || number > entries_.size()) {
    caller_.say("There is no such choice.\n");
    return start();
  }
  // The host must let the caller in before the push, since ModuleInput sends the module an empty
  // line as soon as it starts.
  if (!caller_.host().enterModule(caller_.channel(),
                                  entries_[number - 1].module)) {
    caller_.say("You may not enter that.\n");
    return start();
  }
  return Next::push(std::make_unique<ModuleInput>(caller_));
}

}  // namespace bbs
