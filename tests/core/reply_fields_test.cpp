/*
 * Checks the small text functions beneath the replies: picking and counting TAB fields, reading
 * and writing numbers, trimming blanks, changing line ends and wrapping text. They give plain
 * values instead of errors, so an empty field and a missing one look alike, and text without a
 * number reads as 0. Most work on a copy or a view, but takeLine eats its way through the caller's
 * string. The width cases also fix where a blank is dropped and where it is kept.
 */
#include "client/core/reply_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::fieldCount;
using core::fieldOf;
using core::takeLine;
using core::wrapText;

TEST(FieldOf, CountsFieldsFromZeroAndGivesEmptyPastTheEnd) {
  const std::string ab = "a\tb\t";
  EXPECT_EQ(fieldOf(ab, 0), "a");
  EXPECT_EQ(fieldOf(ab, 1), "b");
  // Field 2 is the empty rest behind the closing TAB and field 3 does not exist, yet both read as
  // empty. Use fieldCount where the difference matters.
  EXPECT_EQ(fieldOf(ab, 2), "");
  EXPECT_EQ(fieldOf(ab, 3), "");
  EXPECT_EQ(fieldOf("whole", 0), "whole");
  EXPECT_EQ(fieldOf("whole", 1), "");
  EXPECT_EQ(fieldOf("whole", 40000), "");
  EXPECT_EQ(fieldOf("", 0), "");
  EXPECT_EQ(fieldOf("\t\tc", 1), "");
  EXPECT_EQ(fieldOf("\t\tc", 2), "c");
}

TEST(FieldCount, TabsPlusOne) {
  EXPECT_EQ(fieldCount(""), 1u);
  // The closing TAB counts too: two fields that each end in a TAB give 3, and an empty text is
  // still one field.
  EXPECT_EQ(fieldCount("a\tb\t"), 3u);
  std::string two;
  for (int i = 0; i < 14; ++i) two += "f\t";
  EXPECT_EQ(fieldCount(two), 15u);
}

TEST(LeadingNumber, BlanksSignDigitsThenStop) {
  // The sign must stand directly before the digits, so "- 3" is 0. Reading stops without complaint
  // at the first other character, as in "12abc".
  const std::pair<const char*, long> cases[] = {
      {" 18", 18}, {"18", 18},   {"-5", -5},      {"  +7x", 7},
      {"", 0},     {"abc", 0},   {"12abc", 12},   {"- 3", 0},
      {"   ", 0},  {"0042", 42}, {" 30 days", 30}};
  for (const auto& [text, value] : cases)
    EXPECT_EQ(core::leadingNumber(text), value) << '"' << text << '"';
  // A run of digits far beyond any field stops growing instead of
  // overflowing.
  EXPECT_GT(core::leadingNumber(std::string(400, '9')), 0);
}

// The blank stands where a minus sign would, and leadingNumber skips it when the field is read
// back.
TEST(NumberField, LeadingBlankUnlessNegative) {
  EXPECT_EQ(core::numberField(18), " 18");
  EXPECT_EQ(core::numberField(0), " 0");
  EXPECT_EQ(core::numberField(-1), "-1");
}

TEST(TrimBlanks, OnlyBlanksAtTheEnds) {
  EXPECT_EQ(core::trimBlanks("  YES "), "YES");
  EXPECT_EQ(core::trimBlanks("   "), "");
  EXPECT_EQ(core::trimBlanks(" a b "), "a b");
  // A TAB ends a field and is not a blank, so it stays even at the edge.
  EXPECT_EQ(core::trimBlanks("\tx"), "\tx");
}

TEST(LineEnds, CrToCrLfAndBack) {
  EXPECT_EQ(core::crToCrLf("one\rtwo\r"), "one\r\ntwo\r\n");
  // Both CR LF and a lone LF become one CR, so a text with mixed line ends comes out uniform.
  EXPECT_EQ(core::toCrLines("one\r\ntwo\nthree"), "one\rtwo\rthree");
  const std::string stored = "first line\rsecond line";
  EXPECT_EQ(core::toCrLines(core::crToCrLf(stored)), stored);
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(WrapText, TheLineFittingCases) {
  // 100 characters whose last blank within the first 79 is at position 70.
  const std::string hundred = repeat('a', 69) + ' ' + repeat('b', 30);
  // Guards the sample itself: 69 letters, the blank at position 70 and 30 more letters.
  ASSERT_EQ(hundred.size(), 100u);
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"last blank at 70", hundred, repeat('a', 69) + '\r' + repeat('b', 30)},
      {"85 without a blank", repeat('x', 85),
       repeat('x', 79) + '\r' + repeat('x', 6)},
      {"exactly 79 then a line end", repeat('y', 79) + "\r\n" + "next",
       repeat('y', 79) + '\r' + "next"},
      {"80 then a line end", repeat('y', 80) + "\r\n", repeat('y', 79) + "\ry"},
      {"final line end dropped", "one\r\ntwo\r\n", "one\rtwo"},
      {"empty line kept", "one\r\n\r\ntwo", "one\r\rtwo"},
      {"two stored lines unchanged", "first\r\nsecond", "first\rsecond"},
      {"empty text", "", ""},
      {"a blank at 80 is not within the line", repeat('z', 79) + ' ' + "tail",
       repeat('z', 79) + '\r' + " tail"},
      {"a blank at 79 ends the line there", repeat('z', 78) + ' ' + "tail",
       repeat('z', 78) + '\r' + "tail"},
  };
  // A line is cut at its last blank within 79 characters, and that blank is dropped. Without one
  // it is cut after 79, so 85 letters become 79 and 6. A blank at position 80 is too late and
  // starts the next line.
  for (const Case& c : cases) EXPECT_EQ(wrapText(c.in, 79), c.out) << c.name;
}

TEST(TakeLine, RemovesTheLineFromTheCallersText) {
  std::string text = "short\r\nrest of it";
  EXPECT_EQ(takeLine(text, 79), "short");
  EXPECT_EQ(text, "rest of it");
  EXPECT_EQ(takeLine(text, 4), "rest");
  // No blank within the first four: cut after them, the blank stays.
  EXPECT_EQ(text, " of it");
  // Here the blank comes first, so the line before it is empty. The blank is still removed, which
  // is how the text gets shorter with each call.
  EXPECT_EQ(takeLine(text, 3), "");
  EXPECT_EQ(text, "of it");
  EXPECT_EQ(takeLine(text, 79), "of it");
  EXPECT_EQ(text, "");
  // A width of 0 cannot loop forever: it is taken as 1.
  std::string two = "ab";
  EXPECT_EQ(wrapText(two, 0), "a\rb");
}

}  // namespace
