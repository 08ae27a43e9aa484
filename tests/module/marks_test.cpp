// User marks and the identifier counter in the host's user database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "frame/module_state.h"
#include "support/fake_host.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

using ::testing::IsEmpty;
using torvsh::UserMark;
using torvstest::FakeHost;
using torvstest::KeyedFile;

UserMark markOf(const KeyedFile::Bytes& bytes) {
  UserMark mark;
  std::memcpy(&mark, bytes.data(), sizeof mark);
  return mark;
}

// A user database in which a read for a key that is not stored finds a
// record of another module, as a database whose key matched loosely would.
class ForeignRecordHost : public FakeHost {
 public:
  int readByKey(void* dest, size_t capacity, const void* keyValue,
                int16_t keyNumber, int16_t operation) override {
    int found =
        FakeHost::readByKey(dest, capacity, keyValue, keyNumber, operation);
    if (!foreignOnMiss || found ||
        dataFileName(currentDataFile()) != kUserDatabaseName) {
      return found;
    }
    UserMark foreign{};
    std::memcpy(foreign.userId, keyValue, sizeof foreign.userId);
    std::strcpy(foreign.moduleTag, "OTHERMOD");
    foreign.lastId = 4242;
    std::memcpy(dest, &foreign, std::min(capacity, sizeof foreign));
    ++foreignReads;
    return 1;
  }
  bool foreignOnMiss = false;
  int foreignReads = 0;
};

class MarksTest : public ::testing::Test {
 protected:
  void SetUp() override { torvsh::moduleStartup(); }
  void TearDown() override {
    EXPECT_EQ(host.dataSelectionDepth(), 0u);
    torvsh::shutdownRoutine();
    EXPECT_EQ(host.liveBlocks(), 0u);
    EXPECT_THAT(host.misuse, IsEmpty());
  }
  void seed(const char* userId, const char* tag, int32_t lastId) {
    UserMark mark{};
    std::strcpy(mark.userId, userId);
    std::strcpy(mark.moduleTag, tag);
    mark.lastId = lastId;
    host.users().put(&mark, sizeof mark);
  }
  const KeyedFile::Bytes* stored(const char* userId,
                                 const char* tag = torvsh::kModuleTag) {
    return host.users().findTexts(userId, tag);
  }
  // A record as the channel area holds it before anyone set it.
  static UserMark garbage() {
    UserMark mark;
    std::memset(&mark, 0xA5, sizeof mark);
    return mark;
  }

  ForeignRecordHost host;
  torvstest::ScopedTestHost install{host};
};

TEST_F(MarksTest, AFirstReadCreatesTheMarkWithLastIdOneAtOnce) {
  UserMark mark = garbage();

  EXPECT_EQ(torvsh::readUserMark("ALICE", mark), 0);

  EXPECT_EQ(mark.lastId, 1);
  const KeyedFile::Bytes* bytes = stored("ALICE");
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(bytes->size(), 59u);
  // The key fields are whole texts: no garbage after their terminators.
  UserMark expected{};
  std::strcpy(expected.userId, "ALICE");
  std::strcpy(expected.moduleTag, "TORVSH");
  expected.lastId = 1;
  EXPECT_EQ(std::memcmp(bytes->data(), &expected, 59), 0);
}

TEST_F(MarksTest, AStoredMarkIsReadAsItIs) {
  seed("ALICE", "TORVSH", 150);
  UserMark mark = garbage();

  EXPECT_EQ(torvsh::readUserMark("ALICE", mark), 1);

  EXPECT_EQ(mark.lastId, 150);
  EXPECT_STREQ(mark.userId, "ALICE");
  EXPECT_EQ(host.users().insertCount, 0);
}

TEST_F(MarksTest, WriteUpdatesAStoredMarkAndLeavesTheCallersRecord) {
  seed("BOB", "TORVSH", 100);
  UserMark mark{};
  mark.lastId = 170;

  torvsh::writeUserMark("BOB", mark);

  EXPECT_EQ(markOf(*stored("BOB")).lastId, 170);
  EXPECT_EQ(host.users().updateCount, 1);
  EXPECT_EQ(host.users().insertCount, 0);
  EXPECT_EQ(mark.lastId, 170);
  EXPECT_STREQ(mark.userId, "BOB");
  EXPECT_STREQ(mark.moduleTag, "TORVSH");
}

