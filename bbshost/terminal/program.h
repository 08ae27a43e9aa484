// Programs: what has a channel's terminal: the logon, the main menu, a
// module's input, the mail reader, a form, the editor, a transfer.
//
// A channel's programs form a stack (ProgramStack, program_stack.h); the
// one on top has the terminal and is fed what the caller types: whole
// lines, or keys when it asks for them (inputMode) and the terminal can
// send them, the bytes of a transfer (binary), and the window size when it
// changes. Each call answers what comes next: the program stays, pops
// itself (the one below has the terminal again and is told so, resumed()),
// or pushes a new program above itself. A program writes through hooks of
// its own. Socket-free, single-threaded: everything happens on the host's
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bbshost/terminal/keys.h"

namespace bbs {

// What the host knows of a channel's terminal.
struct TerminalInfo {
  bool ansi = false;       // takes ANSI cursor and colour sequences
  bool transfers = false;  // can carry a file transfer (binary input)
  int width = 80;
  int height = 24;
};

class Program;

// A program's answer to one of its calls.
struct Next {
  enum class Kind : uint8_t { stay, pop, push };
  Kind kind = Kind::stay;
  std::unique_ptr<Program> program;  // the one to push

  static Next stay() { return {}; }
  static Next pop() { return {Kind::pop, nullptr}; }
  static Next push(std::unique_ptr<Program> program) {
    return {Kind::push, std::move(program)};
  }
  // pop when done, else stay.
  static Next popIf(bool done) { return done ? pop() : stay(); }
};

class Program {
 public:
  virtual ~Program() = default;
  // Shows the program's first screen or question.
  virtual Next start() = 0;
  virtual Next line(std::string text) = 0;
  virtual Next key(const Key&) { return Next::stay(); }
  virtual Next resize(int /*width*/, int /*height*/) { return Next::stay(); }
  // Bytes of a transfer (binary input mode).
  virtual Next binary(std::string_view) { return Next::stay(); }
  // The program above this one has popped.
  virtual Next resumed() { return Next::stay(); }
  virtual InputMode inputMode() const { return InputMode::lines; }
  // What the caller is doing, for the operator ("menu", "editor", ...).
  virtual std::string activity() const { return {}; }
};

}  // namespace bbs
