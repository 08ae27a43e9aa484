/*
 * Decodes stored text to Unicode characters and encodes characters for a terminal. Reading goes
 * through forEachCharacter, which calls utf8At at each position and takes a single byte as its own
 * character when that returns 0, so no input stops it and every step advances. Encoding ends in
 * appendUtf8 or in unicodeToCp437, which searches the same table that cp437ToUnicode indexes, so
 * the two directions agree. No state is kept between calls: a UTF-8 sequence split over two
 * terminalText calls is read as separate bytes.
 */
#include "bbshost/terminal/charset.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace bbs {
namespace {

// The index is the byte minus 0x80, so the order of the entries is the mapping itself. Entry 97
// makes byte 0xE1 U+00DF; the Greek beta U+03B2 has no entry and is shown as '?'.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA,
    0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6,
    0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC,
    0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC,
    0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B,
    0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568,
    0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518,
    0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

}  // namespace

namespace charset_detail {

// Needs i < text.size(), since the first byte is read before any length check. out is written only
// on success.
size_t utf8At(std::string_view text, size_t i, char32_t& out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead ranges leave out 0xC0 and 0xC1, which could only start overlong forms, and 0xF5 up,
  // which would pass U+10FFFF.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3f);
  }
  // Well-formed bytes can still spell a forbidden value: E0 80 AF gives 0x2F, below min 0x800, and
  // ED A0 80 gives the surrogate 0xD800.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  out = c;
  return n;
}

}  // namespace charset_detail

Charset charsetForTerminal(std::string_view terminalType) {
  std::string upper(terminalType);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Compared whole, unlike the names below: as a substring it would put every type that merely
  // contains "ANSI" on CP437.
  if (upper == "ANSI") return Charset::cp437;
  static constexpr std::array<std::string_view, 6> kDos = {
      "ANSI-BBS", "SYNCTERM", "PCANSI", "CTERM", "NETRUNNER", "MTELNET"};
  bool dos = std::any_of(kDos.begin(), kDos.end(), [&](std::string_view k) {
    return upper.find(k) != std::string::npos;
  });
  return dos ? Charset::cp437 : Charset::utf8;
}

bool colourTerminal(std::string_view terminalType) {
  std::string upper(terminalType);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  static constexpr std::array<std::string_view, 18> kColour = {
      "ANSI",  "VT100",  "VT102", "VT220",     "VT320",    "XTERM",
      "LINUX", "SCREEN", "TMUX",  "RXVT",      "PUTTY",    "KONSOLE",
      "GNOME", "CYGWIN", "KITTY", "ALACRITTY", "SYNCTERM", "CTERM"};
  // A substring match, so that suffixed types such as "xterm-256color" count too.
  return std::any_of(kColour.begin(), kColour.end(), [&](std::string_view k) {
    return upper.find(k) != std::string::npos;
  });
}

char32_t cp437ToUnicode(unsigned char byte) {
  return byte < 0x80 ? char32_t{byte} : char32_t{kCp437High[byte - 0x80]};
}

// The result is an int so that -1 stays apart from all byte values 0 to 255.
int unicodeToCp437(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  for (size_t i = 0; i < kCp437High.size(); ++i) {
    if (kCp437High[i] == c) return static_cast<int>(0x80 + i);
  }
  return -1;
}

// Does not check c: a surrogate would come out as three bytes that utf8At refuses to read back.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string storedText(std::string_view text, size_t maxChars,
                       bool keepBreaks) {
  std::string out;
  size_t count = 0;
  forEachCharacter(text, [&](char32_t c) {
    // forEachCharacter cannot be stopped early, so the characters past the limit are still decoded
    // and then ignored. The limit counts characters, so the result can take up to four bytes for
    // each.
    if (count >= maxChars) return;
    ++count;
    bool kept = keepBreaks && (c == '\r' || c == '\n' || c == '\t');
    appendUtf8(out, isControlCharacter(c) && !kept ? U'?' : c);
  });
  return out;
}

// Going through here and back through utf8Of repairs invalid input rather than restoring it: a
// lone byte 0xE9 returns as C3 A9.
std::u32string charactersOf(std::string_view text) {
  std::u32string out;
  forEachCharacter(text, [&](char32_t c) { out += c; });
  return out;
}

std::string utf8Of(std::u32string_view characters) {
  std::string out;
  for (char32_t c : characters) appendUtf8(out, c);
  return out;
}

std::string cursorTo(int row, int col) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

std::string encodeCharacter(char32_t c, Charset charset) {
  std::string out;
  if (charset == Charset::utf8) {
    appendUtf8(out, c);
  } else {
    int b = unicodeToCp437(c);
    out += b < 0 ? '?' : static_cast<char>(b);
  }
  return out;
}

std::string terminalText(std::string_view text, Charset charset) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&](char32_t c) {
    // Tested before the set is chosen; otherwise a CP437 terminal would get a '?' for each C1
    // character instead of nothing.
    if (c >= 0x80 && c <= 0x9f) return;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (charset == Charset::utf8) {
      appendUtf8(out, c);
    } else {
      int b = unicodeToCp437(c);
      out += b < 0 ? '?' : static_cast<char>(b);
    }
  });
  return out;
}

}  // namespace bbs
