// ProgramStack: the programs of one channel (program.h), the top one
// having the terminal.
//
// push() starts a program on top; line(), key(), resize() and binary()
// feed the top one and apply its answer once its call has returned: a pop
// drops it (the one below is resumed, and may answer in turn), a push
// starts the new one above it. A program is never destroyed inside one of
// its own calls: a program that ends outside them (a transfer's last event,
// a timer) is taken off with end(), which waits until the calls running on
// the stack have returned; clear() (a hang-up) likewise. Whenever the top
// changes, the input mode the new top wants is reported (ModeChanged), and
// the terminal's lines mode when the stack is empty.
//
// An owner that destroys the stack from inside a program's call (a channel
// closed there) must know the program does nothing more; the stack itself
// touches nothing of itself afterwards. Host thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/terminal/program.h"

namespace bbs {

class ProgramStack final {
 public:
  using ModeChanged = std::function<void(InputMode)>;

  explicit ProgramStack(ModeChanged modeChanged = {});
  ~ProgramStack();
  ProgramStack(const ProgramStack&) = delete;
  ProgramStack& operator=(const ProgramStack&) = delete;

  // Starts a program on top of the others.
  void push(std::unique_ptr<Program> program);
  // False when no program took the input (the stack is empty).
  bool line(std::string text);
  bool key(const Key& key);
  bool resize(int width, int height);
  bool binary(std::string_view bytes);
  // Takes program (and any above it) off the stack, now or, inside a call
  // running on the stack, once that call has returned. A program not on
  // the stack is ignored.
  void end(const Program* program);
  // Takes every program off (as end()).
  void clear();

  bool empty() const { return programs_.empty(); }
  size_t size() const { return programs_.size(); }
  Program* top() const {
    return programs_.empty() ? nullptr : programs_.back().get();
  }
  // The program at index (0 the bottom one); nullptr past the top.
  Program* at(size_t index) const {
    return index < programs_.size() ? programs_[index].get() : nullptr;
  }
  // True when program is on the stack.
  bool holds(const Program* program) const;
  InputMode inputMode() const;

 private:
  // Runs a call on the top program and applies its answer; false when the
  // stack was destroyed meanwhile.
  template <typename Call>
  bool run(Program& program, Call call);
  bool apply(Program& program, Next next);
  void removeFrom(size_t index);
  void settle();
  void reportMode();

  ModeChanged modeChanged_;
  std::vector<std::unique_ptr<Program>> programs_;
  // Programs taken off while a call was running, destroyed after it.
  std::vector<std::unique_ptr<Program>> ended_;
  int depth_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  InputMode reported_ = InputMode::lines;
};

}  // namespace bbs