TEST_F(MarksTest, WriteInsertsAMarkThatIsNotStored) {
  UserMark mark = garbage();
  mark.lastId = 105;

  torvsh::writeUserMark("CAROL", mark);

  ASSERT_NE(stored("CAROL"), nullptr);
  EXPECT_EQ(markOf(*stored("CAROL")).lastId, 105);
  EXPECT_EQ(host.users().insertCount, 1);
}

TEST_F(MarksTest, AnOverlongUserIdIsCutToItsField) {
  const std::string longId(40, 'Z');
  UserMark mark = garbage();

  torvsh::readUserMark(longId.c_str(), mark);

  EXPECT_EQ(std::string(mark.userId), std::string(29, 'Z'));
  EXPECT_NE(stored(std::string(29, 'Z').c_str()), nullptr);
}

TEST_F(MarksTest, OtherModulesRecordsOfTheSameUserStayUntouched) {
  seed("ALICE", "OTHERMOD", 9);
  UserMark mark = garbage();

  EXPECT_EQ(torvsh::readUserMark("ALICE", mark), 0);
  mark.lastId = 120;
  torvsh::writeUserMark("ALICE", mark);

  EXPECT_EQ(markOf(*stored("ALICE", "OTHERMOD")).lastId, 9);
  EXPECT_EQ(markOf(*stored("ALICE")).lastId, 120);
}

TEST_F(MarksTest, AFoundRecordWithAnotherTagCountsAsMissing) {
  host.foreignOnMiss = true;
  UserMark mark = garbage();

  EXPECT_EQ(torvsh::readUserMark("DAVE", mark), 0);
  EXPECT_EQ(host.foreignReads, 1);
  EXPECT_EQ(mark.lastId, 1);
  EXPECT_STREQ(mark.moduleTag, "TORVSH");
  ASSERT_NE(stored("DAVE"), nullptr);
  EXPECT_EQ(markOf(*stored("DAVE")).lastId, 1);
  EXPECT_EQ(host.users().size(), 1u) << "no record under the foreign tag";

  host.users().records.clear();
  mark.lastId = 130;
  torvsh::writeUserMark("DAVE", mark);
  EXPECT_EQ(host.foreignReads, 2);
  EXPECT_EQ(host.users().updateCount, 0);
  EXPECT_EQ(host.users().insertCount, 2);
  EXPECT_EQ(markOf(*stored("DAVE")).lastId, 130);
}

TEST_F(MarksTest, TheCounterStartsAtOneHundredAndCountsUp) {
  EXPECT_EQ(torvsh::nextMailingId(), 100);
  EXPECT_EQ(markOf(*stored(torvsh::kCounterUser)).lastId, 100);
  EXPECT_EQ(torvsh::nextMailingId(), 101);
  EXPECT_EQ(torvsh::nextMailingId(), 102);
  EXPECT_EQ(markOf(*stored(torvsh::kCounterUser)).lastId, 102);
  EXPECT_EQ(host.users().size(), 1u);
}

TEST_F(MarksTest, TheCounterContinuesFromItsStoredValue) {
  seed(torvsh::kCounterUser, "TORVSH", 120);
  EXPECT_EQ(torvsh::nextMailingId(), 121);
  EXPECT_EQ(markOf(*stored(torvsh::kCounterUser)).lastId, 121);
}

TEST_F(MarksTest, EveryOperationRestoresTheSelectionItFound) {
  seed("ALICE", "TORVSH", 3);
  UserMark mark{};
  const std::vector<std::pair<const char*, std::function<void()>>> operations =
      {{"read stored", [&] { torvsh::readUserMark("ALICE", mark); }},
       {"read new", [&] { torvsh::readUserMark("NEWBIE", mark); }},
       {"write stored", [&] { torvsh::writeUserMark("ALICE", mark); }},
       {"write new", [&] { torvsh::writeUserMark("OTHER", mark); }},
       {"next id", [&] { torvsh::nextMailingId(); }}};
  const host::DataFileHandle outer = torvsh::state().dataFile;
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    host.selectDataFile(outer);
    operation();
    EXPECT_EQ(host.dataSelectionDepth(), 1u);
    EXPECT_EQ(host.currentDataFile(), outer);
    host.restoreDataFile();
  }
}

}  // namespace
