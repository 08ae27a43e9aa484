// SshLine: the terminal a caller gets over SSH, where the host echoes and
// nothing is negotiated: the pty request names the terminal and its size.
//
// Raw bytes from the caller's pty go in through receive(); what the caller
// typed comes out through the callbacks by the input mode, and what the
// caller should see (echo, output with CR LF line ends) leaves through the
// output callback. Keys are decoded by KeyDecoder in the terminal's
// character set. The input modes are those of the telnet terminal:
// - lines: Enter (CR, CR LF, CR NUL, LF) ends a line; BS and DEL remove the
//   last character ("\b \b"); TAB is a blank; escape sequences (cursor
//   keys) and other control characters are dropped; a line longer than
//   maxLine bytes is cut and the caller told once it ends. Typed
//   characters are kept as UTF-8 whatever the terminal's set.
// - singleKey: the first character key is a line of its own at once
//   (echoed, then a new line); Enter alone is an empty line, and an Enter
//   right after that key belongs to it and is dropped.
// - keys: every decoded key goes to the key callback; an ESC that ends a
//   read is the Esc key.
// - binary: every byte goes to the binary callback unchanged, one call per
//   read, and writeBinary() sends bytes as they are (SSH carries all 256
//   byte values, so nothing is escaped).
// In password mode nothing typed is shown. Output is encoded for the
// terminal's character set (C1 controls dropped); a terminal that shows no
// colour gets the host's texts without their ANSI escape sequences.
// Input after a line or key is taken in the mode the callback chose.
// Socket-free and single-threaded; the callbacks may call write(),
// setPasswordMode() and setInputMode() but must not destroy the line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/terminal/charset.h"
#include "bbshost/terminal/keys.h"
#include "bbshost/terminal/typed_line.h"

namespace bbs {

class SshLine final {
 public:
  using Output = std::function<void(std::string_view bytes)>;
  using LineDone = std::function<void(std::string line)>;
  using KeyDone = std::function<void(const Key& key)>;
  using BinaryDone = std::function<void(std::string_view bytes)>;

  SshLine(Output output, LineDone lineDone, size_t maxLine = 255);

  // Where keys (keys mode) and transfer bytes (binary mode) go; dropped
  // while unset.
  void setKeyHandler(KeyDone keyDone) { keyDone_ = std::move(keyDone); }
  void setBinaryHandler(BinaryDone binaryDone) {
    binaryDone_ = std::move(binaryDone);
  }

  void receive(std::string_view bytes);
  // Text for the caller: encoded for the character set, bare LF becomes
  // CR LF; ANSI escape sequences are dropped unless the terminal shows
  // colour.
  void write(std::string_view text);
  // Bytes of a transfer, as they are.
  void writeBinary(std::string_view bytes) { output_(bytes); }
  void setPasswordMode(bool on) { passwordMode_ = on; }
  void setInputMode(InputMode mode);
  InputMode inputMode() const { return mode_; }
  // From the pty request's terminal type; on until told otherwise.
  void setColour(bool on) { colour_ = on; }
  bool colour() const { return colour_; }
  void setCharset(Charset charset);
  Charset charset() const { return charset_; }

 private:
  void onKey(const Key& key);
  void endLine();
  void echo(std::string_view bytes);

  Output output_;
  LineDone lineDone_;
  KeyDone keyDone_;
  BinaryDone binaryDone_;
  InputMode mode_ = InputMode::lines;
  KeyDecoder decoder_;
  std::vector<Key> decoded_;
  TypedLine typed_;
  bool passwordMode_ = false;
  bool colour_ = true;
  Charset charset_ = Charset::utf8;
  enum class Escape { none, esc, csi };
  Escape outEscape_ = Escape::none;  // in what the caller is sent
  bool outAfterCr_ = false;
};

}  // namespace bbs
