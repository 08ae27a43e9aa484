// Stored texts read as UTF-8 (else Latin-1), shown safely in either set.
#include "bbshost/terminal/charset.h"

#include <gtest/gtest.h>

namespace bbs {
namespace {

// Checks how stored bytes become text for a caller, and how a terminal's name picks its character
// set and colour. An ESC in a stored text turns into a question mark, while terminalText lets the
// host's own colour sequences through. The tests share no state.
TEST(Charset, StoredTextsLoseEveryControlCharacter) {
  struct Case {
    const char* what;
    std::string stored;
    std::string shown;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: \x9b followed
  // by 2J would swallow the 2. The surrogate's bytes ED A0 80 are read singly as Latin-1, where 80
  // is a control and becomes the question mark.
  const Case cases[] = {
      {"plain", "Hello", "Hello"},
      {"raw CSI byte",
       "A\x9b"
       "2J",
       "A?2J"},
      {"UTF-8 CSI",
       "A\xc2\x9b"
       "2J",
       "A?2J"},
      {"ESC, BEL, CR, DEL", "a\x1b[1mb\x07\r\x7f", "a?[1mb???"},
      {"UTF-8 kept", "Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f"},
      {"Latin-1 bytes become UTF-8", "caf\xe9", "caf\xc3\xa9"},
      {"an overlong form is no character", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"a surrogate is no character", "\xed\xa0\x80", "\xc3\xad\xc2\xa0?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storedText(c.stored, 100), c.shown) << c.what;
  }
  // The bound counts characters, not bytes.
  EXPECT_EQ(storedText("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

TEST(Charset, TerminalTypes) {
  for (const char* dos : {"ANSI-BBS", "ansi", "SyncTERM", "PCANSI", "CTERM"}) {
    EXPECT_EQ(charsetForTerminal(dos), Charset::cp437) << dos;
  }
  // ANSI-256 belongs here although plain ansi means CP437, so matching on the prefix would be
  // wrong.
  for (const char* other : {"", "xterm", "ANSI-256", "vt100", "linux"}) {
    EXPECT_EQ(charsetForTerminal(other), Charset::utf8) << other;
  }
}

TEST(Charset, ColourTerminals) {
  for (const char* yes : {"xterm", "XTERM-256COLOR", "ansi", "vt100", "linux",
                          "screen.xterm", "tmux-256color", "putty"}) {
    EXPECT_TRUE(colourTerminal(yes)) << yes;
  }
  for (const char* no : {"", "dumb", "unknown", "network", "vt52"}) {
    EXPECT_FALSE(colourTerminal(no)) << no;
  }
}

TEST(Charset, Cp437RoundTripsAndLacks) {
  for (int b = 0x20; b < 0x100; ++b) {
    if (b == 0x7f) continue;
    char32_t c = cp437ToUnicode(static_cast<unsigned char>(b));
    EXPECT_EQ(unicodeToCp437(c), b) << b;
  }
  // CP437 has no euro sign: the lookup gives -1, and the three UTF-8 bytes become one question
  // mark.
  EXPECT_EQ(unicodeToCp437(U'\u20ac'), -1);
  EXPECT_EQ(terminalText("\xe2\x82\xac 5", Charset::cp437), "? 5");
  // The host's own colour passes to either set.
  EXPECT_EQ(terminalText("\x1b[1;33mM\x1b[0m", Charset::cp437),
            "\x1b[1;33mM\x1b[0m");
}

}  // namespace
}  // namespace bbs
