/*
 * Checks MessageFile, which reads numbered entries of the form "number NAME {text} kind", and the
 * formatting of prompts taken from it. Parsing validates every entry up front, including the
 * conversions in prompts, and names file and line on failure. The option readers then look an
 * entry up by number, check its kind and convert its text. Formatting takes an entry and fills in
 * its %s conversions from a va_list or a list of strings, and it checks the entry again for
 * itself.
 */
#include "bbshost/text/message_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bbs {
namespace {

using ::testing::HasSubstr;

// The raw string passes the backslashes on unchanged, so it is the parser that decodes \e, \r, \{
// and \x41. A letter after the closing brace sets the kind: T text, C choice, N number, B yes/no;
// without one the entry is a prompt. Several tests expect line numbers from this text, so
// inserting a line shifts them.
constexpr const char* kSample = R"(# TORVSH options and prompts
4 DEFFROM {Sysop} T
5 DEFCLASS {} T
7 DEFSEX {female} C MALE FEMALE N/A
8 MINAGE { 150 } N 0 200
12 RECEIPT {yes} B
14 MENU {\e[1;33mMass mail\e[0m\r
Choose: }
19 ROW {%-5s %3s %.2s|%%|%5.1s}
20 BRACES {a \{b\} c\\d\t\x41}
)";

MessageFile sample() {
  auto file = MessageFile::parse(kSample, "TORVSH.MCV");
  // A failure here is reported without ending the test, since ASSERT cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(file.isOk()) << file.status().message();
  return std::move(file.value());
}

TEST(MessageFileParse, ReadsEntriesKindsAndEscapes) {
  MessageFile file = sample();
  ASSERT_EQ(file.entries().size(), 8u);

  const MessageEntry* from = file.find(4);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->name, "DEFFROM");
  EXPECT_EQ(from->kind, MessageKind::kText);
  EXPECT_EQ(from->line, 2);

  const MessageEntry* sex = file.find(7);
  ASSERT_NE(sex, nullptr);
  EXPECT_EQ(sex->kind, MessageKind::kChoice);
  // The choices keep the spelling of the file, although the value "female" matches "FEMALE"
  // without regard to case.
  EXPECT_EQ(sex->choices, (std::vector<std::string>{"MALE", "FEMALE", "N/A"}));

  const MessageEntry* age = file.find(8);
  ASSERT_NE(age, nullptr);
  EXPECT_EQ(age->kind, MessageKind::kNumber);
  EXPECT_EQ(age->min, 0);
  EXPECT_EQ(age->max, 200);

  const MessageEntry* menu = file.find(14);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->kind, MessageKind::kMessage);
  // The carriage return comes from the written \r escape and the newline from the real line break
  // after it.
  EXPECT_EQ(menu->text, "\x1b[1;33mMass mail\x1b[0m\r\nChoose: ");
  EXPECT_EQ(menu->line, 7);

  EXPECT_EQ(file.find(20)->text, "a {b} c\\d\tA");
  EXPECT_EQ(file.find(20)->line, 10);
  EXPECT_EQ(file.find(6), nullptr);
  EXPECT_EQ(file.find(0), nullptr);
}

TEST(MessageFileParse, AcceptsCrLfAndEntriesAfterMultiLineTexts) {
  auto file = MessageFile::parse(
      "1 A {one\r\ntwo}\r\n# note\r\n2 B {x} T\r\n3 C {1} B", "crlf.mcv");
  ASSERT_TRUE(file.isOk()) << file.status().message();
  // A raw CR before a line feed is dropped, so a file with CRLF endings yields the same text as
  // one with LF.
  EXPECT_EQ(file->find(1)->text, "one\ntwo");
  EXPECT_EQ(file->find(2)->line, 4);
  // The last line has no line break, which must not lose the entry.
  EXPECT_EQ(file->find(3)->line, 5);
  EXPECT_TRUE(*file->yesNoOption(3));
}

