// TypedLine: the line a caller types at a terminal the host echoes for,
// key by key (keys from KeyDecoder), as the telnet and SSH terminals take
// it in their lines and singleKey input modes.
//
// Lines: Enter ends the line; Backspace removes its last character (shown
// as "\b \b"); TAB is a blank; characters are kept as UTF-8 and shown in
// the terminal's set; C1 controls, other control keys and the navigation
// keys are dropped. A line longer than maxLine bytes is cut there (take()
// says so). SingleKey: the first character key is a line of its own at
// once (shown); Enter alone is an empty line; an Enter right after such a
// key, in the same read, belongs to it and is dropped, whatever mode comes
// next (a line-mode client or a paste sends "M\r\n"). An Enter the caller
// presses after the key is an answer of its own (endOfRead() tells where a
// read ends; a client that sends whole lines never calls it).
//
// Single-threaded, no I/O.
#pragma once

#include <cstddef>
#include <string>

#include "bbshost/terminal/charset.h"
#include "bbshost/terminal/keys.h"

namespace bbs {

class TypedLine final {
 public:
  explicit TypedLine(size_t maxLine) : maxLine_(maxLine) {}

  // True (once) for the Enter that belongs to the key before it; such an
  // Enter is to be dropped in every mode.
  bool swallowed(const Key& key);
  // The bytes of one read are used up: an Enter that comes later was
  // pressed on its own.
  void endOfRead() { swallowEnter_ = false; }
  // Applies a key in the lines (or, with singleKey, the singleKey) mode:
  // what the caller should see is appended to shown; true when the key
  // ended the line, which take() then gives.
  bool key(const Key& key, bool singleKey, Charset charset, std::string& shown);
  // The ended line, and whether it was cut; the line is empty again.
  std::string take(bool& wasCut);
  // Forgets the line being typed (a change of input mode, an erased line).
  void clear();
  size_t maxLine() const { return maxLine_; }

 private:
  size_t maxLine_;
  std::string line_;
  bool cut_ = false;
  bool swallowEnter_ = false;
};

}  // namespace bbs
