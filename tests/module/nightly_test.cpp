// The nightly sweep: which mailings it deletes, and what it leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "frame/module_state.h"
#include "support/fake_host.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using torvsh::MailingId;
using torvsh::MailingRecord;
using torvstest::FakeHost;

class NightlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torvsh::moduleStartup();
    host.clearCalls();
  }
  void TearDown() override {
    EXPECT_EQ(host.dataSelectionDepth(), 0u);
    torvsh::shutdownRoutine();
    EXPECT_EQ(host.liveBlocks(), 0u);
    EXPECT_THAT(host.misuse, IsEmpty());
  }

  // Stores a mailing created `age` days before today (negative: after).
  void store(MailingId id, int16_t active, int32_t age, int32_t daysActive) {
    auto record = std::make_unique<MailingRecord>();
    std::memset(record.get(), 0, sizeof(MailingRecord));
    record->active = active;
    record->mailingId = id;
    record->createdDate =
        host.dayCountToDate(host.dateToDayCount(host.todayValue) - age);
    record->daysActive = daysActive;
    std::strcpy(record->text, "text");
    host.mailings().put(record.get(), torvsh::storedLength(*record));
  }
  std::vector<MailingId> storedIds() {
    std::vector<MailingId> ids;
    for (const auto& bytes : host.mailings().all()) {
      MailingId id = 0;
      std::memcpy(&id, bytes.data() + 2, sizeof id);
      ids.push_back(id);
    }
    return ids;
  }

  FakeHost host;
  torvstest::ScopedTestHost install{host};
};

TEST_F(NightlyTest, DecidesByActiveDaysAgeAndLiveFlag) {
  struct Case {
    const char* name;
    int16_t active;
    int32_t age;
    int32_t daysActive;
    bool kept;
  };
  const Case cases[] = {
      {"never expires, old", 1, 3000, 0, true},
      {"never expires, held", 0, 0, 0, false},
      {"5 days, age 0", 1, 0, 5, true},
      {"5 days, age 5", 1, 5, 5, true},
      {"5 days, age 6", 1, 6, 5, false},
      {"360 days, age 361", 1, 361, 360, false},
      {"held today", 0, 0, 30, false},
      {"held, created in the future", 0, -3, 30, false},
      {"live, created in the future", 1, -3, 5, true},
      {"future, never expires", 1, -400, 0, true},
      {"negative days, created today", 1, 0, -1, false},
      {"negative days, created earlier", 1, 10, -20, false},
      {"any nonzero active is live", 7, 1, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.mailings().records.clear();
    store(100, c.active, c.age, c.daysActive);
    torvsh::nightlyRoutine();
    EXPECT_EQ(host.mailings().size(), c.kept ? 1u : 0u);
  }
}

TEST_F(NightlyTest, TheAgeIsASixteenBitDifference) {
  // 1980-01-01 to 2100-01-01 is 43829 days, which as a signed 16-bit
  // difference reads -21707: not older than five days.
  host.todayValue = FakeHost::packDate(2100, 1, 1);
  auto record = std::make_unique<MailingRecord>();
  std::memset(record.get(), 0, sizeof(MailingRecord));
  record->active = 1;
  record->mailingId = 100;
  record->createdDate = FakeHost::packDate(1980, 1, 1);
  record->daysActive = 5;
  host.mailings().put(record.get(), torvsh::storedLength(*record));

  torvsh::nightlyRoutine();

  EXPECT_THAT(storedIds(), ElementsAre(100));
}

TEST_F(NightlyTest, RunsOfDeletionsGoAndTheSurvivorsBetweenStay) {
  // due: held or expired; kept: live and within its days.
  const bool due[] = {true, true, false, true, true, true, false, true, false};
  std::vector<MailingId> expected;
  for (size_t i = 0; i < std::size(due); ++i) {
    const MailingId id = static_cast<MailingId>(100 + 3 * i);
    if (due[i]) {
      store(id, i % 2 ? 0 : 1, 40, 30);
    } else {
      store(id, 1, 10, 30);
      expected.push_back(id);
    }
  }

  torvsh::nightlyRoutine();

  EXPECT_THAT(storedIds(), ElementsAreArray(expected));
  EXPECT_EQ(host.count("today"), static_cast<int>(std::size(due)))
      << "today is asked anew for every mailing";
  EXPECT_EQ(host.mailings().deleteCount, 6);
}

TEST_F(NightlyTest, AnEmptyFileIsSelectedAndRestoredOnly) {
  torvsh::nightlyRoutine();
  EXPECT_THAT(host.callLog,
              ElementsAre("selectDataFile", "readByKey", "restoreDataFile"));
}

TEST_F(NightlyTest, RestoresTheSelectionItFound) {
  store(100, 0, 0, 0);
  store(101, 1, 0, 0);
  const host::DataFileHandle outer = host.userDatabase();
  host.selectDataFile(outer);

  torvsh::nightlyRoutine();

  EXPECT_EQ(host.dataSelectionDepth(), 1u);
  EXPECT_EQ(host.currentDataFile(), outer);
  host.restoreDataFile();
  EXPECT_THAT(storedIds(), ElementsAre(101));
}

TEST_F(NightlyTest, DeletedMailingsTakeTheirAttachmentsAlong) {
  store(100, 0, 0, 0);
  store(101, 1, 0, 0);
  store(102, 1, 9, 3);
  for (const char* path : {"TORVSH\\DATA\\100.ATT", "TORVSH\\DATA\\101.ATT",
                           "TORVSH\\DATA\\102.ATT"}) {
    host.writeFile(path, "data");
  }

  torvsh::nightlyRoutine();

  EXPECT_THAT(storedIds(), ElementsAre(101));
  EXPECT_FALSE(host.readFile("TORVSH\\DATA\\100.ATT").has_value());
  EXPECT_EQ(host.readFile("TORVSH\\DATA\\101.ATT"), "data");
  EXPECT_FALSE(host.readFile("TORVSH\\DATA\\102.ATT").has_value());
}

TEST_F(NightlyTest, TouchesNoUsersMark) {
  torvsh::UserMark mark{};
  std::strcpy(mark.userId, "ALICE");
  std::strcpy(mark.moduleTag, "TORVSH");
  mark.lastId = 100;
  host.users().put(&mark, sizeof mark);
  const auto before = host.users().records;
  store(100, 0, 0, 0);

  torvsh::nightlyRoutine();

  EXPECT_EQ(host.users().records, before);
  EXPECT_THAT(host.audit, IsEmpty());
}

}  // namespace
