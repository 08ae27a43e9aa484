/*
 * Checks how TAB-ended replies from the host become tables and labelled text, and how the field
 * list of a new or changed mailing is built. The functions work on strings, so no host or
 * connection is needed. Parsers and builders that cannot use their input give back an empty result
 * and put the reason in the error string. The remaining tests cover the smaller conversions:
 * numbers, status lines, two-digit years and control characters.
 */
#include "tools/torvs_ctl/ctl_format.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Two rows of seven fields: created, expires, class, key, topic, active and identifier. The second
// row has an empty class and key.
const char* kTwoMailings =
    "01/02/25\tNEVER\tGOLD\tVIP\tWelcome\tYES\t100\t"
    "03/04/25\t04/03/25\t\t\tA longer topic\tNO\t102\t";

TEST(CtlList, TableFromACannedReply) {
  std::string error;
  auto rows = ctl::parseList(kTwoMailings, &error);
  ASSERT_TRUE(rows) << error;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].id, "102");
  EXPECT_EQ((*rows)[1].expires, "04/03/25");
  // Columns are as wide as their longest cell, with two blanks between them, and the topic at the
  // end is not padded. The year 2026 serves to write the two-digit years in full.
  EXPECT_EQ(
      ctl::formatList(*rows, 2026),
      "ID   ACTIVE  CREATED     EXPIRES     CLASS  KEY  TOPIC\n"
      "100  YES     01/02/2025  NEVER       GOLD   VIP  Welcome\n"
      "102  NO      03/04/2025  04/03/2025              A longer topic\n");
}

