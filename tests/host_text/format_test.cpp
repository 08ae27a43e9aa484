// Texts fitted to a caller's window: rows broken and cut at word ends.
#include "bbshost/text/format.h"

#include <gtest/gtest.h>

#include <string>

namespace bbs {
namespace {

// The trailing blank belongs to the prompt and has to survive wrapping.
constexpr const char* kMailPrompt =
    "Mail: Enter for the next, a number to read, R number to answer it, F "
    "number to fetch its file, D number to delete, L to list, X to leave: ";

// A wrapped row holds at most columns - 1 characters, leaving the last column free. At 40 columns
// the second row stops at 37, because adding " to" would make exactly 40; at 5 columns a long word
// is cut into pieces of 4. The blank at a break is replaced by the newline. Colour sequences and
// UTF-8 continuation bytes take no column.
TEST(FitToWidth, RowsBreakAtTheLastBlankThatFits) {
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    std::string wrapped;
  };
  const Case cases[] = {
      {"the mail prompt at 80 columns", kMailPrompt, 80,
       "Mail: Enter for the next, a number to read, R number to answer it, F "
       "number to\nfetch its file, D number to delete, L to list, X to "
       "leave: "},
      {"the mail prompt at 40 columns", kMailPrompt, 40,
       "Mail: Enter for the next, a number to\nread, R number to answer it, F "
       "number\nto fetch its file, D number to delete,\nL to list, X to "
       "leave: "},
      {"a short text stays", "X to leave: ", 80, "X to leave: "},
      {"each line on its own", "one two three\nfour five six", 10,
       "one two\nthree\nfour five\nsix"},
      {"a blank that does not fit is the break", "abcd efgh", 5, "abcd\nefgh"},
      {"a word wider than a row is cut", "abcdefghij kl", 5,
       "abcd\nefgh\nij\nkl"},
      {"colour takes no room", "\x1b[1;36mone\x1b[0m two three", 10,
       "\x1b[1;36mone\x1b[0m two\nthree"},
      {"characters, not bytes", "\xc3\xa4\xc3\xa4\xc3\xa4 \xc3\xb6\xc3\xb6", 7,
       "\xc3\xa4\xc3\xa4\xc3\xa4 \xc3\xb6\xc3\xb6"},
      {"empty lines stay", "\nab\n\n", 10, "\nab\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapToWidth(c.text, c.columns), c.wrapped) << c.name;
  }
}

// Unlike wrapping, cutting may use every column: the help text is 83 wide and fits 83 whole. A run
// of two or more blanks separates items, and a cut there is preferred to one at a single blank.
TEST(FitToWidth, ARowIsCutAtAWholeWord) {
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    std::string cut;
  };
  const std::string help =
      "Tab/Enter next  Shift-Tab/Up back  Space/Left/Right choose  Esc quit  "
      "Ctrl-L redraw";
  const std::string title =
      " Text editor   Ctrl-Z save   Esc save/abandon   Ctrl-L redraw";
  const Case cases[] = {
      {"the form's help in 79 columns", help, 79,
       "Tab/Enter next  Shift-Tab/Up back  Space/Left/Right choose  Esc quit"},
      {"the form's help fits 83", help, 83, help},
      {"the editor's title at 50 columns", title, 50,
       " Text editor   Ctrl-Z save   Esc save/abandon"},
      {"cut right before a blank", "abc def", 3, "abc"},
      {"items stay whole", "Line 2 of 2   14981 characters left", 29,
       "Line 2 of 2"},
      {"words without items", "The text is full: 8 characters at most.", 29,
       "The text is full: 8"},
      {"a first word too wide is cut inside", "abcdefgh ij", 4, "abcd"},
      {"blanks before the word", "   abcdefgh", 5, "   ab"},
      {"colour takes no room", "\x1b[7mab cd\x1b[0m", 5, "\x1b[7mab cd\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutAtWord(c.text, c.columns), c.cut) << c.name;
  }
}

}  // namespace
}  // namespace bbs
