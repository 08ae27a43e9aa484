// The nightly sweep: which mailings it deletes, and what it leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "bbshost/text/dates.h"
#include "frame/module_state.h"
#include "module/real_host.h"
#include "torvsh.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using torvsh::MailingId;
using torvsh::MailingRecord;

// The module on the real host, its clock fixed at 2024-03-15; the sweep is
// the host's nightly run, and what it left is read from the root.
class NightlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module must see the same day that store counts back from, or the ages in the tests would
    // be off by the difference.
    host.calls().fixedToday = today;
    // Forgets the calls made while the module started, which the test of the whole call log
    // depends on.
    host.calls().clearCalls();
  }
  void TearDown() override {
    EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
    host.shutdown();
    EXPECT_EQ(host.calls().liveBlocks(), 0u);
    EXPECT_THAT(host.calls().misuse, IsEmpty());
  }

  // Stores a mailing created `age` days before today (negative: after).
  void store(MailingId id, int16_t active, int32_t age, int32_t daysActive,
             std::optional<uint16_t> created = std::nullopt) {
    auto record = std::make_unique<MailingRecord>();
    std::memset(record.get(), 0, sizeof(MailingRecord));
    record->active = active;
    record->mailingId = id;
    // An explicit created date wins and age is then ignored. Otherwise age 5 gives 2024-03-10 and
    // age -3 gives 2024-03-18.
    record->createdDate =
        created.value_or(bbs::dayCountToDate(bbs::dateToDayCount(today) - age));
    record->daysActive = daysActive;
    std::strcpy(record->text, "text");
    // put goes past the recorder, so storing adds nothing to the call counts. The length is asked
    // for once the text is in place.
    host.put(torvsh::state().dataFile, record.get(),
             static_cast<size_t>(torvsh::storedLength(*record)));
  }
  std::vector<MailingId> storedIds() {
    std::vector<MailingId> ids;
    for (const auto& bytes : host.storedAll("TORVSH.DAT")) {
      MailingId id = 0;
      // The id follows the two-byte active field, hence offset 2. storedAll answers in key order,
      // so the tests can compare whole sequences.
      std::memcpy(&id, bytes.data() + 2, sizeof id);
      ids.push_back(id);
    }
    return ids;
  }
  // The host's nightly run of the module's routine.
  void sweep() { host.host().runNightly(); }
  std::filesystem::path file(const char* name) {
    return host.root().root() / "TORVSH" / "DATA" / name;
  }

  uint16_t today = bbs::packDate(2024, 3, 15);
  torvstest::ModuleHost host;
};

TEST_F(NightlyTest, DecidesByActiveDaysAgeAndLiveFlag) {
  struct Case {
    const char* name;
    int16_t active;
    int32_t age;
    int32_t daysActive;
    bool kept;
  };
  // A mailing is kept when active is nonzero and either daysActive is 0 or the age is not above
  // daysActive. With 5 days, age 5 stays and age 6 goes; with -1 days even age 0 is too old.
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
    // Each case gets its own id, from 100 up, because kept mailings of earlier cases remain in the
    // file and are swept again.
    const MailingId id = static_cast<MailingId>(100 + (&c - cases));
    store(id, c.active, c.age, c.daysActive);
    sweep();
    EXPECT_EQ(host.stored("TORVSH.DAT", &id).has_value(), c.kept);
  }
}

TEST_F(NightlyTest, TheAgeIsASixteenBitDifference) {
  // 1980-01-01 to 2100-01-01 is 43829 days, which as a signed 16-bit
  // difference reads -21707: not older than five days.
  host.calls().fixedToday = bbs::packDate(2100, 1, 1);
  // The age argument of 0 is unused here, as the date is given. 43829 - 65536 = -21707, which is
  // below 5; a wider difference would delete the mailing.
  store(100, 1, 0, 5, bbs::packDate(1980, 1, 1));

  sweep();

  EXPECT_THAT(storedIds(), ElementsAre(100));
}

