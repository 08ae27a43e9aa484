// Keys: what a caller's keystrokes mean, decoded from the bytes a terminal
// sends (after the telnet layer took its own bytes out).
//
// KeyDecoder is fed one byte at a time and hands out whole keys:
// - characters, read as UTF-8 from a UTF-8 terminal and as CP437 from a
//   CP437 one (an invalid UTF-8 byte reads as Latin-1);
// - CR, CR LF, CR NUL and a bare LF as one Enter; TAB as Tab; BS and DEL as
//   Backspace (what the backspace key sends on most terminals); other C0
//   bytes as Control with their letter (Ctrl-A is 'A');
// - the escape sequences of VT100/xterm (ESC [ and ESC O, with or without
//   modifier parameters), of the Linux console and of ANSI-BBS terminals
//   (ESC [ H Home, ESC [ K End, ESC [ @ Insert, ESC [ V / ESC [ U page up
//   and down): arrows, Home, End, Insert, Delete, Page Up/Down, F1 to F12,
//   Shift-Tab (ESC [ Z). Sequences it does not know are swallowed whole.
// - ESC itself: ESC ESC, or ESC followed by a byte that starts no
//   sequence, or an ESC still pending when flush() is called. Terminals
//   send a key's sequence in one piece, so the telnet layer calls flush()
//   once the bytes of one network read are used up.
// An escape sequence is bounded (kMaxSequence bytes); a longer one is
// dropped. canonicalKey() maps the Ctrl-key equivalents programs accept
// for keys a client may lack (Ctrl-E/X/S/D arrows, Ctrl-A Home, Ctrl-F End,
// Ctrl-V Insert, Ctrl-G Delete, Ctrl-N / Ctrl-P next and previous field,
// Ctrl-H Backspace).
//
// Single-threaded, no I/O; any byte sequence is safe to feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bbshost/terminal/charset.h"

namespace bbs {

enum class KeyCode : uint8_t {
  character,
  enter,
  tab,
  backTab,
  backspace,
  escape,
  control,  // letter in Key::ch ('A' for Ctrl-A)
  up,
  down,
  left,
  right,
  home,
  end,
  insert,
  del,
  pageUp,
  pageDown,
  function,  // number in Key::ch (1 for F1)
};

struct Key {
  KeyCode code = KeyCode::character;
  char32_t ch = 0;
  bool operator==(const Key&) const = default;

  static Key character(char32_t c) { return {KeyCode::character, c}; }
  static Key control(char letter) {
    return {KeyCode::control, static_cast<char32_t>(letter)};
  }
  static Key of(KeyCode code) { return {code, 0}; }
};

// How a terminal's input is taken (TelnetSession): edited lines, one key
// as a line, every key, or raw bytes for a transfer.
enum class InputMode : uint8_t { lines, singleKey, keys, binary };

// The navigation key a Ctrl-key stands for; other keys unchanged.
Key canonicalKey(const Key& key);

// A readable name ("Up", "F5", "Ctrl-L", "'a'"), for tests and logs.
std::string keyName(const Key& key);

class KeyDecoder final {
 public:
  static constexpr size_t kMaxSequence = 16;

  explicit KeyDecoder(Charset charset = Charset::utf8) : charset_(charset) {}
  void setCharset(Charset charset) { charset_ = charset; }
  Charset charset() const { return charset_; }

  // Appends the keys completed by this byte.
  void feed(unsigned char byte, std::vector<Key>& keys);
  // The read's bytes are used up: a pending lone ESC becomes Escape. (A
  // UTF-8 character split across reads is kept until its last byte.)
  void flush(std::vector<Key>& keys);

 private:
  void plain(unsigned char byte, std::vector<Key>& keys);
  void sequenceDone(std::vector<Key>& keys);
  void utf8Byte(unsigned char byte, std::vector<Key>& keys);

  Charset charset_;
  enum class State : uint8_t { ground, esc, csi, ss3 } state_ = State::ground;
  std::string sequence_;  // parameter and intermediate bytes of a sequence
  bool sequenceTooLong_ = false;
  bool afterCr_ = false;
  std::string utf8_;  // a UTF-8 character not yet complete
  size_t utf8Need_ = 0;
};

}  // namespace bbs