// One refused file: the line the error must name and a piece of its message. The content is a
// std::string so that it can hold a NUL byte.
struct BadCase {
  const char* label;
  std::string content;
  int line;
  const char* fragment;
};

TEST(MessageFileParse, RefusesBadFilesNamingFileAndLine) {
  const BadCase cases[] = {
      {"number zero", "0 A {x}\n", 1, "outside 1..9999"},
      {"number too big", "\n10000 A {x}\n", 2, "outside 1..9999"},
      {"long number", "123456789012 A {x}\n", 1, "outside 1..9999"},
      {"duplicate", "5 A {x}\n5 B {y}\n", 2, "already defined at line 1"},
      {"no name", "5 {x}\n", 1, "expected a name"},
      {"no blank after number", "5A {x}\n", 1, "expected a blank and a name"},
      {"no brace", "5 A x\n", 1, "expected '{'"},
      {"brace on next line", "5 A\n{x}\n", 1, "expected '{'"},
      {"unterminated", "1 A {ok}\n2 B {never\nclosed\n", 2, "no closing '}'"},
      {"stray text", "1 A {ok}\nhello\n", 2, "expected an entry number"},
      {"unknown escape", "1 A {ok}\n2 B {x\n\\q}\n", 3, "unknown escape \\q"},
      {"short hex", "1 A {\\x4}\n", 1, "two hexadecimal digits"},
      {"nul escape", "1 A {\\x00}\n", 1, "\\x00"},
      {"raw nul", std::string("1 A {ok}\n2 B {a\0b}\n", 19), 2,
       "control character 0x00"},
      {"raw esc", "1 A {\x1b[0m}\n", 1, "control character 0x1B"},
      {"unescaped open brace", "1 A {a{b}\n", 1, "unescaped '{'"},
      {"unknown kind", "1 A {x} Q\n", 1, "unknown kind \"Q\""},
      {"text with args", "1 A {x} T 5\n", 1, "takes nothing"},
      {"number without bounds", "1 A {5} N 1\n", 1, "a minimum and a maximum"},
      {"number bounds reversed", "1 A {5} N 9 1\n", 1, "minimum first"},
      {"number bounds too wide", "1 A {5} N 0 40000\n", 1, "within"},
      {"number not decimal", "1 A {five} N 0 9\n", 1, "not a number"},
      {"number outside its range", "1 A {\n12} N 0 9\n", 1, "within 0..9"},
      {"choice without choices", "1 A {x} C\n", 1, "at least one choice"},
      {"choice not listed", "1 A {OTHER} C MALE FEMALE\n", 1,
       "none of the listed choices"},
      {"choice listed twice", "1 A {a} C a B A\n", 1, "listed twice"},
      {"bad yes/no", "1 A {maybe} B\n", 1, "is not YES, NO"},
      {"prompt %d", "1 A {ok}\n2 B {line one\nvalue %d}\n", 3, "\"%d\""},
      {"prompt %n", "3 C {%n}\n", 1, "\"%n\""},
      {"prompt %*s", "3 C {%*s}\n", 1, "\"%*\""},
      {"prompt %ls", "3 C {%ls}\n", 1, "\"%l\""},
      {"prompt %+s", "3 C {%+s}\n", 1, "\"%+\""},
      {"prompt %05s", "3 C {%05s}\n", 1, "flag '0'"},
      {"prompt trailing %", "3 C {100%}\n", 1, "incomplete"},
      {"prompt huge width", "3 C {%99999s}\n", 1, "width is larger"},
      {"prompt huge precision", "3 C {%.5000s}\n", 1, "precision is larger"},
      {"long entry",
       "1 A {" + std::string(MessageFile::kMaxEntryBytes + 1, 'x') + "}\n", 1,
       "longer than 16384"},
      {"long name", "1 " + std::string(65, 'N') + " {x}\n", 1,
       "longer than 64"},
  };
  for (const BadCase& c : cases) {
    auto file = MessageFile::parse(c.content, "BAD.MCV");
    // A file that parses by mistake has no error to inspect, so the test stops here.
    ASSERT_FALSE(file.isOk()) << c.label;
    const std::string& message = file.status().message();
    EXPECT_THAT(message, HasSubstr("BAD.MCV:" + std::to_string(c.line) + ": "))
        << c.label << ": " << message;
    EXPECT_THAT(message, HasSubstr(c.fragment)) << c.label;
  }
}

