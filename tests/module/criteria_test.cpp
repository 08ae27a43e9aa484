// Targeting criteria: sex, class, key and age of the current user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "module/real_host.h"
#include "torvsh.h"

namespace {

using ::testing::IsEmpty;
using torvsh::MailingRecord;

// Rows are filled by position, in kRows and in the hand-made ones further down, so moving a field
// here shifts the values in all of them.
struct Row {
  const char* name;
  // The user.
  char sex;
  uint8_t age;
  const char* userClass;
  const char* heldKey;  // "" = none
  // The mailing.
  int16_t recordSex;
  const char* recordClass;
  const char* recordKey;
  // Both limits are inclusive, and only the pair 0/0 leaves the age open. With 21/0 the range is
  // empty and refuses 0 as well as 21, while 0/30 is a real range that refuses 31.
  int16_t minAge;
  int16_t maxAge;
  // The one test the row is about, and what it and the whole say.
  int (*test)(const MailingRecord&);
  int expected;
};

using torvsh::matchesAge;
using torvsh::matchesClass;
using torvsh::matchesKey;
using torvsh::matchesSex;

// Every row leaves the criteria it is not about open (sex 2, no class, no
// key, ages 0/0), so the combined test must agree with the single one.
const Row kRows[] = {
    {"sex any, blank user", ' ', 30, "", "", 2, "", "", 0, 0, matchesSex, 1},
    {"male wants M", 'M', 30, "", "", 0, "", "", 0, 0, matchesSex, 1},
    {"male takes lower-case m", 'm', 30, "", "", 0, "", "", 0, 0, matchesSex,
     1},
    {"male refuses F", 'F', 30, "", "", 0, "", "", 0, 0, matchesSex, 0},
    {"male refuses blank", ' ', 30, "", "", 0, "", "", 0, 0, matchesSex, 0},
    {"female wants F", 'F', 30, "", "", 1, "", "", 0, 0, matchesSex, 1},
    {"female takes lower-case f", 'f', 30, "", "", 1, "", "", 0, 0, matchesSex,
     1},
    {"female refuses M", 'M', 30, "", "", 1, "", "", 0, 0, matchesSex, 0},
    {"female refuses X", 'X', 30, "", "", 1, "", "", 0, 0, matchesSex, 0},
    {"female refuses NUL", '\0', 30, "", "", 1, "", "", 0, 0, matchesSex, 0},
    {"sex 3 admits nobody", 'M', 30, "", "", 3, "", "", 0, 0, matchesSex, 0},
    {"sex -1 admits nobody", 'F', 30, "", "", -1, "", "", 0, 0, matchesSex, 0},
    {"no class admits all", 'M', 30, "GOLD", "", 2, "", "", 0, 0, matchesClass,
     1},
    {"class equal", 'M', 30, "GOLD", "", 2, "GOLD", "", 0, 0, matchesClass, 1},
    {"class equal by sameText", 'M', 30, "gold", "", 2, "GOLD", "", 0, 0,
     matchesClass, 1},
    {"class differs", 'M', 30, "SILVER", "", 2, "GOLD", "", 0, 0, matchesClass,
     0},
    {"class not trimmed", 'M', 30, "GOLD", "", 2, "GOLD ", "", 0, 0,
     matchesClass, 0},
    {"no key needed", 'M', 30, "", "", 2, "", "", 0, 0, matchesKey, 1},
    {"key held", 'M', 30, "", "VIP", 2, "", "VIP", 0, 0, matchesKey, 1},
    {"key not held", 'M', 30, "", "OTHER", 2, "", "VIP", 0, 0, matchesKey, 0},
    {"ages 0/0 admit 255", 'M', 255, "", "", 2, "", "", 0, 0, matchesAge, 1},
    {"ages 0/0 admit 0", 'M', 0, "", "", 2, "", "", 0, 0, matchesAge, 1},
    {"-5..10 admits 0", 'M', 0, "", "", 2, "", "", -5, 10, matchesAge, 1},
    {"-5..10 admits 10", 'M', 10, "", "", 2, "", "", -5, 10, matchesAge, 1},
    {"-5..10 refuses 11", 'M', 11, "", "", 2, "", "", -5, 10, matchesAge, 0},
    {"21/0 refuses 21", 'M', 21, "", "", 2, "", "", 21, 0, matchesAge, 0},
    {"21/0 refuses 0", 'M', 0, "", "", 2, "", "", 21, 0, matchesAge, 0},
    {"0/30 admits 0", 'M', 0, "", "", 2, "", "", 0, 30, matchesAge, 1},
    {"0/30 admits 30", 'M', 30, "", "", 2, "", "", 0, 30, matchesAge, 1},
    {"0/30 refuses 31", 'M', 31, "", "", 2, "", "", 0, 30, matchesAge, 0},
    {"0/17 admits 17", 'M', 17, "", "", 2, "", "", 0, 17, matchesAge, 1},
    {"18/18 refuses 17", 'M', 17, "", "", 2, "", "", 18, 18, matchesAge, 0},
    {"18/18 admits 18", 'M', 18, "", "", 2, "", "", 18, 18, matchesAge, 1},
    {"18/18 refuses 19", 'M', 19, "", "", 2, "", "", 18, 18, matchesAge, 0},
    {"200 is not clipped to 99", 'M', 200, "", "", 2, "", "", 18, 99,
     matchesAge, 0},
    {"200 within 18..255", 'M', 200, "", "", 2, "", "", 18, 255, matchesAge, 1},
};

// Each test runs on the real host, as a routine of a channel whose user
// the row describes.
class CriteriaTest : public ::testing::Test {
 protected:
  // A call the host recorded as misuse fails the test even when every answer was right.
  void TearDown() override { EXPECT_THAT(host.calls().misuse, IsEmpty()); }

