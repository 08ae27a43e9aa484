// MainMenu: the logged-on caller's main menu: M the mailbox (MailboxProgram),
// one numbered entry per module with an input routine whose key the caller
// holds (ModuleInput), P plain (line by line) forms and editor and back, C
// the character set between UTF-8 and CP437, G log off. With no more than
// nine entries the menu takes one key without Enter. Shown again whenever
// the program above it ends.
#pragma once

#include <string>
#include <vector>

#include "bbshost/programs/caller.h"

namespace bbs {

class MainMenu final : public Program {
 public:
  explicit MainMenu(Caller& caller) : caller_(caller) {}

  Next start() override;
  Next line(std::string text) override;
  Next resumed() override { return start(); }
  InputMode inputMode() const override { return mode_; }
  std::string activity() const override { return "menu"; }

 private:
  struct Entry {
    size_t module;
    std::string label;
  };

  Caller& caller_;
  std::vector<Entry> entries_;
  InputMode mode_ = InputMode::lines;
};

}  // namespace bbs