TEST(MessageFileParse, BoundsTheWholeFile) {
  // One long comment is harmless content, so the refusal can come from the size alone; the message
  // names no line.
  std::string big(MessageFile::kMaxFileBytes + 1, '#');
  auto file = MessageFile::parse(big, "BIG.MCV");
  ASSERT_FALSE(file.isOk());
  EXPECT_THAT(file.status().message(), HasSubstr("BIG.MCV: file is larger"));

  // The limit is inclusive: a file of exactly kMaxFileBytes bytes is accepted.
  std::string justRight(MessageFile::kMaxFileBytes, '\n');
  EXPECT_TRUE(MessageFile::parse(justRight, "OK.MCV").isOk());
}

TEST(MessageFileParse, OptionTextsMayHoldPercentSigns) {
  // Conversions are checked in prompts only. The kind letter T makes this a text option, so "%d"
  // is kept as plain characters.
  auto file = MessageFile::parse("11 DIST {100% of %d users} T\n", "X.MCV");
  ASSERT_TRUE(file.isOk()) << file.status().message();
  EXPECT_EQ(*file->textOption(11), "100% of %d users");
}

TEST(MessageFileLoad, ReadsFromDiskAndNamesThePath) {
  testing::TempDir dir;
  dir.write("TORVSH.MCV", kSample);
  auto file = MessageFile::load((dir.path() / "TORVSH.MCV").string());
  ASSERT_TRUE(file.isOk()) << file.status().message();
  EXPECT_EQ(*file->textOption(4), "Sysop");

  dir.write("BAD.MCV", "1 A {x}\n1 A {y}\n");
  std::string bad = (dir.path() / "BAD.MCV").string();
  auto refused = MessageFile::load(bad);
  ASSERT_FALSE(refused.isOk());
  // The error carries the full path as given to load(), followed by the line of the second
  // definition.
  EXPECT_THAT(refused.status().message(), HasSubstr(bad + ":2: "));

  auto missing = MessageFile::load((dir.path() / "NONE.MCV").string());
  ASSERT_FALSE(missing.isOk());
  EXPECT_THAT(missing.status().message(), HasSubstr("cannot open"));
  EXPECT_THAT(missing.status().message(), HasSubstr("NONE.MCV"));
}

TEST(MessageFileOptions, ReadsValuesOfEachKind) {
  MessageFile file = sample();
  EXPECT_EQ(*file.textOption(4), "Sysop");
  // An empty text is a valid value, unlike a missing entry, which is an error.
  EXPECT_EQ(*file.textOption(5), "");
  EXPECT_TRUE(*file.yesNoOption(12));
  // Positions count from 1, so FEMALE, the second name in the list, gives 2.
  EXPECT_EQ(*file.choiceOption(7, {"MALE", "FEMALE", "N/A"}), 2);
  // messageText() returns the text unformatted: the conversions and the doubled percent sign are
  // still in it.
  EXPECT_EQ(*file.messageText(19), "%-5s %3s %.2s|%%|%5.1s");
}

TEST(MessageFileOptions, NumberIsClampedToTheCallersBounds) {
  MessageFile file = sample();  // option 8 holds 150
  // The entry's own bounds, 0..200, are checked while parsing; the caller's bounds are applied on
  // reading and move the value to the nearer end. So 150 read with 0..99 gives 99, and with
  // 151..300 gives 151.
  struct {
    int16_t min, max, expected;
  } cases[] = {{0, 200, 150},
               {0, 99, 99},
               {151, 300, 151},
               {150, 150, 150},
               {-5, -1, -1}};
  for (auto c : cases) {
    auto value = file.numberOption(8, c.min, c.max);
    ASSERT_TRUE(value.isOk()) << value.status().message();
    EXPECT_EQ(*value, c.expected) << c.min << ".." << c.max;
  }
  // With the minimum above the maximum there is no range to clamp to, so the call fails.
  EXPECT_FALSE(file.numberOption(8, 10, 1).isOk());
}

