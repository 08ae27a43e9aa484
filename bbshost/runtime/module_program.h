// ModuleProgram: a program a module started on a channel (its form, its
// text editor, an upload), as opposed to the caller's own screens. After
// each of the caller's inputs the host's turn ends (its writes commit, its
// output goes), as after a line the module itself took. One runs on a
// channel at a time (Foreground::busy).
#pragma once

#include <string>
#include <utility>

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

// A module program that is one of the host's own programs run for the
// module (its form, its text editor): the caller's lines, keys and window
// sizes go to `inner`, each then ending the host's turn. `inner` is a
// member of the derived program, so it lives as long as this one.
class ModuleProgramOf : public ModuleProgram {
 public:
  ModuleProgramOf(ProgramHost& m, Program& inner)
      : ModuleProgram(m), inner_(inner) {}
  Next start() override { return inner_.start(); }
  Next line(std::string text) override {
    return afterInput(inner_.line(std::move(text)));
  }
  Next key(const Key& key) override { return afterInput(inner_.key(key)); }
  Next resize(int width, int height) override {
    return afterInput(inner_.resize(width, height));
  }
  InputMode inputMode() const override { return inner_.inputMode(); }

 private:
  Program& inner_;
};

}  // namespace bbs
