/*
 * Checks the helpers for C strings and the formatting helpers that give back std::string. Several
 * tests walk a table of cases and stream the case into the failure text, so that a failing row
 * names itself. Null pointers stand beside ordinary text and fix what the helpers answer for them.
 * The last test keeps many texts in one TextRing and reads earlier ones again through the pointers
 * it was given.
 */
#include "bbshost/text/texts.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "bbshost/text/format.h"

namespace bbs {
namespace {

TEST(Texts, SameTextIgnoresAsciiCaseOnly) {
  // Null equals the empty text but not "a". The bytes 0xe9 and 0xc9, like '@' and '`', differ by
  // 0x20 just as letter pairs do, yet must stay different.
  struct {
    const char *a, *b;
    int expected;
  } cases[] = {{"TORVSH", "torvsh", 1}, {"", "", 1},       {"abc", "abd", 0},
               {"abc", "abcd", 0},      {nullptr, "", 1},  {"a", nullptr, 0},
               {"\xe9", "\xc9", 0},     {"N/A", "n/a", 1}, {"@", "`", 0}};
  for (auto c : cases) {
    EXPECT_EQ(sameText(c.a, c.b), c.expected)
        << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
}

TEST(Texts, UpperCaseInPlace) {
  char text[] = "torvsh\\data\\100.att \xe9z";
  EXPECT_EQ(upperCase(text), text);
  EXPECT_STREQ(text, "TORVSH\\DATA\\100.ATT \xe9Z");
  EXPECT_EQ(upperCase(nullptr), nullptr);
}

TEST(Texts, CopyBoundedNeverWritesPastCapacity) {
  // The capacity counts the ending NUL: "hello" fits in 6, is cut to "hell" in 5, and leaves just
  // the NUL in 1.
  struct {
    const char* src;
    size_t capacity;
    const char* expected;
  } cases[] = {
      {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
      {"hello", 1, ""},       {"", 4, ""},           {nullptr, 4, ""}};
  for (auto c : cases) {
    char buffer[12];
    // No source text contains '#', so a write beyond the capacity shows up in the loop below.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(copyBounded(buffer, c.src, c.capacity), buffer);
    EXPECT_STREQ(buffer, c.expected) << c.capacity;
    for (size_t i = c.capacity; i < sizeof buffer; ++i) {
      EXPECT_EQ(buffer[i], '#')
          << "byte " << i << " of capacity " << c.capacity;
    }
  }
  char untouched[2] = {'x', 'y'};
  // Capacity 0 has no room even for the NUL.
  copyBounded(untouched, "abc", 0);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(Texts, FileNamePartAfterLastSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"TORVSH\\DATA\\100.ATT", "100.ATT"},
      {"C:REPORT.TXT", "REPORT.TXT"},
      {"/home/op/file.zip", "file.zip"},
      {"plain.txt", "plain.txt"},
      {"dir\\", ""},
      {"a/b\\c:d", "d"}};
  for (auto [path, expected] : cases)
    EXPECT_STREQ(fileNamePart(path), expected);
  const char* path = "x\\y";
  // The result points into the argument: path + 2 is its 'y'.
  EXPECT_EQ(fileNamePart(path), path + 2);
  EXPECT_EQ(fileNamePart(nullptr), nullptr);
}

TEST(Texts, LongToTextIsPlainDecimal) {
  EXPECT_EQ(longToText(0), "0");
  EXPECT_EQ(longToText(105), "105");
  EXPECT_EQ(longToText(-1), "-1");
  // The smallest value has no positive counterpart in 32 bits.
  EXPECT_EQ(longToText(INT32_MIN), "-2147483648");
  EXPECT_EQ(longToText(INT32_MAX), "2147483647");
}

TEST(Format, FormatVMatchesPrintfForLongOutput) {
  std::string big(5000, 'q');
  EXPECT_EQ(formatString("%s-%ld-%c", big.c_str(), 100L, 'x'), big + "-100-x");
  EXPECT_EQ(formatString("%s", ""), "");
  std::string answers = formatString("A=%s%cB=%s%c", "1", 0, "2", 0);
  // The length 8 is given because the constructor would otherwise stop at the first NUL.
  EXPECT_EQ(answers, std::string("A=1\0B=2\0", 8));
  // Around the length that still fits the first pass's buffer.
  for (size_t n : {254u, 255u, 256u, 257u}) {
    const std::string text(n, 'b');
    EXPECT_EQ(formatString("%s", text.c_str()), text) << n;
  }
}

TEST(Format, TextRingKeepsEachTextAcrossThreeFurtherCalls) {
  TextRing ring;
  EXPECT_GE(ring.slots(), 8u);
  EXPECT_EQ(TextRing(2).slots(), 8u);
  // Heap-sized texts so that a reused slot would show in the pointers'
  // contents, under the sanitizers as a use after free.
  auto text = [](int i) {
    return std::string(40, char('a' + i % 26)) + std::to_string(i);
  };
  const char* kept[40];
  for (int i = 0; i < 40; ++i) {
    kept[i] = ring.keep(text(i));
    // The bound back <= i keeps the index from going below 0; at i = 5 texts 4, 3 and 2 are read
    // again.
    for (int back = 1; back <= 3 && back <= i; ++back) {
      EXPECT_EQ(std::string(kept[i - back]), text(i - back))
          << "text " << i - back << " after " << back << " further calls";
    }
  }
  // One answer string takes three texts at once: all distinct pointers.
  const char* a = ring.keep("1");
  const char* b = ring.keep("2");
  const char* c = ring.keep("3");
  EXPECT_EQ(std::set<const char*>({a, b, c}).size(), 3u);
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(b, "2");
  EXPECT_STREQ(c, "3");
}

}  // namespace
}  // namespace bbs