TEST(MessageFileOptions, YesNoWords) {
  const std::pair<const char*, bool> cases[] = {
      {"YES", true}, {"y", true},  {"True", true},   {"1", true},
      {"no", false}, {"N", false}, {"false", false}, {"0", false}};
  for (auto [word, expected] : cases) {
    auto file =
        MessageFile::parse(std::string("12 R {") + word + "} B\n", "Y.MCV");
    ASSERT_TRUE(file.isOk()) << word;
    EXPECT_EQ(*file->yesNoOption(12), expected) << word;
  }
}

TEST(MessageFileOptions, ChoicePositionFollowsTheCallersList) {
  MessageFile file = sample();  // value "female"
  // The position refers to the list passed in, not to the order in the file: "female" is second in
  // both, but here the list starts with N/A and leaves out MALE.
  EXPECT_EQ(*file.choiceOption(7, {"N/A", "Female"}), 2);
  // A value that is valid in the file can still be missing from the caller's list. The error then
  // names the entry's line and lists the choices the caller offered.
  auto absent = file.choiceOption(7, {"MALE", "N/A"});
  ASSERT_FALSE(absent.isOk());
  EXPECT_THAT(absent.status().message(), HasSubstr("TORVSH.MCV:4: entry 7"));
  EXPECT_THAT(absent.status().message(), HasSubstr("MALE, N/A"));
  EXPECT_FALSE(file.choiceOption(7, {}).isOk());
}

TEST(MessageFileOptions, MissingEntriesAndWrongKindsAreErrors) {
  MessageFile file = sample();
  // The initializers make all the calls, and the loop looks at the stored results. A missing
  // number has no line to report, so its message names the file alone; a wrong kind also names the
  // entry's line where it was found.
  struct {
    const char* label;
    Status status;
    const char* fragment;
  } cases[] = {
      {"missing text", file.textOption(6).status(),
       "TORVSH.MCV: no entry 6 (a text option is needed)"},
      {"missing number", file.numberOption(9, 0, 200).status(),
       "TORVSH.MCV: no entry 9"},
      {"text read as number", file.numberOption(4, 0, 9).status(),
       "TORVSH.MCV:2: entry 4 (DEFFROM) is a text option, not a number "
       "option"},
      {"number read as text", file.textOption(8).status(),
       "entry 8 (MINAGE) is a number option, not a text option"},
      {"prompt read as yes/no", file.yesNoOption(14).status(),
       "is a prompt, not a yes/no option"},
      {"choice read as yes/no", file.yesNoOption(7).status(),
       "is a choice option, not a yes/no option"},
      {"option read as prompt", file.messageText(4).status(),
       "is a text option, not a prompt"},
      {"yes/no read as choice", file.choiceOption(12, {"YES"}).status(),
       "is a yes/no option, not a choice option"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.isOk()) << c.label;
    EXPECT_THAT(c.status.message(), HasSubstr(c.fragment)) << c.label;
  }
}

// Gives the va_list overloads of formatPrompt() real variable arguments. A negative count picks
// the overload that is not told how many there are; otherwise the count is passed on and can be
// checked. Each argument must be a C string or a null pointer, as nothing else is converted on the
// way.
std::string formatThroughVaList(const MessageEntry& entry, int available, ...) {
  va_list args;
  va_start(args, available);
  Result<std::string> out = available < 0
                                ? formatPrompt(entry, args)
                                : formatPrompt(entry, available, args);
  // The formatted result is a string of its own, so the argument list can be ended before it is
  // read.
  va_end(args);
  return out.isOk() ? *out : "ERROR: " + out.status().message();
}

