// User marks and the identifier counter in the host's user database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/module_state.h"
#include "module/real_host.h"
#include "torvsh.h"

namespace {

using ::testing::IsEmpty;
using torvsh::UserMark;
using Bytes = std::vector<uint8_t>;

// Copies the raw bytes into a UserMark instead of casting the pointer, so the vector's alignment
// does not matter. The length is not checked: the caller must pass at least sizeof(UserMark)
// bytes.
UserMark markOf(const Bytes& bytes) {
  UserMark mark;
  std::memcpy(&mark, bytes.data(), sizeof mark);
  return mark;
}

// A user database in which a read for a key that is not stored finds a
// record of another module, as a database whose key matched loosely would.
class ForeignRecordHost : public torvstest::HostWrapper {
 public:
  // A RecordingHost is itself a HostWrapper, so without the cast the copy constructor would be the
  // closer match; the cast picks the constructor that puts this object on top of the recorder.
  explicit ForeignRecordHost(torvstest::RecordingHost& recorder)
      : HostWrapper(static_cast<host::HostServices&>(recorder)),
        recorder_(recorder) {}
  int readByKey(void* dest, size_t capacity, const void* keyValue,
                int16_t keyNumber, int16_t operation) override {
    // The real read goes first, so a stored record wins over the made-up one even while
    // foreignOnMiss is set.
    int found =
        HostWrapper::readByKey(dest, capacity, keyValue, keyNumber, operation);
    if (!foreignOnMiss || found ||
        recorder_.currentDataFile() != recorder_.userDatabaseHandle()) {
      return found;
    }
    UserMark foreign{};
    // The key must be laid out like a UserMark, whose first field is the user id. The made-up
    // record thus has the right user and the wrong tag, so that comparing the tag is what tells it
    // apart.
    std::memcpy(foreign.userId, keyValue, sizeof foreign.userId);
    std::strcpy(foreign.moduleTag, "OTHERMOD");
    foreign.lastId = 4242;
    std::memcpy(dest, &foreign, std::min(capacity, sizeof foreign));
    ++foreignReads;
    return 1;
  }
  bool foreignOnMiss = false;
  int foreignReads = 0;

 private:
  torvstest::RecordingHost& recorder_;
};

// The module on the real host; each operation runs as a routine of one
// channel, and the marks are read from the root's user database.
class MarksTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The depth is read before shutdown, while the count of live blocks has to wait until the
    // module's shut-down routine has had its chance to free them.
    EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
    host.shutdown();
    EXPECT_EQ(host.calls().liveBlocks(), 0u);
    EXPECT_THAT(host.calls().misuse, IsEmpty());
  }
  // Stores a record in the user database as a module would.
  void seed(const char* userId, const char* tag, int32_t lastId) {
    UserMark mark{};
    std::strcpy(mark.userId, userId);
    std::strcpy(mark.moduleTag, tag);
    mark.lastId = lastId;
    run([&] {
      host::HostServices& h = host::hostServices();
      h.selectDataFile(h.userDatabase());
      EXPECT_EQ(h.insertRecord(&mark, sizeof mark), 1);
      h.restoreDataFile();
    });
    // Drops the insertRecord logged just above, so that a test's writes() counts start from zero
    // after seeding.
    host.calls().clearCalls();
  }
  // Looks up by user id and tag together, in a zeroed key whose last byte strncpy never reaches,
  // so both texts stay terminated. Answers nullopt when no such record exists.
  std::optional<Bytes> stored(const char* userId,
                              const char* tag = torvsh::kModuleTag) {
    UserMark key{};
    std::strncpy(key.userId, userId, sizeof key.userId - 1);
    std::strncpy(key.moduleTag, tag, sizeof key.moduleTag - 1);
    return host.stored(bbs::kUserDatabaseName, &key);
  }
  size_t storedCount() { return host.storedAll(bbs::kUserDatabaseName).size(); }
  // Removes the user's mark as a module would, without counting it.
  void forget(const char* userId) {
    UserMark key{};
    std::strcpy(key.userId, userId);
    std::strcpy(key.moduleTag, torvsh::kModuleTag);
    run([&] {
      host::HostServices& h = host::hostServices();
      h.selectDataFile(h.userDatabase());
      UserMark found{};
      // This read makes the record current for deleteRecord. ASSERT_EQ returns from the lambda on
      // a miss, so the delete is then not reached.
      ASSERT_EQ(h.readByKey(&found, sizeof found, &key, 0, host::kReadEqual),
                1);
      EXPECT_EQ(h.deleteRecord(), 1);
      h.restoreDataFile();
    });
  }
  void run(const std::function<void()>& fn) { host.onChannel(channel, fn); }
  template <typename Fn>
  auto call(Fn fn) {
    // The result is created first and assigned inside the routine, so fn must return a
    // default-constructible, assignable type; use run for a void function.
    decltype(fn()) result{};
    run([&] { result = fn(); });
    return result;
  }
  int writes(const char* operation) { return host.calls().count(operation); }
  // A record as the channel area holds it before anyone set it.
  static UserMark garbage() {
    // With 0xA5 in every byte no text field has a terminator and lastId is not a plausible number,
    // so a field the module forgets to fill shows up in the comparisons.
    UserMark mark;
    std::memset(&mark, 0xA5, sizeof mark);
    return mark;
  }

  // Must stay declared before host: members are initialised in order, and the lambda below sets
  // this pointer during host's construction. Declared later, its nullptr initialiser would wipe
  // the pointer out again. ModuleHost owns the wrapper, so this is a borrowed pointer.
  ForeignRecordHost* foreign = nullptr;  // set as host is built
  torvstest::ModuleHost host{[this](torvstest::RecordingHost& recorder) {
    auto wrapper = std::make_unique<ForeignRecordHost>(recorder);
    foreign = wrapper.get();
    return wrapper;
  }};
  bbs::ChannelId channel =
      host.channel(bbs::testing::TestRoot::account("SYSOP"));
};