  // Replaces the user and rewrites the whole record, so many rows can run in one fixture without
  // leftovers from the row before.
  void setScene(const Row& row) {
    std::vector<std::string> keys;
    // An empty name must give an empty list, not a list with one nameless key.
    if (*row.heldKey != '\0') keys.emplace_back(row.heldKey);
    host.setUser(channel, bbs::testing::TestRoot::account(
                              "ALICE", row.age, row.sex, row.userClass, keys));
    // The record is reused from row to row; clearing it first leaves no tail of a longer class or
    // key behind a shorter one.
    std::memset(record.get(), 0, sizeof(MailingRecord));
    record->sex = row.recordSex;
    // strcpy checks no bounds, so a row's class and key must fit their fields together with the
    // NUL.
    std::strcpy(record->userClass, row.recordClass);
    std::strcpy(record->userKey, row.recordKey);
    record->minAge = row.minAge;
    record->maxAge = row.maxAge;
  }

  // The module's answer for the record, asked in the channel's context.
  int ask(int (*test)(const MailingRecord&)) {
    // Neither 0 nor 1, so a test that was never run cannot pass for an answer.
    int answer = -1;
    host.onChannel(channel, [&] { answer = test(*record); });
    return answer;
  }

  torvstest::ModuleHost host;
  // Initialised from host, which therefore has to be declared before it.
  bbs::ChannelId channel =
      host.channel(bbs::testing::TestRoot::account("ALICE"));
  // Keeps its contents between calls of ask, so a test can change one field after setScene and ask
  // again.
  std::unique_ptr<MailingRecord> record = std::make_unique<MailingRecord>();
};

TEST_F(CriteriaTest, EachCriterionAndTheirCombination) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    setScene(row);
    EXPECT_EQ(ask(row.test), row.expected);
    // For "21/0 refuses 21" both calls must give 0: the age alone decides, as sex 2, no class and
    // no key let the user through.
    EXPECT_EQ(ask(torvsh::matchesCriteria), row.expected);
  }
}

TEST_F(CriteriaTest, AllFourMustPass) {
  // The lower-case sex and class must pass inside the combined test too. The test pointer is null
  // because ask is given matchesCriteria directly.
  const Row all = {"all",  'f',   40, "GOLD", "VIP",   1,
                   "gold", "VIP", 30, 50,     nullptr, 1};
  setScene(all);
  EXPECT_EQ(ask(torvsh::matchesCriteria), 1);
  // Age 40 now lies just above the limit while the other three criteria still pass, so the age
  // alone turns the answer to 0.
  record->maxAge = 39;
  EXPECT_EQ(ask(torvsh::matchesCriteria), 0);
}

TEST_F(CriteriaTest, TheHostIsNotAskedForTheKeyOnceSexOrClassFailed) {
  struct Case {
    const char* name;
    int16_t recordSex;
    const char* recordClass;
    // Serves as the expected answer as well: the user holds VIP and the ages are open, so the one
    // case that reaches the key question also passes.
    int keyQuestions;
  };
  const Case cases[] = {{"sex fails", 1, "", 0},
                        {"class fails", 0, "SILVER", 0},
                        {"both pass", 0, "GOLD", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Row row = {c.name,        'M',   30, "GOLD", "VIP",   c.recordSex,
                     c.recordClass, "VIP", 0,  0,      nullptr, 0};
    setScene(row);
    // Cleared after setScene, so that the count covers only what ask causes.
    host.calls().clearCalls();
    EXPECT_EQ(ask(torvsh::matchesCriteria), c.keyQuestions);
    EXPECT_EQ(host.calls().count("userHasKey"), c.keyQuestions);
  }
}

TEST_F(CriteriaTest, AKeyThatFailsEndsTheTestBeforeTheAge) {
  // Age 30 would fail 0..10 as well, so the answer 0 does not tell which criterion refused; the
  // call counts below do.
  const Row row = {"key fails", 'M',   30, "", "",      2,
                   "",          "VIP", 0,  10, nullptr, 0};
  setScene(row);
  host.calls().clearCalls();
  EXPECT_EQ(ask(torvsh::matchesCriteria), 0);
  EXPECT_EQ(host.calls().count("userHasKey"), 1);
  EXPECT_EQ(host.calls().count("userAccount"), 0)
      << "sex 2 and no class ask nothing";
}

}  // namespace
