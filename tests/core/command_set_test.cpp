/*
 * Checks how the replies of the sa:torvsh_ commands become rows, mailings and starting values, and
 * how a mailing becomes the fields and command sent back. Replies are plain text in which a TAB
 * ends each field, so the tests feed literal strings and compare single fields, whole rows or
 * exact error texts. A listing passes through parseList or listEntries, and ListPaging turns the
 * highest identifier so far into the next command. In the other direction saveFields builds the
 * add command's list, while numberWarning and mailingWarnings tell beforehand what would be stored
 * differently or reach nobody. No host is involved and the tests share nothing but two constant
 * replies.
 */
#include "client/core/command_set.h"

#include <gtest/gtest.h>

#include <optional>

#include "client/core/current_mailing.h"
#include "client/core/reply_fields.h"

namespace {

using namespace std::string_literals;

// Seven fields a mailing, with the identifier last and YES or NO before it. The second mailing
// leaves three neighbouring columns empty, so a reader that skipped empty fields would shift its
// NO and 102 into the wrong places.
const char* kTwoMailings =
    "01/02/25\tNEVER\tGOLD\tVIP\tWelcome\tYES\t100\t"
    "03/04/25\t04/03/25\t\t\t\tNO\t102\t";

TEST(ListReply, RowsInReplyOrderAndTheirShape) {
  auto rows = core::parseList(kTwoMailings);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "100");
  EXPECT_EQ((*rows)[1].active, "NO");
  EXPECT_EQ(core::highestId(*rows), 102);

  // The closing TAB ends the third field and does not open a fourth, hence 3 in the message. Three
  // is not a multiple of seven, so the whole reply is refused instead of giving a partial row.
  auto odd = core::parseList("a\tb\tc\t");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "list reply has 3 fields, not seven per mailing");
  auto none = core::parseList("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Without rows there is no highest identifier, and the result is empty instead of 0, which could
  // be mistaken for a real one.
  EXPECT_FALSE(core::highestId(*none));
}

TEST(ListWindowRows, BlanksInEmptyColumnsAndTheLiveFlag) {
  const auto entries = core::listEntries(kTwoMailings);
  ASSERT_EQ(entries.size(), 2u);
  // The window row has six columns: the YES or NO is taken out and becomes the live flag, and the
  // identifier moves up behind the topic.
  EXPECT_EQ(entries[0].row, "01/02/25\tNEVER\tGOLD\tVIP\tWelcome\t100");
  EXPECT_TRUE(entries[0].live);
  // Each empty column is shown as one blank, so the TABs still part six columns and rowId finds
  // 102 in the last one.
  EXPECT_EQ(entries[1].row, "03/04/25\t04/03/25\t \t \t \t102");
  EXPECT_FALSE(entries[1].live);
  EXPECT_EQ(core::rowId(entries[1].row), "102");
  EXPECT_TRUE(core::listEntries("").empty());
  // A group whose date is empty is passed over.
  EXPECT_TRUE(core::listEntries("\tNEVER\t\t\t\tYES\t100\t").empty());
}

// Builds a listing with one mailing for each identifier from the first to the last, both included.
// A range whose end is below its start gives an empty reply.
std::string listReply(long from, long to) {
  std::string out;
  for (long id = from; id <= to; ++id)
    out += "01/02/25\tNEVER\t\t\tT" + std::to_string(id) + "\tYES\t" +
           std::to_string(id) + '\t';
  return out;
}

// The order is command, take, command: each accepted reply moves the parameter on to the highest
// identifier in it, here 104 and then 106. Before the first reply the command has no parameter and
// asks from the beginning.
TEST(ListPaging, AsksForTheMailingsAfterTheLastUntilNothingNewComes) {
  core::ListPaging paging;
  EXPECT_EQ(paging.command(), "sa:torvsh_list");
  ASSERT_TRUE(paging.take(listReply(100, 104)));
  EXPECT_EQ(paging.command(), "sa:torvsh_list 104");
  ASSERT_TRUE(paging.take(listReply(105, 106)));
  EXPECT_EQ(paging.command(), "sa:torvsh_list 106");
  EXPECT_FALSE(paging.take(""));  // refused: no more mailings
  // The refused last page leaves what was gathered alone: five mailings from the first reply and
  // two from the second.
  ASSERT_EQ(paging.entries().size(), 7u);
  EXPECT_EQ(paging.entries().back().id, 106);
}

TEST(ListPaging, AHostThatIgnoresTheParameterChangesNothing) {
  core::ListPaging paging;
  ASSERT_TRUE(paging.take(listReply(100, 102)));
  // The same listing again: nothing above 102, so nothing is added.
  EXPECT_FALSE(paging.take(listReply(100, 102)));
  EXPECT_EQ(paging.entries().size(), 3u);

  // An empty first reply ends the paging at once, with no entries and no error to handle.
  core::ListPaging empty;
  EXPECT_FALSE(empty.take(""));
  EXPECT_TRUE(empty.entries().empty());
}