TEST_F(MarksTest, AFirstReadCreatesTheMarkWithLastIdOneAtOnce) {
  UserMark mark = garbage();

  // The result tells the two cases apart: 0 when the mark had to be created, 1 when it was found.
  EXPECT_EQ(call([&] { return torvsh::readUserMark("ALICE", mark); }), 0);

  EXPECT_EQ(mark.lastId, 1);
  const std::optional<Bytes> bytes = stored("ALICE");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 59u);
  // The key fields are whole texts: no garbage after their terminators.
  UserMark expected{};
  std::strcpy(expected.userId, "ALICE");
  std::strcpy(expected.moduleTag, "TORVSH");
  expected.lastId = 1;
  // Compares the entire 59-byte record against a zeroed one, so the bytes behind "ALICE" and
  // "TORVSH" must be zero too, although the caller's record came in filled with 0xA5.
  EXPECT_EQ(std::memcmp(bytes->data(), &expected, 59), 0);
}

TEST_F(MarksTest, AStoredMarkIsReadAsItIs) {
  seed("ALICE", "TORVSH", 150);
  UserMark mark = garbage();

  EXPECT_EQ(call([&] { return torvsh::readUserMark("ALICE", mark); }), 1);

  EXPECT_EQ(mark.lastId, 150);
  EXPECT_STREQ(mark.userId, "ALICE");
  EXPECT_EQ(writes("insertRecord"), 0);
}

// The caller sets just lastId; the write fills in the two key fields. Had it read the stored
// record into the caller's mark, 100 would come back here instead of 170.
TEST_F(MarksTest, WriteUpdatesAStoredMarkAndLeavesTheCallersRecord) {
  seed("BOB", "TORVSH", 100);
  UserMark mark{};
  mark.lastId = 170;

  run([&] { torvsh::writeUserMark("BOB", mark); });

  EXPECT_EQ(markOf(*stored("BOB")).lastId, 170);
  EXPECT_EQ(writes("updateRecord"), 1);
  EXPECT_EQ(writes("insertRecord"), 0);
  EXPECT_EQ(mark.lastId, 170);
  EXPECT_STREQ(mark.userId, "BOB");
  EXPECT_STREQ(mark.moduleTag, "TORVSH");
}

// The key fields arrive as garbage, so finding the record under CAROL also shows that the write
// replaced them before inserting.
TEST_F(MarksTest, WriteInsertsAMarkThatIsNotStored) {
  UserMark mark = garbage();
  mark.lastId = 105;

  run([&] { torvsh::writeUserMark("CAROL", mark); });

  ASSERT_TRUE(stored("CAROL").has_value());
  EXPECT_EQ(markOf(*stored("CAROL")).lastId, 105);
  EXPECT_EQ(writes("insertRecord"), 1);
}

TEST_F(MarksTest, AnOverlongUserIdIsCutToItsField) {
  const std::string longId(40, 'Z');
  UserMark mark = garbage();

  run([&] { torvsh::readUserMark(longId.c_str(), mark); });

  // 40 characters are cut to 29, which leaves room for the terminator. Building a std::string
  // relies on that terminator being there.
  EXPECT_EQ(std::string(mark.userId), std::string(29, 'Z'));
  EXPECT_TRUE(stored(std::string(29, 'Z').c_str()).has_value());
}