TEST_F(NightlyTest, RunsOfDeletionsGoAndTheSurvivorsBetweenStay) {
  // due: held or expired; kept: live and within its days.
  const bool due[] = {true, true, false, true, true, true, false, true, false};
  std::vector<MailingId> expected;
  for (size_t i = 0; i < std::size(due); ++i) {
    const MailingId id = static_cast<MailingId>(100 + 3 * i);
    if (due[i]) {
      // Odd positions are held and even ones are live but 40 days old with 30 allowed, so the runs
      // mix both reasons for deletion.
      store(id, i % 2 ? 0 : 1, 40, 30);
    } else {
      store(id, 1, 10, 30);
      expected.push_back(id);
    }
  }

  sweep();

  // Positions 2, 6 and 8 survive, which are ids 106, 118 and 124. A sweep that lost its place
  // after a delete would skip a neighbour in the runs of two and three.
  EXPECT_THAT(storedIds(), ElementsAreArray(expected));
  EXPECT_EQ(host.calls().count("today"), static_cast<int>(std::size(due)))
      << "today is asked anew for every mailing";
  EXPECT_EQ(host.calls().count("deleteRecord"), 6);
}

TEST_F(NightlyTest, AnEmptyFileIsSelectedAndRestoredOnly) {
  sweep();
  // One lookup that finds nothing ends the sweep: the date is not asked, and the selection is
  // still given back.
  EXPECT_THAT(host.calls().callLog,
              ElementsAre("selectDataFile", "readByKey", "restoreDataFile"));
}

TEST_F(NightlyTest, RestoresTheSelectionItFound) {
  store(100, 0, 0, 0);
  store(101, 1, 0, 0);
  const host::DataFileHandle outer = host.userDatabase();
  const bbs::ChannelId channel =
      host.channel(bbs::testing::TestRoot::account("SYSOP"));

  host.onChannel(channel, [&] {
    host::hostServices().selectDataFile(outer);
    // Called directly rather than through runNightly, so that a selection of the caller's is open
    // around it. Mailing 100 is deleted on the way, so the check covers a sweep that changes the
    // file.
    torvsh::nightlyRoutine();
    EXPECT_EQ(host.calls().dataSelectionDepth(), 1u);
    EXPECT_EQ(host.calls().currentDataFile(), outer);
    host::hostServices().restoreDataFile();
  });

  EXPECT_THAT(storedIds(), ElementsAre(101));
}

TEST_F(NightlyTest, DeletedMailingsTakeTheirAttachmentsAlong) {
  store(100, 0, 0, 0);
  store(101, 1, 0, 0);
  store(102, 1, 9, 3);
  for (const char* path : {"TORVSH\\DATA\\100.ATT", "TORVSH\\DATA\\101.ATT",
                           "TORVSH\\DATA\\102.ATT"}) {
    // Takes the part after the last backslash, such as "100.ATT", since file() already supplies
    // the directories.
    bbs::testing::writeFile(file(std::strrchr(path, '\\') + 1), "data");
  }

  sweep();

  // 100 goes because it is held and 102 because 9 days exceed its 3; the attachment of 101 must
  // keep its content.
  EXPECT_THAT(storedIds(), ElementsAre(101));
  EXPECT_FALSE(std::filesystem::exists(file("100.ATT")));
  EXPECT_EQ(bbs::testing::readFile(file("101.ATT")), "data");
  EXPECT_FALSE(std::filesystem::exists(file("102.ATT")));
}

TEST_F(NightlyTest, TouchesNoUsersMark) {
  torvsh::UserMark mark{};
  std::strcpy(mark.userId, "ALICE");
  std::strcpy(mark.moduleTag, "TORVSH");
  mark.lastId = 100;
  host.put(host.userDatabase(), &mark, sizeof mark);
  const auto before = host.storedAll(bbs::kUserDatabaseName);
  // A held mailing gives the sweep something to delete, with the same id that ALICE's mark holds,
  // so a sweep that adjusted marks to deleted ids would change the bytes compared below.
  store(100, 0, 0, 0);

  sweep();

  EXPECT_EQ(host.storedAll(bbs::kUserDatabaseName), before);
  EXPECT_EQ(host.calls().count("auditEntryV"), 0)
      << "the module audits nothing (the host audits its nightly run)";
}

}  // namespace
