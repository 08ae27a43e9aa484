// ModuleProgram: a program a module started on a channel (its form, its
// text editor, an upload), as opposed to the caller's own screens. After
// each of the caller's inputs the host's turn ends (its writes commit, its
// output goes), as after a line the module itself took. One runs on a
// channel at a time (Foreground::busy).
#pragma once

#include "bbshost/runtime/program_host.h"
#include "bbshost/terminal/program.h"

namespace bbs {

class ModuleProgram : public Program {
 public:
  explicit ModuleProgram(ProgramHost& m) : m_(m) {}
  // The program is over though still on the stack (its last events run).
  virtual bool over() const { return false; }

 protected:
  Next afterInput(Next next);
  ProgramHost& m_;
};

}  // namespace bbs