TEST_F(MarksTest, OtherModulesRecordsOfTheSameUserStayUntouched) {
  seed("ALICE", "OTHERMOD", 9);
  UserMark mark = garbage();

  // The answer is 0 although ALICE has a record, because that one carries another tag. From here
  // on she has two records, and the write must reach the second.
  EXPECT_EQ(call([&] { return torvsh::readUserMark("ALICE", mark); }), 0);
  mark.lastId = 120;
  run([&] { torvsh::writeUserMark("ALICE", mark); });

  EXPECT_EQ(markOf(*stored("ALICE", "OTHERMOD")).lastId, 9);
  EXPECT_EQ(markOf(*stored("ALICE")).lastId, 120);
}

TEST_F(MarksTest, AFoundRecordWithAnotherTagCountsAsMissing) {
  foreign->foreignOnMiss = true;
  UserMark mark = garbage();

  EXPECT_EQ(call([&] { return torvsh::readUserMark("DAVE", mark); }), 0);
  EXPECT_EQ(foreign->foreignReads, 1);
  EXPECT_EQ(mark.lastId, 1);
  EXPECT_STREQ(mark.moduleTag, "TORVSH");
  ASSERT_TRUE(stored("DAVE").has_value());
  EXPECT_EQ(markOf(*stored("DAVE")).lastId, 1);
  EXPECT_EQ(storedCount(), 1u) << "no record under the foreign tag";

  // The mark has to go so that the write's own lookup misses again. The read inside forget still
  // finds DAVE, so it does not add to foreignReads, and the step from 1 to 2 belongs to
  // writeUserMark.
  forget("DAVE");
  mark.lastId = 130;
  run([&] { torvsh::writeUserMark("DAVE", mark); });
  EXPECT_EQ(foreign->foreignReads, 2);
  EXPECT_EQ(writes("updateRecord"), 0);
  // Nothing clears the log in between, so the two inserts are one from readUserMark and one from
  // writeUserMark.
  EXPECT_EQ(writes("insertRecord"), 2);
  EXPECT_EQ(markOf(*stored("DAVE")).lastId, 130);
}

TEST_F(MarksTest, TheCounterStartsAtOneHundredAndCountsUp) {
  EXPECT_EQ(call([&] { return torvsh::nextMailingId(); }), 100);
  // The counter's record holds the number handed out last, not the next one: 100 after the first
  // call, 102 after the third.
  EXPECT_EQ(markOf(*stored(torvsh::kCounterUser)).lastId, 100);
  EXPECT_EQ(call([&] { return torvsh::nextMailingId(); }), 101);
  EXPECT_EQ(call([&] { return torvsh::nextMailingId(); }), 102);
  EXPECT_EQ(markOf(*stored(torvsh::kCounterUser)).lastId, 102);
  EXPECT_EQ(storedCount(), 1u);
}

TEST_F(MarksTest, TheCounterContinuesFromItsStoredValue) {
  seed(torvsh::kCounterUser, "TORVSH", 120);
  EXPECT_EQ(call([&] { return torvsh::nextMailingId(); }), 121);
  EXPECT_EQ(markOf(*stored(torvsh::kCounterUser)).lastId, 121);
}

TEST_F(MarksTest, EveryOperationRestoresTheSelectionItFound) {
  seed("ALICE", "TORVSH", 3);
  UserMark mark{};
  // The list covers both branches of reading and writing: ALICE is seeded, while NEWBIE and OTHER
  // have no record when their turn comes.
  const std::vector<std::pair<const char*, std::function<void()>>> operations =
      {{"read stored", [&] { torvsh::readUserMark("ALICE", mark); }},
       {"read new", [&] { torvsh::readUserMark("NEWBIE", mark); }},
       {"write stored", [&] { torvsh::writeUserMark("ALICE", mark); }},
       {"write new", [&] { torvsh::writeUserMark("OTHER", mark); }},
       {"next id", [&] { torvsh::nextMailingId(); }}};
  const host::DataFileHandle outer = torvsh::state().dataFile;
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    run([&] {
      host::hostServices().selectDataFile(outer);
      operation();
      // run resets the recorded selections first, so a depth of 1 is exactly the outer selection.
      // A missing restore would leave 2, one too many would leave 0.
      EXPECT_EQ(host.calls().dataSelectionDepth(), 1u);
      EXPECT_EQ(host.calls().currentDataFile(), outer);
      host::hostServices().restoreDataFile();
    });
  }
}

}  // namespace
