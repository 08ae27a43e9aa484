// Character sets of callers' terminals, and the one reading of stored texts.
//
// Texts are stored as they were written. The host reads every text as
// UTF-8, and a byte that is not part of valid UTF-8 as the Latin-1
// character of that value, so raw bytes 0x80 to 0x9F read as the C1
// control characters they are in Latin-1. What leaves for a terminal is
// encoded in the terminal's own set: CP437 for the ANSI-BBS terminals of
// DOS tradition (SyncTERM and its kin), UTF-8 for everything else.
// Characters a set lacks become '?'.
//
// Two filters: storedText() is for texts that come from stored data (mail
// topics and bodies, user-ids, a module's prompt arguments) and turns every
// C0 and C1 control character and DEL into '?', so that such a text can
// never move the cursor or start an escape sequence; terminalText() is for
// the host's own output, whose ESC sequences (colour) pass, and drops only
// the C1 set, which no terminal of ours is meant to get raw.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bbs {

enum class Charset { utf8, cp437 };

// CP437 for "ANSI-BBS", "ANSI", "SYNCTERM", "PCANSI", "CTERM" and the like;
// UTF-8 otherwise (an empty type included).
Charset charsetForTerminal(std::string_view terminalType);
// Whether a terminal type names a terminal that shows ANSI colour ("xterm",
// "ansi", "vt100", "screen", "SyncTERM" and the like; case is ignored).
bool colourTerminal(std::string_view terminalType);

// The Unicode character of a CP437 byte (0x20 to 0x7E are ASCII).
char32_t cp437ToUnicode(unsigned char byte);
// The CP437 byte of a character, or -1 when CP437 has none.
int unicodeToCp437(char32_t c);

void appendUtf8(std::string& out, char32_t c);

// Calls fn(char32_t) for each character of text read as described above.
template <typename Fn>
void forEachCharacter(std::string_view text, Fn&& fn);

// A stored text made safe to show: controls become '?', at most maxChars
// characters, as UTF-8. With keepBreaks, CR, LF and TAB stay (a body, a
// module's prompt argument that spans lines).
std::string storedText(std::string_view text, size_t maxChars,
                       bool keepBreaks = false);

// Output for a terminal: C1 controls dropped, the rest in its set.
std::string terminalText(std::string_view text, Charset charset);

// A C0 or C1 control character, or DEL.
constexpr bool isControlCharacter(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

// A text as characters (read as above), and characters as UTF-8.
std::u32string charactersOf(std::string_view text);
std::string utf8Of(std::u32string_view characters);

// Cursor addressing: row and column from 1.
std::string cursorTo(int row, int col);

// One character in the terminal's set ('?' when it has none).
std::string encodeCharacter(char32_t c, Charset charset);

// --- implementation of the template ---

namespace charset_detail {
// Length of the valid UTF-8 sequence at text[i] and its character, or 0.
size_t utf8At(std::string_view text, size_t i, char32_t& out);
}  // namespace charset_detail

template <typename Fn>
void forEachCharacter(std::string_view text, Fn&& fn) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = charset_detail::utf8At(text, i, c);
    if (n == 0) {
      c = static_cast<unsigned char>(text[i]);
      n = 1;
    }
    fn(c);
    i += n;
  }
}

}  // namespace bbs