// Sixteen fields, the text last. Its lines are parted by a carriage return, which may stand inside
// a field where a TAB may not.
const char* kDetail =
    "01/02/25\tNEVER\tGOLD\tVIP\tWelcome\tNO\t131\t18\t99\t1\t30\tYES\tALL\t"
    "SYSOP\tFILES.ZIP\tLine one\rLine two\t";

TEST(GetReply, FillsTheCurrentMailing) {
  core::CurrentMailing m;
  core::fillFromDetail(m, kDetail);
  EXPECT_EQ(m.idText, "131");
  EXPECT_EQ(m.userClass, "GOLD");
  EXPECT_EQ(m.userKey, "VIP");
  EXPECT_EQ(m.topic, "Welcome");
  EXPECT_EQ(m.minAge, 18);
  EXPECT_EQ(m.maxAge, 99);
  EXPECT_EQ(m.sex, 1);
  EXPECT_EQ(m.daysActive, 30);
  EXPECT_TRUE(m.returnReceipt);
  EXPECT_EQ(m.distribution, "ALL");
  EXPECT_EQ(m.fromUser, "SYSOP");
  EXPECT_EQ(m.attachmentName, "FILES.ZIP");
  EXPECT_EQ(m.text, "Line one\rLine two");

  // A refused get: empty fields, an empty identifier.
  core::CurrentMailing refused;
  // fillFromDetail reports no error, so a caller recognises a refused get by the empty idText.
  // Missing numbers become 0.
  core::fillFromDetail(refused, "");
  EXPECT_EQ(refused.idText, "");
  EXPECT_EQ(refused.topic, "");
  EXPECT_EQ(refused.daysActive, 0);

  // fieldsFromDetail is the strict reader of the same reply: it wants exactly sixteen fields and
  // gives an Error otherwise. The sixth field, NO, is read the other way round and sets hold.
  auto a = core::fieldsFromDetail(kDetail);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->hold);
  EXPECT_EQ(a->attachment, "FILES.ZIP");
  auto shortReply = core::fieldsFromDetail("a\tb\t");
  ASSERT_FALSE(shortReply);
  EXPECT_EQ(shortReply.error().text, "get reply has 2 fields, expected 16");
}

TEST(DefaultsReply, HeaderStartingValues) {
  // Nine fields. Ages and days stay text in the result, while sex becomes a number and the receipt
  // a flag.
  const auto d = core::defaultsOf("SYSOP\t\t\t2\t18\t99\t30\tALL\t1\t");
  EXPECT_EQ(d.fromUser, "SYSOP");
  EXPECT_EQ(d.userClass, "");
  EXPECT_EQ(d.sex, 2);
  EXPECT_EQ(d.minAge, "18");
  EXPECT_EQ(d.maxAge, "99");
  EXPECT_EQ(d.daysActive, "30");
  EXPECT_EQ(d.distribution, "ALL");
  EXPECT_TRUE(d.receipt);
  EXPECT_FALSE(core::defaultsOf("S\t\t\t0\t0\t0\t0\t\t0\t").receipt);
  // An empty reply: empty texts, MALE, the receipt asked for.
  const auto none = core::defaultsOf("");
  EXPECT_EQ(none.fromUser, "");
  EXPECT_EQ(none.sex, 0);
  // The receipt is off for a 0 but on for a missing field, so an empty reply must not be treated
  // like a row of zeros.
  EXPECT_TRUE(none.receipt);
}

TEST(DefaultsReply, OnlyAgesDaysAndDistributionLoseTheirBlanks) {
  // Every field here has blanks around it. User, class and key keep them, the blank inside ALL
  // USERS stays, and sex and receipt are still read correctly as 1 and off.
  const auto d = core::defaultsOf(
      " SYSOP \t NEW \t K1 \t 1 \t 18 \t 99 \t 30 \t ALL USERS \t 0 \t");
  EXPECT_EQ(d.fromUser, " SYSOP ");
  EXPECT_EQ(d.userClass, " NEW ");
  EXPECT_EQ(d.userKey, " K1 ");
  EXPECT_EQ(d.sex, 1);
  EXPECT_EQ(d.minAge, "18");
  EXPECT_EQ(d.maxAge, "99");
  EXPECT_EQ(d.daysActive, "30");
  EXPECT_EQ(d.distribution, "ALL USERS");
  EXPECT_FALSE(d.receipt);
}

