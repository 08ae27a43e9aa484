// Foreground programs: what has a channel's terminal while a module has
// handed it to the host (a form, the text editor, a transfer).
//
// The host holds at most one per channel (Foreground, runtime/foreground.h)
// and feeds it what the caller types: whole lines, or keys when the
// program asks for them (inputMode) and the terminal can send them, and
// the window size when it changes. A program writes through hooks of its
// own and says when it is done; the host then drops it (never from inside
// one of its own calls). Socket-free, single-threaded: everything happens
// on the host's thread.
#pragma once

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

class ForegroundProgram {
 public:
  virtual ~ForegroundProgram() = default;
  // Shows the program's first screen or question.
  virtual void start() = 0;
  virtual void line(std::string text) = 0;
  virtual void key(const Key&) {}
  virtual void resize(int /*width*/, int /*height*/) {}
  // Bytes of a transfer (binary input mode).
  virtual void binary(std::string_view) {}
  virtual bool done() const = 0;
  virtual InputMode inputMode() const { return InputMode::lines; }
};

}  // namespace bbs