TEST(CtlList, FieldCountNotSevenPerMailingIsAnError) {
  std::string error;
  EXPECT_FALSE(ctl::parseList("a\tb\tc\t", &error));
  EXPECT_EQ(error, "list reply has 3 fields, not seven per mailing");
  // An empty reply is a valid list without rows, not an error.
  auto none = ctl::parseList("", &error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CtlFields, TabEndedSplitting) {
  // A TAB ends a field and does not separate two: "a\t\tb\t" has three fields and no empty fourth.
  // A last piece without its TAB still counts.
  EXPECT_EQ(ctl::tabFields("a\t\tb\t"),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ctl::tabFields("a\tb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ctl::tabFields("").empty());
  EXPECT_EQ(ctl::tabFields("\t"), (std::vector<std::string>{""}));
}

// Sixteen fields. The first seven stand in the order of a list row, and the text comes last with a
// CR between its lines.
const char* kDetail =
    "01/02/25\tNEVER\tGOLD\tVIP\tWelcome\tYES\t100\t18\t99\t1\t0\tNO\tALL\t"
    "SYSOP\tfiles.zip\tLine one\rLine two\t";

TEST(CtlGet, LabelledFieldsTextLast) {
  std::string error;
  auto text = ctl::formatDetail(kDetail, 2026, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_EQ(*text,
            "Id:           100\n"
            "Active:       YES\n"
            "Created:      01/02/2025\n"
            "Expires:      NEVER\n"
            "Class:        GOLD\n"
            "Key:          VIP\n"
            "Topic:        Welcome\n"
            "Min age:      18\n"
            "Max age:      99\n"
            "Sex:          female (1)\n"
            "Days active:  0\n"
            "Receipt:      NO\n"
            "Distribution: ALL\n"
            "From:         SYSOP\n"
            "Attachment:   files.zip\n"
            "Text:\n"
            "Line one\nLine two\n");
  EXPECT_FALSE(ctl::formatDetail("a\tb\t", 2026, &error));
  EXPECT_EQ(error, "get reply has 2 fields, expected 16");
}

TEST(CtlGet, EmptyTextStillEndsTheOutput) {
  std::string error;
  // The last field, the text, is empty. The first is no date either, which does not stop the
  // output.
  const std::string reply =
      "d\tNEVER\t\t\tT\tNO\t101\t0\t0\t2\t0\tNO\t\tSYSOP\t\t\t";
  auto text = ctl::formatDetail(reply, 2026, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_TRUE(text->ends_with("Attachment:   \nText:\n")) << *text;
}

TEST(CtlDefaults, Labelled) {
  std::string error;
  // Nine fields, in an order of their own: the receipt is a 1 here and is shown as YES, where a
  // detail reply carries the word.
  auto text = ctl::formatDefaults("SYSOP\t\t\t2\t18\t99\t30\tALL\t1\t", &error);
  ASSERT_TRUE(text) << error;
  EXPECT_EQ(*text,
            "From:         SYSOP\n"
            "Class:        \n"
            "Key:          \n"
            "Sex:          any (2)\n"
            "Min age:      18\n"
            "Max age:      99\n"
            "Days active:  30\n"
            "Distribution: ALL\n"
            "Receipt:      YES\n");
}

TEST(CtlAdd, FieldListFromDefaultsAndFlags) {
  std::string error;
  // The defaults give sender, key, ages, days and distribution; the topic and text are filled in
  // below.
  auto a =
      ctl::fieldsFromDefaults("SYSOP\t\tN/A\t2\t18\t99\t30\tALL\t1\t", &error);
  ASSERT_TRUE(a) << error;
  a->topic = "Spring sale";
  // CR LF and a lone LF each become one CR.
  a->text = ctl::toCrLines("Hello\r\nall\nof you");
  auto fields = ctl::addFieldList(*a, &error);
  ASSERT_TRUE(fields) << error;
  // The receipt 1 is sent as YES, and the attachment that was not set goes out as a single blank.
  EXPECT_EQ(*fields,
            "SYSOP\tSpring sale\tALL\t\tN/A\t 18\t 99\t 2\tYES\t 30\tNO\t \t"
            "Hello\rall\rof you\t");
  // Without an identifier the command carries -1; with one it names the mailing to update.
  EXPECT_EQ(ctl::addCommand(std::nullopt), "sa:torvsh_add -1");
  EXPECT_EQ(ctl::addCommand(131), "sa:torvsh_add 131");
}

TEST(CtlAdd, UpdateStartsFromTheStoredMailing) {
  std::string error;
  // Unlike the defaults, a stored mailing also brings its topic, attachment and text, so an update
  // changes just what is set afterwards.
  auto a = ctl::fieldsFromDetail(kDetail, &error);
  ASSERT_TRUE(a) << error;
  a->hold = true;
  a->minAge = -3;
  auto fields = ctl::addFieldList(*a, &error);
  ASSERT_TRUE(fields) << error;
  EXPECT_EQ(*fields,
            "SYSOP\tWelcome\tALL\tGOLD\tVIP\t-3\t 99\t 1\tNO\t 0\tYES\t"
            "files.zip\tLine one\rLine two\t");
}

TEST(CtlAdd, TabInAFieldIsRefused) {
  ctl::AddFields a;
  // A TAB ends a field, so one inside the topic would shift the fields that follow it.
  a.topic = "a\tb";
  std::string error;
  EXPECT_FALSE(ctl::addFieldList(a, &error));
  EXPECT_EQ(error, "topic must not contain a TAB");
}

TEST(CtlNumbers, LeadingBlankAndLeadingNumberRule) {
  // The blank stands where a negative number has its minus sign.
  EXPECT_EQ(ctl::numberField(18), " 18");
  EXPECT_EQ(ctl::numberField(0), " 0");
  EXPECT_EQ(ctl::numberField(-1), "-1");
  struct Case {
    const char* text;
    long value;
  };
  // Leading blanks and a sign are taken, and reading stops at the first character that is no
  // digit; with no digits the value is 0.
  for (const Case& c : {Case{" 18", 18}, Case{"-7x", -7}, Case{"abc", 0},
                        Case{"", 0}, Case{"  +5 6", 5}})
    EXPECT_EQ(ctl::leadingNumber(c.text), c.value) << c.text;
  EXPECT_EQ(ctl::parseSex("female"), 1);
  EXPECT_FALSE(ctl::parseSex("Female"));
}

TEST(CtlSendData, StatusLine) {
  // Four bytes are read as a signed number, lowest byte first: 0x83 is 131, and four 0xff are -1.
  // The three bytes of "OK\0" are taken as text and lose their NUL.
  EXPECT_EQ(ctl::statusLine(1, "\x83\0\0\0"s), "1\t131");
  EXPECT_EQ(ctl::statusLine(1, "\xff\xff\xff\xff"s), "1\t-1");
  EXPECT_EQ(ctl::statusLine(1, "OK\0"s), "1\tOK");
  EXPECT_EQ(ctl::statusLine(0, ""), "0\t");
}

// The host's years are 1980 to 2107, so "07" is 2007 or 2107.
TEST(CtlDates, TwoDigitYearsInFull) {
  // A creation date cannot lie far ahead of the given year: in 2026, "27" is still 2027, but "99"
  // is 1999 and not 2099.
  EXPECT_EQ(ctl::createdInFull("12/25/26", 2026), "12/25/2026");
  EXPECT_EQ(ctl::createdInFull("01/01/27", 2026), "01/01/2027");
  EXPECT_EQ(ctl::createdInFull("06/30/99", 2026), "06/30/1999");
  EXPECT_EQ(ctl::createdInFull("06/30/07", 2026), "06/30/2007");
  EXPECT_EQ(ctl::createdInFull("06/30/80", 2085), "06/30/2080");
  EXPECT_EQ(ctl::createdInFull("NEVER", 2026), "NEVER");
  // Text that is not in the two-digit form comes back unchanged.
  EXPECT_EQ(ctl::createdInFull("6/30/07", 2026), "6/30/07");

  // The days active settle the century: 32767 days are nearly 90 years, so an expiry in 2007 would
  // mean a creation around 1918, before the host's first year. That leaves 2107.
  EXPECT_EQ(ctl::expiryInFull("12/31/07", 2026, 32767), "12/31/2107");
  EXPECT_EQ(ctl::expiryInFull("01/04/27", 2026, 10), "01/04/2027");
  EXPECT_EQ(ctl::expiryInFull("03/01/30", 2026, 1527), "03/01/2030");
  EXPECT_EQ(ctl::expiryInFull("12/31/99", 2026, 26669), "12/31/2099");
  // The module adds the low 16 bits as a signed number: 40000 goes back
  // past the host's first day.
  EXPECT_EQ(ctl::expiryInFull("01/01/80", 2026, 40000), "01/01/1980");
  EXPECT_EQ(ctl::expiryInFull("NEVER", 2026, 0), "NEVER");
  // Without the days: the first fitting year from the creation on.
  EXPECT_EQ(ctl::expiryInFull("12/31/07", 2026), "12/31/2107");
  EXPECT_EQ(ctl::expiryInFull("12/31/26", 2026), "12/31/2026");
  // 2120 lies beyond the host's last year, so 2020 is taken although it is before 2026.
  EXPECT_EQ(ctl::expiryInFull("12/31/20", 2026), "12/31/2020");
  EXPECT_EQ(ctl::yearOf("12/31/2107"), 2107);
  EXPECT_EQ(ctl::yearOf("NEVER"), 0);
}

TEST(CtlPrintable, ControlCharactersBecomeQuestionMarks) {
  // Each control character becomes one question mark; ESC, BEL, DEL and TAB are all replaced.
  EXPECT_EQ(ctl::printable("\x1b]0;t\x07\x1b[31mx\x7f\t"), "?]0;t??[31mx??");
  EXPECT_EQ(ctl::printable("a\nb\rc"), "a?b?c");
  // The flag keeps the newline, but a CR is still replaced.
  EXPECT_EQ(ctl::printable("a\nb\rc", true), "a\nb?c");
  // C1 as UTF-8 and as a lone byte; other UTF-8 and Latin-1 bytes stay.
  EXPECT_EQ(ctl::printable("\xc2\x9b"
                           "1m \x9b"
                           "2J"),
            "?1m ?2J");
  // The byte 0x82 inside the three-byte sequence stays because it belongs to a character.
  EXPECT_EQ(ctl::printable("caf\xc3\xa9 \xe2\x82\xac caf\xe9"),
            "caf\xc3\xa9 \xe2\x82\xac caf\xe9");
  EXPECT_EQ(ctl::printable(std::string("a\0b", 3)), "a?b");
  // Here the sequence is cut short, so 0x82 counts as a lone control byte and is replaced.
  EXPECT_EQ(ctl::printable("\xe2\x82"), "\xe2?");
}

}  // namespace