TEST(SaveFields, TheAddCommandsFieldListForANewMailing) {
  core::CurrentMailing m;
  m.fromUser = "SYSOP";
  m.topic = "News";
  m.distribution = "ALL";
  m.minAge = 18;
  m.maxAge = 99;
  m.sex = 2;
  m.daysActive = 30;
  m.text = "Hello\rthere";
  auto fields = core::saveFields(m);
  ASSERT_TRUE(fields);
  // Thirteen fields, counted from 0: the ages are 5 and 6, the attachment's YES or NO is 10, its
  // name 11 and the text 12. Numbers from 0 up carry a leading blank, as numberField writes them.
  EXPECT_EQ(
      *fields,
      "SYSOP\tNews\tALL\t\t\t 18\t 99\t 2\tNO\t 30\tNO\t \tHello\rthere\t");
  // saveFields changes the mailing it is given: an empty attachment name is a single blank
  // afterwards, the same blank that was sent as field 11.
  EXPECT_EQ(m.attachmentName, " ");
  // No identifier means a new mailing and is sent as -1; an existing mailing is named by its own
  // number.
  EXPECT_EQ(core::addCommand(std::nullopt), "sa:torvsh_add -1");
  EXPECT_EQ(core::addCommand(131), "sa:torvsh_add 131");

  m.attachmentName = "/tmp/report.txt";
  m.minAge = -3;
  fields = core::saveFields(m);
  ASSERT_TRUE(fields);
  EXPECT_EQ(core::tabFields(*fields)[5], "-3");
  EXPECT_EQ(core::tabFields(*fields)[10], "YES");
  EXPECT_EQ(core::tabFields(*fields)[11], "report.txt");
  // Just the sent field is cut down to the file name. The mailing keeps the full path, so a second
  // save starts from the same value.
  EXPECT_EQ(m.attachmentName, "/tmp/report.txt");
  m.attachmentName = "/tmp/catalogue.zip";
  fields = core::saveFields(m);
  ASSERT_TRUE(fields);
  // catalogue has nine letters, one too many for eight-dot-three, so six letters and ~1 are sent.
  // report.txt fits and goes out with its case unchanged.
  EXPECT_EQ(core::tabFields(*fields)[11], "CATALO~1.ZIP");
  // Puts a good name back so that the topic is the one thing left that can cause the refusal
  // below.
  m.attachmentName = "/tmp/report.txt";

  m.topic = "with\ttab";
  // A TAB inside the topic would end the field early and push each later field one place on, so
  // the save fails and names the field.
  auto refused = core::saveFields(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "topic must not contain a TAB");
}

TEST(SaveFields, AttachmentChangedComparesWithoutSurroundingBlanks) {
  core::CurrentMailing m;
  m.loadedAttachment = "FILES.ZIP";
  m.attachmentName = " FILES.ZIP ";
  EXPECT_FALSE(core::attachmentChanged(m));
  // The comparison is made on the typed text, not on the name that would be stored: this path
  // counts as a change although its upper-case file name is FILES.ZIP again.
  m.attachmentName = "/home/op/files.zip";
  EXPECT_TRUE(core::attachmentChanged(m));
}

// Values beyond sixteen bits are held at the nearest end, 32767 or -32768, instead of wrapping
// round; 70000 would otherwise come out as 4464. Text after the digits is ignored.
TEST(Numbers, TypedNumbersStayWithinSixteenBits) {
  EXPECT_EQ(core::numberOf(" 18 years"), 18);
  EXPECT_EQ(core::numberOf(""), 0);
  EXPECT_EQ(core::numberOf("70000"), 32767);
  EXPECT_EQ(core::numberOf("-70000"), -32768);
}

TEST(Numbers, ATypedNumberThatIsNotStoredAsTypedIsNamed) {
  // No warning means the number is stored as typed. An empty or blank entry is accepted silently,
  // and so are a sign, leading zeros and blanks at the ends. A blank between digits is not: "1 2"
  // stops at 1.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"  ", std::nullopt},
      {" 18 ", std::nullopt},
      {"-5", std::nullopt},
      {"+7", std::nullopt},
      {"32767", std::nullopt},
      {"000018", std::nullopt},
      {"abc", "the age \"abc\" is not a number: it is stored as 0"},
      {"x9", "the age \"x9\" is not a number: it is stored as 0"},
      {"12abc", "the age \"12abc\" is not a number: it is stored as 12"},
      {"1 2", "the age \"1 2\" is not a number: it is stored as 1"},
      {"-", "the age \"-\" is not a number: it is stored as 0"},
      {"32768", "the age \"32768\" is out of range: it is stored as 32767"},
      {"99999999999",
       "the age \"99999999999\" is out of range: it is stored as 32767"},
  };
  for (const auto& [typed, warning] : cases)
    EXPECT_EQ(core::numberWarning("age", typed), warning) << typed;
}