TEST(PromptFormat, WidthPrecisionAndPercent) {
  MessageFile file = sample();
  const MessageEntry& row = *file.find(19);
  // "%%" prints a percent sign and takes no argument, which leaves four conversions.
  EXPECT_EQ(countPromptArguments(row), 4);
  // "ab" is padded on the right to 5, "c" on the left to 3, "xyz" is cut to 2, and "long" is cut
  // to 1 and then padded to 5.
  EXPECT_EQ(formatThroughVaList(row, -1, "ab", "c", "xyz", "long"),
            "ab      c xy|%|    l");
  // A width pads but does not cut, so "abcdefg" stays whole. A null pointer counts as an empty
  // text and is padded like one, here to five blanks.
  EXPECT_EQ(formatThroughVaList(row, 4, "abcdefg", "wxyz", "", nullptr),
            "abcdefg wxyz |%|     ");
  EXPECT_EQ(*formatPrompt(row, {"1", "2", "3", "4"}), "1       2 3|%|    4");
}

TEST(PromptFormat, PrecisionDoesNotReadPastItsBytes) {
  auto file = MessageFile::parse("1 P {[%.3s]}\n", "P.MCV");
  ASSERT_TRUE(file.isOk());
  // The array has no terminating NUL. A precision of 3 allows three bytes to be read, so searching
  // for the end of the string first would run past the array.
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(formatThroughVaList(*file->find(1), 1, unterminated), "[abc]");
}

TEST(PromptFormat, RefusesTooFewArgumentsAndNonPrompts) {
  MessageFile file = sample();
  const MessageEntry& row = *file.find(19);
  // With a count given, the shortage is found by comparing it with the conversions; a va_list by
  // itself cannot tell how many arguments it holds.
  EXPECT_THAT(formatThroughVaList(row, 2, "a", "b"),
              HasSubstr("needs 4 texts, 2 given"));
  auto fromVector = formatPrompt(row, {"a"});
  ASSERT_FALSE(fromVector.isOk());
  EXPECT_THAT(fromVector.status().message(), HasSubstr("needs 4 texts"));

  EXPECT_THAT(formatThroughVaList(*file.find(4), -1),
              HasSubstr("not a prompt"));
  EXPECT_EQ(countPromptArguments(*file.find(4)), 0);

  // An entry built in code is checked again before any argument is read.
  MessageEntry forged;
  forged.number = 99;
  forged.name = "FORGED";
  forged.text = "%s %d";
  // One argument is passed for two conversions, so the bad "%d" must be found before formatting
  // starts to read them.
  EXPECT_THAT(formatThroughVaList(forged, -1, "a"),
              HasSubstr("conversion \"%d\" is not allowed"));
}

TEST(PromptFormat, CheckPromptTextCountsConversions) {
  // A precision without digits and a repeated "-" flag are accepted, and "%%" adds nothing to the
  // count: "%-10.2s%s%%%s" has three conversions.
  const std::pair<const char*, int> good[] = {
      {"", 0},    {"plain", 0}, {"%%", 0}, {"%s", 1}, {"%-10.2s%s%%%s", 3},
      {"%.s", 1}, {"%--4s", 1}};
  for (auto [text, count] : good) {
    auto result = checkPromptText(text);
    ASSERT_TRUE(result.isOk()) << text << ": " << result.status().message();
    EXPECT_EQ(*result, count) << text;
  }
  // Besides other conversion letters this covers "*", which would take an extra argument for the
  // width, and texts that end in the middle of a conversion.
  for (const char* bad : {"%d", "%c", "%x", "%p", "%n", "%*s", "%.*s", "%ls",
                          "%0s", "% s", "%#s", "%", "%5", "%-"}) {
    EXPECT_FALSE(checkPromptText(bad).isOk()) << bad;
  }
}

}  // namespace
}  // namespace bbs
