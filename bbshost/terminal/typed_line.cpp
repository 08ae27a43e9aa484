/*
 * Builds one typed line from decoded keys and collects the echo for it beside the text. A caller
 * asks swallowed() first, passes other keys to key(), and collects the text with take() when key()
 * returns true. The flag for an Enter to drop is kept apart from the line, so it outlasts both
 * take() and clear().
 */
#include "bbshost/terminal/typed_line.h"

#include <utility>

namespace bbs {

bool TypedLine::swallowed(const Key& key) {
  // The flag is cleared by whichever key comes next, so only an Enter directly after the single
  // key is dropped.
  return std::exchange(swallowEnter_, false) && key.code == KeyCode::enter;
}

bool TypedLine::key(const Key& key, bool singleKey, Charset charset,
                    std::string& shown) {
  if (singleKey) {
    if (key.code == KeyCode::enter) {
      line_.clear();
      return true;
    }
    if (key.code != KeyCode::character || (key.ch >= 0x80 && key.ch <= 0x9f))
      return false;
    line_.clear();
    appendUtf8(line_, key.ch);
    shown += encodeCharacter(key.ch, charset);
    swallowEnter_ = true;
    return true;
  }
  switch (key.code) {
    case KeyCode::enter:
      return true;
    case KeyCode::backspace:
      if (!line_.empty()) {
        // Remove one whole UTF-8 character.
        size_t end = line_.size() - 1;
        // Steps back over continuation bytes: with 61 C3 A9, end goes from 2 to 1 and the erase
        // leaves 61.
        while (end > 0 &&
               (static_cast<unsigned char>(line_[end]) & 0xc0) == 0x80) {
          --end;
        }
        line_.erase(end);
        shown += "\b \b";
      }
      return false;
    case KeyCode::tab:
    case KeyCode::character: {
      const char32_t c = key.code == KeyCode::tab ? U' ' : key.ch;
      if (c >= 0x80 && c <= 0x9f) return false;
      std::string encoded;
      appendUtf8(encoded, c);
      // Counted in UTF-8 bytes and refused whole, so the line never ends inside a character: 79
      // bytes plus a two-byte one exceed 80.
      if (line_.size() + encoded.size() > maxLine_) {
        cut_ = true;
        return false;
      }
      line_ += encoded;
      shown += encodeCharacter(c, charset);
      return false;
    }
    default:
      return false;
  }
}

std::string TypedLine::take(bool& wasCut) {
  wasCut = std::exchange(cut_, false);
  std::string line = std::move(line_);
  line_.clear();
  return line;
}

void TypedLine::clear() {
  line_.clear();
  cut_ = false;
}

}  // namespace bbs
