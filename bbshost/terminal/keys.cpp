/*
 * Turns a terminal's bytes into Key values, and names or remaps such keys. feed() acts on state_:
 * in ground, bytes go to plain(); after ESC, a '[' or 'O' opens a sequence whose bytes gather in
 * sequence_ until a final byte passes them to sequenceDone(). Keys are appended to the caller's
 * vector, and one byte may add none or several. State lasts between calls, so a sequence, a CR LF
 * pair or a UTF-8 character may span reads; flush() settles only a waiting lone ESC.
 */
#include "bbshost/terminal/keys.h"

#include <charconv>
#include <utility>

namespace bbs {

// KeyDecoder does not apply this mapping: Ctrl-E arrives as control 'E' until the receiver calls
// here. Letters must be upper case, as plain() makes them.
Key canonicalKey(const Key& key) {
  if (key.code != KeyCode::control) return key;
  switch (key.ch) {
    case 'E':
      return Key::of(KeyCode::up);
    case 'X':
      return Key::of(KeyCode::down);
    case 'S':
      return Key::of(KeyCode::left);
    case 'D':
      return Key::of(KeyCode::right);
    case 'A':
      return Key::of(KeyCode::home);
    case 'F':
      return Key::of(KeyCode::end);
    case 'V':
      return Key::of(KeyCode::insert);
    case 'G':
      return Key::of(KeyCode::del);
    case 'N':
      return Key::of(KeyCode::tab);
    case 'P':
      return Key::of(KeyCode::backTab);
    // The decoder already reads byte 0x08 as Backspace, so this case serves only keys built by
    // other means.
    case 'H':
      return Key::of(KeyCode::backspace);
    default:
      return key;
  }
}

std::string keyName(const Key& key) {
  switch (key.code) {
    case KeyCode::character: {
      std::string out = "'";
      appendUtf8(out, key.ch);
      return out + "'";
    }
    case KeyCode::enter:
      return "Enter";
    case KeyCode::tab:
      return "Tab";
    case KeyCode::backTab:
      return "Shift-Tab";
    case KeyCode::backspace:
      return "Backspace";
    case KeyCode::escape:
      return "Esc";
    case KeyCode::control:
      return std::string("Ctrl-") + static_cast<char>(key.ch);
    case KeyCode::up:
      return "Up";
    case KeyCode::down:
      return "Down";
    case KeyCode::left:
      return "Left";
    case KeyCode::right:
      return "Right";
    case KeyCode::home:
      return "Home";
    case KeyCode::end:
      return "End";
    case KeyCode::insert:
      return "Insert";
    case KeyCode::del:
      return "Delete";
    case KeyCode::pageUp:
      return "PageUp";
    case KeyCode::pageDown:
      return "PageDown";
    case KeyCode::function:
      return "F" + std::to_string(static_cast<unsigned>(key.ch));
  }
  // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
  // when a new KeyCode has no name.
  return "?";
}

namespace {

constexpr unsigned char kEsc = 0x1b;

// The key of "ESC [ n ~".
bool tildeKey(int n, Key& key) {
  switch (n) {
    case 1:
    case 7:
      key = Key::of(KeyCode::home);
      return true;
    case 2:
      key = Key::of(KeyCode::insert);
      return true;
    case 3:
      key = Key::of(KeyCode::del);
      return true;
    case 4:
    case 8:
      key = Key::of(KeyCode::end);
      return true;
    case 5:
      key = Key::of(KeyCode::pageUp);
      return true;
    case 6:
      key = Key::of(KeyCode::pageDown);
      return true;
    default:
      break;
  }
  // F1..F12: 11-15, 17-21, 23, 24.
  static constexpr int kFunction[] = {11, 12, 13, 14, 15, 17,
                                      18, 19, 20, 21, 23, 24};
  // The position gives the number, because the codes have gaps at 16 and 22: 17 is at index 5 and
  // so is F6.
  for (int i = 0; i < 12; ++i) {
    if (kFunction[i] == n) {
      key = {KeyCode::function, static_cast<char32_t>(i + 1)};
      return true;
    }
  }
  return false;
}

// The key of a final byte after ESC [ or ESC O.
bool finalKey(char final, Key& key) {
  switch (final) {
    case 'A':
      key = Key::of(KeyCode::up);
      return true;
    case 'B':
      key = Key::of(KeyCode::down);
      return true;
    case 'C':
      key = Key::of(KeyCode::right);
      return true;
    case 'D':
      key = Key::of(KeyCode::left);
      return true;
    case 'H':
      key = Key::of(KeyCode::home);
      return true;
    case 'F':
    case 'K':
      key = Key::of(KeyCode::end);
      return true;
    case '@':
      key = Key::of(KeyCode::insert);
      return true;
    case 'V':
      key = Key::of(KeyCode::pageUp);
      return true;
    case 'U':
      key = Key::of(KeyCode::pageDown);
      return true;
    case 'Z':
      key = Key::of(KeyCode::backTab);
      return true;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // Counts from 'P': 'R' is two further on and gives F3.
      key = {KeyCode::function, static_cast<char32_t>(final - 'P' + 1)};
      return true;
    default:
      return false;
  }
}

}  // namespace

void KeyDecoder::feed(unsigned char byte, std::vector<Key>& keys) {
  switch (state_) {
    case State::ground:
      plain(byte, keys);
      return;
    case State::esc:
      if (byte == '[') {
        state_ = State::csi;
        sequence_.clear();
        sequenceTooLong_ = false;
      } else if (byte == 'O') {
        state_ = State::ss3;
        sequence_.clear();
        sequenceTooLong_ = false;
      } else if (byte == kEsc) {
        // The first ESC is reported and the second stays pending, so ESC ESC [ A gives Escape and
        // then Up.
        keys.push_back(Key::of(KeyCode::escape));
      } else {
        // Back to ground before the byte is read as ordinary input: ESC x gives Escape and then
        // 'x'.
        state_ = State::ground;
        keys.push_back(Key::of(KeyCode::escape));
        plain(byte, keys);
      }
      return;
    case State::csi:
    case State::ss3:
      if (byte == kEsc || byte == 0x18 || byte == 0x1a) {
        // A sequence cut short by another ESC, CAN or SUB.
        state_ = State::ground;
        // An ESC both ends the old sequence and starts a new one; CAN and SUB only cancel, and
        // give no key.
        if (byte == kEsc) state_ = State::esc;
        return;
      }
      // 0x40 to 0x7E ends a sequence, except a '[' directly after ESC [. That one is kept as a
      // parameter, since the Linux console sends F1 as ESC [ [ A; taken as final, it would leave
      // the 'A' to be read as a typed letter.
      if (byte >= 0x40 && byte <= 0x7e &&
          !(state_ == State::csi && byte == '[' && sequence_.empty())) {
        sequence_ += static_cast<char>(byte);
        sequenceDone(keys);
        return;
      }
      if (byte < 0x20 || byte > 0x7e) {
        // Not part of any sequence: the sequence is dropped, the byte read.
        state_ = State::ground;
        plain(byte, keys);
        return;
      }
      // Past the bound bytes are no longer stored, but the state stays, so the rest up to the
      // final byte is swallowed instead of showing up as typed characters.
      if (sequence_.size() >= kMaxSequence) {
        sequenceTooLong_ = true;
      } else {
        sequence_ += static_cast<char>(byte);
      }
      return;
  }
}

// Runs only just after feed() has appended the final byte, so sequence_ is never empty and back()
// is valid.
void KeyDecoder::sequenceDone(std::vector<Key>& keys) {
  bool ss3 = state_ == State::ss3;
  // Set before any return, so that a dropped or unknown sequence also ends in ground; ss3 must be
  // read first.
  state_ = State::ground;
  if (sequenceTooLong_) return;
  char final = sequence_.back();
  std::string_view params(sequence_.data(), sequence_.size() - 1);
  Key key;
  if (!ss3 && params.size() == 1 && params[0] == '[') {
    // Linux console F1..F5: ESC [ [ A .. E.
    if (final >= 'A' && final <= 'E') {
      keys.push_back(
          {KeyCode::function, static_cast<char32_t>(final - 'A' + 1)});
    }
    return;
  }
  if (!ss3 && final == '~') {
    // Only the first parameter selects the key and modifiers are dropped: "5;2~" is Page Up, like
    // "5~".
    std::string_view first = params.substr(0, params.find(';'));
    int n = 0;
    auto [end, error] =
        std::from_chars(first.data(), first.data() + first.size(), n);
    // The parameter must be a number to its last character. An empty one, as in ESC [ ~, makes
    // from_chars fail and gives no key.
    if (error == std::errc() && end == first.data() + first.size() &&
        tildeKey(n, key)) {
      keys.push_back(key);
    }
    return;
  }
  if (finalKey(final, key)) {
    // "ESC [ K" is End only as a key on its own; "ESC [ 2 K" and the like
    // are not keys.
    if (final == 'K' && !params.empty()) return;
    keys.push_back(key);
  }
}

void KeyDecoder::plain(unsigned char byte, std::vector<Key>& keys) {
  // An unfinished character comes first. If this byte does not continue it, the bytes held are
  // given out one by one and this byte is then read normally: E2 41 gives U+00E2 and 'A'.
  if (!utf8_.empty()) {
    if ((byte & 0xc0) == 0x80) {
      utf8Byte(byte, keys);
      return;
    }
    std::string pending = std::exchange(utf8_, std::string());
    utf8Need_ = 0;
    for (char c : pending) {
      keys.push_back(Key::character(static_cast<unsigned char>(c)));
    }
  }
  // Enter was already given at the CR, without waiting for what follows, so the LF or NUL of the
  // pair is dropped here even when it comes in a later read.
  if (afterCr_) {
    afterCr_ = false;
    if (byte == '\n' || byte == '\0') return;
  }
  switch (byte) {
    case '\r':
      afterCr_ = true;
      keys.push_back(Key::of(KeyCode::enter));
      return;
    case '\n':
      keys.push_back(Key::of(KeyCode::enter));
      return;
    case '\t':
      keys.push_back(Key::of(KeyCode::tab));
      return;
    case 0x08:
    case 0x7f:
      keys.push_back(Key::of(KeyCode::backspace));
      return;
    case kEsc:
      state_ = State::esc;
      return;
    case 0:
      return;
    default:
      break;
  }
  if (byte < 0x20) {
    // 0x0C becomes 'L'. The bytes 0x1C to 0x1F continue past 'Z' to the characters '\', ']', '^'
    // and '_'.
    keys.push_back(Key::control(static_cast<char>('A' + byte - 1)));
    return;
  }
  if (byte < 0x80) {
    keys.push_back(Key::character(byte));
    return;
  }
  if (charset_ == Charset::cp437) {
    keys.push_back(Key::character(cp437ToUnicode(byte)));
    return;
  }
  // The same lead ranges as in utf8At; keep the two in step, or bytes would be held back here that
  // can never decode there.
  size_t need = byte >= 0xc2 && byte <= 0xdf   ? 2
                : byte >= 0xe0 && byte <= 0xef ? 3
                : byte >= 0xf0 && byte <= 0xf4 ? 4
                                               : 0;
  if (need == 0) {
    keys.push_back(Key::character(byte));
    return;
  }
  utf8_.assign(1, static_cast<char>(byte));
  utf8Need_ = need;
}

void KeyDecoder::utf8Byte(unsigned char byte, std::vector<Key>& keys) {
  utf8_ += static_cast<char>(byte);
  if (utf8_.size() < utf8Need_) return;
  std::string done = std::exchange(utf8_, std::string());
  utf8Need_ = 0;
  char32_t c = 0;
  // The count and continuation bits alone do not make a character valid: ED A0 80 gets this far,
  // is refused as a surrogate, and comes out as three characters, U+00ED, U+00A0 and U+0080.
  if (charset_detail::utf8At(done, 0, c) == done.size()) {
    keys.push_back(Key::character(c));
    return;
  }
  for (char b : done)
    keys.push_back(Key::character(static_cast<unsigned char>(b)));
}

void KeyDecoder::flush(std::vector<Key>& keys) {
  // A sequence already past its '[' or 'O' is left waiting, so ESC [ at the end of one read and A
  // in the next still give Up.
  if (state_ == State::esc) {
    state_ = State::ground;
    keys.push_back(Key::of(KeyCode::escape));
  }
}

}  // namespace bbs