TEST(AttachmentNames, StoredNameAndEightDotThree) {
  EXPECT_EQ(core::storedAttachmentName("C:\\DOCS\\report.txt"), "REPORT.TXT");
  // The path goes first, then the name is put in capitals and cut after twelve characters, even if
  // that loses the extension.
  EXPECT_EQ(core::storedAttachmentName("/home/op/a-very-long-name.txt"),
            "A-VERY-LONG-");
  EXPECT_EQ(core::storedAttachmentName("plain.zip"), "PLAIN.ZIP");
  const std::pair<const char*, bool> cases[] = {
      {"REPORT.TXT", true},       {"README", true},     {"A.B", true},
      {"TOOLONGNAME.TXT", false}, {"NAME.TEXT", false}, {".TXT", false},
      {"A B.TXT", false},         {"A.B.C", false},     {"", false},
      {"X?.TXT", false}};
  for (const auto& [name, good] : cases)
    EXPECT_EQ(core::isEightDotThree(name), good) << name;
}

TEST(AttachmentNames, LongerNamesBecomeShortFormsThatKeepTheExtension) {
  // Names that fit keep their case, like twelve12.txt with exactly eight letters. Others lose
  // blanks and extra dots, then keep six characters plus ~1 and three of the extension. If nothing
  // is left before the extension, FILE takes its place.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/catalogue.zip", "CATALO~1.ZIP"},
      {"notes.txt", "notes.txt"},
      {"C:\\Docs\\twelve12.txt", "twelve12.txt"},
      {"a very long name.html", "AVERYL~1.HTM"},
      {"no-extension-at-all", "NO-EXT~1"},
      {"....................zip", "FILE~1.ZIP"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(core::shortAttachmentName(path), name) << path;
    EXPECT_LE(core::shortAttachmentName(path).size(), core::kAttachmentRoom);
  }
}

TEST(Warnings, MailingsThatReachNobodyOrArriveDamaged) {
  // Each case changes one thing in a mailing that is otherwise good, so the expected list is the
  // complete effect of that change. The order of the warnings matters in the comparison.
  struct Case {
    const char* what;
    void (*change)(core::AddFields&);
    std::vector<std::string> warnings;
  };
  // Two ages of 0 admit everyone, but a maximum of 0 beside a real minimum admits nobody. The
  // lengths lie just past their limits: 15001 characters of text against 15000, and a name of
  // thirteen against twelve. The warning about a long text quotes its first 40 characters.
  const Case cases[] = {
      {"fine", [](core::AddFields&) {}, {}},
      {"any age", [](core::AddFields& a) { a.minAge = a.maxAge = 0; }, {}},
      {"minimum with a maximum of 0",
       [](core::AddFields& a) {
         a.minAge = 21;
         a.maxAge = 0;
       },
       {"a minimum age of 21 with a maximum of 0 admits nobody"}},
      {"minimum above maximum",
       [](core::AddFields& a) {
         a.minAge = 50;
         a.maxAge = 40;
       },
       {"the minimum age 50 is above the maximum 40: it admits nobody"}},
      {"sex",
       [](core::AddFields& a) { a.sex = 3; },
       {"the sex value 3 is outside 0 to 2: it admits nobody"}},
      {"long key",
       [](core::AddFields& a) { a.userKey = "ABCDEFGHIJKLMNOPQ"; },
       {"the key will be cut to 15 characters (kept: \"ABCDEFGHIJKLMNO\")"}},
      {"long text",
       [](core::AddFields& a) { a.text = std::string(15001, 'x'); },
       {"the text will be cut to 15000 characters (kept: \"" +
        std::string(40, 'x') + "...\")"}},
      {"long attachment name",
       [](core::AddFields& a) { a.attachment = "/x/thirteen.char"; },
       {"the attachment name thirteen.char will be cut to \"thirteen.cha\""}},
  };
  for (const Case& c : cases) {
    core::AddFields a;
    a.minAge = 18;
    a.maxAge = 99;
    a.topic = "Topic";
    a.text = "Hello";
    c.change(a);
    EXPECT_EQ(core::mailingWarnings(a), c.warnings) << c.what;
  }
}

// Words are matched exactly, so Female with a capital is refused. sexName accepts numbers outside
// 0 to 2 and answers unknown.
TEST(Sex, WordsAndNames) {
  EXPECT_EQ(core::parseSex("female"), 1);
  EXPECT_FALSE(core::parseSex("Female"));
  EXPECT_STREQ(core::sexName(2), "any");
  EXPECT_STREQ(core::sexName(7), "unknown");
}

}  // namespace
