// ModuleInput: the caller inside a module: every line goes to the module's
// input routine (Host::input), the first one empty so that the module
// shows its own menu, until the module lets the caller go (it answers 0).
// The programs the module starts for the caller (a form, the editor, an
// upload) go on the stack above it.
#pragma once

#include <string>

#include "bbshost/programs/caller.h"

namespace bbs {

class ModuleInput final : public Program {
 public:
  explicit ModuleInput(Caller& caller) : caller_(caller) {}

  Next start() override { return line(std::string()); }
  Next line(std::string text) override;
  std::string activity() const override { return "module"; }

 private:
  Caller& caller_;
};

}  // namespace bbs
