// Text formatting for module-supplied formats, and the ring that keeps the
// texts the host hands back as const char*.
//
// formatV is printf on a format that comes from module code (like a printf
// in code: the module is trusted with its own formats and arguments). It
// never fails; a format the C library rejects yields "".
//
// wrapToWidth and cutAtWord fit a text to a caller's window of `columns`
// characters: characters are counted as UTF-8 code points, and ESC [ ...
// sequences (colour) take no room. wrapToWidth breaks every line that is
// wider than columns - 1 (a row never reaches the last column, where a
// terminal wraps on its own) at its last blank that fits, which is dropped;
// a word wider than a row is cut inside. cutAtWord makes one row of at most
// `columns` characters: a longer text is cut where two blanks part its
// items (a help line's "Esc quit  Ctrl-L redraw"), else at a blank (blanks
// before the cut go too), or inside its first word when that alone is too
// wide.
//
// TextRing is owned by the host and used on its one thread. keep() stores a
// text and returns a pointer to it that stays valid until `slots` further
// keep() calls have been made (at least 8), so results of formatText,
// longToText and dateText survive at least three further calls.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {

std::string formatV(const char* format, va_list args);
std::string formatString(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

std::string wrapToWidth(std::string_view text, size_t columns);
std::string cutAtWord(std::string_view text, size_t columns);

class TextRing {
 public:
  static constexpr size_t kMinSlots = 8;

  // Fewer than kMinSlots slots are raised to kMinSlots.
  explicit TextRing(size_t slots = kMinSlots);

  const char* keep(std::string text);
  size_t slots() const { return texts_.size(); }

 private:
  std::vector<std::string> texts_;
  size_t next_ = 0;
};

}  // namespace bbs
