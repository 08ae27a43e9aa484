// The mailing store: saving, reading, toggling, settling, re-filing and
// deleting mailings in TORVSH.DAT, checked on the bytes the host stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <optional>
#include <vector>

#include "bbshost/text/dates.h"
#include "frame/module_state.h"
#include "module/real_host.h"
#include "support/host_wrapper.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using torvsh::MailingId;
using torvsh::MailingRecord;
using Bytes = std::vector<uint8_t>;
using bbs::packDate;
using bbs::packTime;

// Builds a live record with the identifier and text the test picks. The record starts as all
// zeros, the bytes behind each string's NUL included, which lets tests compare whole records byte
// by byte. Its creation stamp lies in 2023, before the fixture's clock, so a stamp that was kept
// can be told from a fresh one. The text must fit the record together with its NUL, since strcpy
// checks no length.
std::unique_ptr<MailingRecord> newRecord(MailingId id, const char* text) {
  auto record = std::make_unique<MailingRecord>();
  std::memset(record.get(), 0, sizeof(MailingRecord));
  record->active = 1;
  record->mailingId = id;
  std::strcpy(record->fromUser, "SYSOP");
  std::strcpy(record->topic, "Spring sale");
  std::strcpy(record->distribution, "ALL");
  std::strcpy(record->userClass, "GOLD");
  record->minAge = 18;
  record->maxAge = 99;
  record->sex = 2;
  record->daysActive = 30;
  record->createdDate = packDate(2023, 1, 2);
  record->createdTime = packTime(8, 0, 0);
  std::strcpy(record->text, text);
  return record;
}

// Turns stored bytes back into a full record. A stored mailing ends with its text, so at most the
// stored bytes are copied and the remaining part of the record stays zero. That zero tail also
// ends a text that was stored without its NUL.
std::unique_ptr<MailingRecord> asRecord(const Bytes& bytes) {
  auto record = std::make_unique<MailingRecord>();
  std::memset(record.get(), 0, sizeof(MailingRecord));
  std::memcpy(record.get(), bytes.data(),
              std::min(bytes.size(), sizeof(MailingRecord)));
  return record;
}

// The module on the real host, its clock fixed at 2024-03-15 12:30; each
// operation runs as a routine of an operator's channel, and the mailings
// are read from the root's TORVSH.DAT.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.calls().fixedToday = today;
    host.calls().fixedTime = packTime(12, 30, 0);
    host.calls().clearCalls();
  }
  // The selection depth is read while the host still runs. The block count is read after shutdown,
  // when the module must have given back all it allocated, including what it keeps between calls.
  void TearDown() override {
    EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
    host.shutdown();
    EXPECT_EQ(host.calls().liveBlocks(), 0u);
    EXPECT_THAT(host.calls().misuse, IsEmpty());
  }

  // Stores the record, replacing one stored under its identifier.
  void store(const MailingRecord& record, size_t length = 0) {
    // Removing first makes the helper work for a new identifier and for one already stored. The
    // result is ignored because there may be nothing to remove.
    host.erase(torvsh::state().dataFile, &record.mailingId);
    // A length of 0 means the record's natural stored length. Another value lets a test store a
    // record that is cut short, such as one without the text's NUL.
    host.put(torvsh::state().dataFile, &record,
             length != 0 ? length
                         : static_cast<size_t>(torvsh::storedLength(record)));
  }
  void storeNew(MailingId id, const char* text = "Hello") {
    store(*newRecord(id, text));
  }
  // Sets the last identifier handed out, not the next one: after setCounter(104) a new mailing
  // gets 105. The counter is a UserMark row in the user database, found by its user and module
  // tag, and an earlier row is replaced.
  void setCounter(int32_t lastId) {
    torvsh::UserMark mark{};
    std::strcpy(mark.userId, torvsh::kCounterUser);
    std::strcpy(mark.moduleTag, torvsh::kModuleTag);
    mark.lastId = lastId;
    host.erase(host.userDatabase(), &mark);
    host.put(host.userDatabase(), &mark, sizeof mark);
  }
  // Reads the counter row back from the stored bytes. No value means that there is no row, which
  // is different from a row holding 0.
  std::optional<int32_t> counter() {
    torvsh::UserMark key{};
    std::strcpy(key.userId, torvsh::kCounterUser);
    std::strcpy(key.moduleTag, torvsh::kModuleTag);
    const std::optional<Bytes> bytes =
        host.stored(bbs::kUserDatabaseName, &key);
    if (!bytes) return std::nullopt;
    int32_t value = 0;
    // The value is taken from its stored place, offset 55, and not through UserMark, so the row's
    // layout is checked as well. Offset 55 is no multiple of four, hence the memcpy and not a read
    // through an int32_t pointer.
    std::memcpy(&value, bytes->data() + 55, 4);
    return value;
  }
  std::optional<Bytes> stored(MailingId id) {
    return host.stored("TORVSH.DAT", &id);
  }
  std::vector<Bytes> mailings() { return host.storedAll("TORVSH.DAT"); }
  std::vector<Bytes> users() { return host.storedAll(bbs::kUserDatabaseName); }
  // Gives the identifiers in the order in which storedAll returns the records. The tests rely on
  // that order being ascending.
  std::vector<MailingId> storedIds() {
    std::vector<MailingId> ids;
    for (const auto& bytes : mailings()) {
      ids.push_back(asRecord(bytes)->mailingId);
    }
    return ids;
  }

  uint16_t today = packDate(2024, 3, 15);
  torvstest::ModuleHost host;
};

// The second identifier is the largest an int32_t can hold, so the longest number must still fit
// the path. The path is copied into a string inside the call, so the check doesn't depend on the
// returned buffer afterwards.
TEST_F(StoreTest, AttachmentPathIsNamedAfterTheIdentifier) {
  auto path = [&](MailingId id) {
    return host.call([&] { return std::string(torvsh::attachmentPath(id)); });
  };
  EXPECT_EQ(path(100), "TORVSH\\DATA\\100.ATT");
  EXPECT_EQ(path(2147483647), "TORVSH\\DATA\\2147483647.ATT");
}

// With no counter row stored yet, numbering starts at 100. Each save writes the new identifier
// into the caller's record and stamps it with the host's clock in place of the 2023 stamp from
// newRecord. Afterwards the counter holds 101, the last identifier given out.
TEST_F(StoreTest, NewRecordsOnAFreshStoreGet100Then101) {
  host.calls().fixedToday = packDate(2024, 5, 6);
  host.calls().fixedTime = packTime(9, 10, 12);
  auto first = newRecord(torvsh::kUnstoredId, "first");
  auto second = newRecord(torvsh::kUnstoredId, "second");

  host.run([&] { torvsh::saveMailing(*first, 0); });
  host.run([&] { torvsh::saveMailing(*second, 0); });

  EXPECT_EQ(first->mailingId, 100);
  EXPECT_EQ(second->mailingId, 101);
  EXPECT_THAT(storedIds(), ElementsAre(100, 101));
  auto stored100 = asRecord(*stored(100));
  EXPECT_STREQ(stored100->text, "first");
  EXPECT_EQ(stored100->createdDate, packDate(2024, 5, 6));
  EXPECT_EQ(stored100->createdTime, packTime(9, 10, 12));
  EXPECT_EQ(counter(), 101);
}

// An update takes the creation stamp from the stored record and ignores the one the caller brings.
// The 2030 stamp is far from both the stored one and the clock, so the check shows which of the
// three won.
TEST_F(StoreTest, UpdateKeepsTheStoredCreationStamp) {
  setCounter(100);
  storeNew(100, "old text");
  auto changed = newRecord(100, "new text");
  changed->createdDate = packDate(2030, 12, 31);
  changed->createdTime = packTime(23, 59, 58);
  std::strcpy(changed->topic, "Changed");

  host.run([&] { torvsh::saveMailing(*changed, 0); });

  auto after = asRecord(*stored(100));
  EXPECT_EQ(after->createdDate, packDate(2023, 1, 2));
  EXPECT_EQ(after->createdTime, packTime(8, 0, 0));
  EXPECT_STREQ(after->topic, "Changed");
  EXPECT_STREQ(after->text, "new text");
  // The stored stamp is also copied back into the caller's record, so that record matches what is
  // in the file after the save.
  EXPECT_EQ(changed->createdDate, packDate(2023, 1, 2));
  EXPECT_EQ(mailings().size(), 1u);
  EXPECT_EQ(counter(), 100) << "an update hands out no identifier";
}

// The scan buffer is shared by the module's operations, so a short record read after a long one
// must not keep the long one's tail. The 3000 letters of mailing 100 reach far beyond the text of
// mailing 101.
TEST_F(StoreTest, ReadsIntoTheScanBufferLeaveNothingOfAnEarlierRecord) {
  const std::string longText(3000, 'L');
  storeNew(100, longText.c_str());
  storeNew(101, "Hi");
  auto update = newRecord(101, "Hi");

  // Each operation first reads the long mailing into the scan buffer, then
  // one that reads the short one over it.
  ASSERT_EQ(host.call([&] { return torvsh::toggleActive(100, nullptr); }), 1);
  host.run([&] { torvsh::saveMailing(*update, 0); });
  const MailingRecord& scan = *torvsh::state().scanRecord;
  EXPECT_EQ(scan.mailingId, 101);
  EXPECT_STREQ(scan.text, "Hi");
  // "Hi" takes bytes 0 and 1 and its NUL byte 2. Byte 3 is the first one that the read of mailing
  // 101 doesn't supply, and it would still be an L if the buffer were not cleared.
  EXPECT_EQ(scan.text[3], '\0') << "left over from mailing 100";

  // Fills the scan buffer with the long text again, so that the second half doesn't profit from
  // the clearing done in the first.
  ASSERT_EQ(host.call([&] { return torvsh::toggleActive(100, nullptr); }), 1);
  const MailingId first = 100;
  // With 100 gone, 101 is the only mailing left for the nightly routine to read, and whatever
  // remains in the buffer came from before that read.
  ASSERT_TRUE(host.erase(torvsh::state().dataFile, &first));
  host.run([&] { torvsh::nightlyRoutine(); });
  EXPECT_EQ(scan.text[3], '\0') << "left over from mailing 100";
}

// A record can carry an identifier that was deleted while it was being edited. Saving it doesn't
// bring 103 back but treats it as new: the counter goes from 104 to 105 and the creation date
// becomes today.
TEST_F(StoreTest, AnIdentifierNoLongerStoredIsSavedUnderAFreshOne) {
  setCounter(104);
  storeNew(102);
  auto record = newRecord(103, "was deleted meanwhile");

  host.run([&] { torvsh::saveMailing(*record, 0); });

  EXPECT_EQ(record->mailingId, 105);
  EXPECT_THAT(storedIds(), ElementsAre(102, 105));
  EXPECT_EQ(asRecord(*stored(105))->createdDate, today);
}

// The stored size is the fixed part plus the text plus one NUL: 462 bytes for an empty text, 463
// for one letter and 15462 for 15000 letters.
TEST_F(StoreTest, StoredLengthIsFixedPartTextAndItsNul) {
  struct Case {
    size_t textLength;
    size_t storedBytes;
  };
  for (const Case& c : {Case{0, 462}, Case{1, 463}, Case{15000, 15462}}) {
    SCOPED_TRACE(c.textLength);
    auto record = newRecord(torvsh::kUnstoredId, "");
    // Only the letters are written. The NUL behind them is there because newRecord left the whole
    // text area zero.
    std::memset(record->text, 'x', c.textLength);
    host.run([&] { torvsh::saveMailing(*record, 0); });
    const std::optional<Bytes> bytes = stored(record->mailingId);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.storedBytes);
    EXPECT_EQ(bytes->back(), 0);
  }
}

// The prompt needs both a nonzero confirm argument and a channel without the quiet flag. The three
// cases turn off one condition at a time, and the last two must send nothing.
TEST_F(StoreTest, ConfirmSendsPrompt25UnlessTheChannelAsksForQuiet) {
  struct Case {
    int16_t confirm;
    uint32_t flags;
    const char* sent;
  };
  // Prompt 25 of the module's message file.
  const std::string stored = "\x1b[1;32mMailing stored.\x1b[0m\r\n";
  for (const Case& c : {Case{1, 0, stored.c_str()},
                        Case{1, host::kFlagQuietSave, ""}, Case{0, 0, ""}}) {
    SCOPED_TRACE(testing::Message() << c.confirm << " " << c.flags);
    const bbs::ChannelId channel =
        host.channel(bbs::testing::TestRoot::account("SYSOP"));
    // The flags belong to the channel, so each case opens a channel of its own and closes it
    // again. No setting or output carries over to the next case.
    host.host().setChannelFlags(channel, c.flags);
    auto record = newRecord(torvsh::kUnstoredId, "x");
    host.onChannel(channel, [&] { torvsh::saveMailing(*record, c.confirm); });
    EXPECT_EQ(host.host().takeOutput(channel), c.sent);
    host.host().closeChannel(channel);
  }
}

// Reading must fill the whole buffer, not only the part the record covers. Otherwise a text stored
// without its NUL would run on into old bytes.
TEST_F(StoreTest, ReadMailingClearsTheBufferBeyondTheStoredRecord) {
  storeNew(100, "abc");
  // A stored record that ends without its text's NUL.
  auto unterminated = newRecord(101, "wxyz");
  store(*unterminated, torvsh::kMailingFixedSize + 4);
  auto buffer = std::make_unique<MailingRecord>();

  for (MailingId id : {100, 101}) {
    SCOPED_TRACE(id);
    // A nonzero pattern in all bytes makes each byte that the read leaves alone visible.
    std::memset(buffer.get(), 0xA5, sizeof(MailingRecord));
    ASSERT_EQ(host.call([&] { return torvsh::readMailing(id, *buffer); }), 1);
    EXPECT_EQ(buffer->mailingId, id);
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.get());
    // Both records end at the same offset: "abc" with its NUL and "wxyz" without one are four
    // bytes each. One limit therefore serves both passes.
    const size_t end = torvsh::kMailingFixedSize + 4;
    for (size_t i = end; i < sizeof(MailingRecord); ++i) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
  }
  // The buffer still holds mailing 101 from the last pass. Its text ends after four letters only
  // because the byte behind them was cleared.
  EXPECT_STREQ(buffer->text, "wxyz");
}

// The missing identifier 101 lies between two stored ones. A lookup that accepted the next higher
// key would find 102 here and fail the test.
TEST_F(StoreTest, ExistsAndReadFindExactlyTheStoredIdentifiers) {
  storeNew(100, "a");
  storeNew(102, "b");
  auto buffer = std::make_unique<MailingRecord>();

  EXPECT_EQ(host.call([&] { return torvsh::mailingExists(100); }), 1);
  EXPECT_EQ(host.call([&] { return torvsh::mailingExists(101); }), 0);
  EXPECT_EQ(host.call([&] { return torvsh::readMailing(102, *buffer); }), 1);
  EXPECT_STREQ(buffer->text, "b");
  EXPECT_EQ(host.call([&] { return torvsh::readMailing(101, *buffer); }), 0);
}

// Toggling rewrites the record, so the whole stored byte string is compared and not just the flag.
// A wrong length or a damaged text would show in the final comparison.
TEST_F(StoreTest, TogglingTwiceLeavesEveryStoredByteAsItWas) {
  auto record = newRecord(100, "Some longer text that must survive.");
  record->reserved[0] = 0;
  store(*record);
  const Bytes before = *stored(100);
  // The value -7 is neither 0 nor 1, so the checks below prove that the new state was written to
  // the caller.
  int16_t state = -7;

  ASSERT_EQ(host.call([&] { return torvsh::toggleActive(100, &state); }), 1);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(asRecord(*stored(100))->active, 0);
  ASSERT_EQ(host.call([&] { return torvsh::toggleActive(100, &state); }), 1);
  EXPECT_EQ(state, 1);

  EXPECT_EQ(*stored(100), before);
}

// Toggling depends on whether active is zero, not on its exact value: 5 counts as live and becomes
// 0.
TEST_F(StoreTest, ToggleMakesAnyNonzeroActiveHeld) {
  auto record = newRecord(100, "x");
  record->active = 5;
  store(*record);
  int16_t state = -7;
  ASSERT_EQ(host.call([&] { return torvsh::toggleActive(100, &state); }), 1);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(asRecord(*stored(100))->active, 0);
}

TEST_F(StoreTest, MissingIdentifiersReturnZeroAndChangeNothing) {
  setCounter(100);
  storeNew(100, "only");
  host.writeFile("TORVSH\\DATA\\999.ATT", "stray");
  const auto mailingsBefore = mailings();
  const auto usersBefore = users();
  auto buffer = std::make_unique<MailingRecord>();
  int16_t state = -7;

  const std::vector<std::pair<const char*, std::function<int()>>> operations = {
      {"toggleActive", [&] { return torvsh::toggleActive(999, &state); }},
      {"settleAttachment", [&] { return torvsh::settleAttachment(999); }},
      {"refileMailing", [&] { return torvsh::refileMailing(999); }},
      {"deleteMailing", [&] { return torvsh::deleteMailing(999); }},
      {"mailingExists", [&] { return torvsh::mailingExists(999); }},
      {"readMailing", [&] { return torvsh::readMailing(999, *buffer); }}};
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.call(operation), 0);
    EXPECT_EQ(mailings(), mailingsBefore);
    EXPECT_EQ(users(), usersBefore);
  }
  // A failed toggle leaves the caller's state variable as it was, so callers may rely on it only
  // after a result of 1.
  EXPECT_EQ(state, -7);
  const torvstest::RecordingHost& calls = host.calls();
  // The counts go further than the snapshots above: a write that stored the same bytes again would
  // leave the snapshots equal but would still be counted here.
  EXPECT_EQ(calls.count("insertRecord") + calls.count("updateRecord") +
                calls.count("deleteRecord") + calls.count("removeFile") +
                calls.count("renameFile"),
            0);
  EXPECT_EQ(host.readFile("TORVSH\\DATA\\999.ATT"), "stray");
}

// Refiling moves the mailing from 105 to 121, the counter's 120 plus one, and gives it a new
// creation stamp. The attachment moves along, since its path is made from the identifier. The
// mailing is held beforehand, which shows that refiling doesn't activate it.
TEST_F(StoreTest, RefileGivesTheNextIdentifierAndTodaysStamp) {
  setCounter(120);
  auto original = newRecord(105, "Refile me");
  original->active = 0;
  std::strcpy(original->attachmentName, "PRICES.TXT");
  store(*original);
  host.writeFile("TORVSH\\DATA\\105.ATT", "price list");
  host.calls().fixedToday = packDate(2024, 7, 1);
  host.calls().fixedTime = packTime(14, 2, 4);

  ASSERT_EQ(host.call([&] { return torvsh::refileMailing(105); }), 1);

  EXPECT_THAT(storedIds(), ElementsAre(121));
  EXPECT_EQ(counter(), 121);
  auto refiled = asRecord(*stored(121));
  EXPECT_EQ(refiled->createdDate, packDate(2024, 7, 1));
  EXPECT_EQ(refiled->createdTime, packTime(14, 2, 4));
  EXPECT_EQ(host.readFile("TORVSH\\DATA\\121.ATT"), "price list");
  EXPECT_FALSE(host.readFile("TORVSH\\DATA\\105.ATT").has_value());
  // Every other field travels unchanged.
  original->mailingId = 121;
  original->createdDate = refiled->createdDate;
  original->createdTime = refiled->createdTime;
  // Once the three changed fields are copied over, the records can be compared whole. This works
  // because both are zero wherever no field or text was written.
  EXPECT_EQ(std::memcmp(refiled.get(), original.get(), sizeof(MailingRecord)),
            0);
}

// A missing attachment file is no failure. The mailing still moves, and no empty file appears
// under the new identifier.
TEST_F(StoreTest, RefileWithoutAnAttachmentFileCreatesNone) {
  setCounter(120);
  storeNew(105);
  ASSERT_EQ(host.call([&] { return torvsh::refileMailing(105); }), 1);
  EXPECT_THAT(storedIds(), ElementsAre(121));
  EXPECT_FALSE(host.readFile("TORVSH\\DATA\\121.ATT").has_value());
}

// Shows how the file is walked by key. kReadGreater finds the first identifier above the given
// one, so a start at 99 includes 100. The mailings are stored out of order to prove that the order
// comes from the key.
TEST_F(StoreTest, AWalkFromNinetyNineReadsAscendingAndStops) {
  for (MailingId id : {103, 100, 250, 101}) storeNew(id);
  MailingRecord& scan = *torvsh::state().scanRecord;
  std::vector<MailingId> seen;

  host.run([&] {
    host::HostServices& h = host::hostServices();
    h.selectDataFile(torvsh::state().dataFile);
    MailingId key = 99;
    // Each pass takes the identifier just read as the next starting point: 99 finds 100, 100 finds
    // 101, then 103 and 250. After 250 nothing is greater, the read returns 0 and the loop ends.
    while (h.readByKey(&scan, torvsh::kMailingBufferSize, &key, 0,
                       host::kReadGreater)) {
      key = scan.mailingId;
      seen.push_back(key);
    }
    h.restoreDataFile();
  });

  EXPECT_THAT(seen, ElementsAre(100, 101, 103, 250));
}

// Selections of data files nest, so an operation that returns without its restore would leave the
// caller working on the wrong file. The list runs the successful path and the path for a missing
// identifier, where an early return could skip the restore.
TEST_F(StoreTest, EveryOperationRestoresTheSelectionItFound) {
  setCounter(110);
  storeNew(100);
  storeNew(101);
  auto buffer = std::make_unique<MailingRecord>();
  int16_t state = 0;
  // The host had its user database selected when it called the module.
  const host::DataFileHandle outer = host.userDatabase();
  // The order matters, because the operations share one store. Mailing 100 is updated, read,
  // toggled and settled before it is deleted, and refiling uses up 101. Identifier 5 is never
  // stored.
  const std::vector<std::pair<const char*, std::function<void()>>> operations =
      {{"save new",
        [&] { torvsh::saveMailing(*newRecord(torvsh::kUnstoredId, "n"), 0); }},
       {"save existing", [&] { torvsh::saveMailing(*newRecord(100, "u"), 0); }},
       {"exists", [&] { torvsh::mailingExists(100); }},
       {"exists missing", [&] { torvsh::mailingExists(5); }},
       {"read", [&] { torvsh::readMailing(100, *buffer); }},
       {"read missing", [&] { torvsh::readMailing(5, *buffer); }},
       {"toggle", [&] { torvsh::toggleActive(100, &state); }},
       {"toggle missing", [&] { torvsh::toggleActive(5, &state); }},
       {"settle", [&] { torvsh::settleAttachment(100); }},
       {"settle missing", [&] { torvsh::settleAttachment(5); }},
       {"refile", [&] { torvsh::refileMailing(101); }},
       {"refile missing", [&] { torvsh::refileMailing(5); }},
       {"delete", [&] { torvsh::deleteMailing(100); }},
       {"delete missing", [&] { torvsh::deleteMailing(5); }}};
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    host.run([&] {
      host::hostServices().selectDataFile(outer);
      // Clearing after the outer selection keeps it out of the counts, which then cover the
      // operation alone. The depth is still 1 because of that outer selection.
      host.calls().clearCalls();
      operation();
      EXPECT_EQ(host.calls().dataSelectionDepth(), 1u);
      EXPECT_EQ(host.calls().currentDataFile(), outer);
      EXPECT_EQ(host.calls().count("selectDataFile"),
                host.calls().count("restoreDataFile"));
      host::hostServices().restoreDataFile();
    });
  }
}

// Mailing 101 and its file prove that only the given identifier is touched. A second delete of 100
// finds nothing and returns 0.
TEST_F(StoreTest, DeletingAMailingRemovesItsAttachmentOnly) {
  storeNew(100);
  storeNew(101);
  host.writeFile("TORVSH\\DATA\\100.ATT", "file of 100");
  host.writeFile("TORVSH\\DATA\\101.ATT", "file of 101");

  EXPECT_EQ(host.call([&] { return torvsh::deleteMailing(100); }), 1);

  EXPECT_THAT(storedIds(), ElementsAre(101));
  EXPECT_FALSE(host.readFile("TORVSH\\DATA\\100.ATT").has_value());
  EXPECT_EQ(host.readFile("TORVSH\\DATA\\101.ATT"), "file of 101");
  EXPECT_EQ(host.call([&] { return torvsh::deleteMailing(100); }), 0);
}

// Having no file to remove doesn't turn the delete into a failure: the result is 1, as with an
// attachment.
TEST_F(StoreTest, DeletingWithoutAnAttachmentFileStillDeletes) {
  storeNew(100);
  EXPECT_EQ(host.call([&] { return torvsh::deleteMailing(100); }), 1);
  EXPECT_THAT(storedIds(), IsEmpty());
}

// A host that refuses the writes a test names, and forwards the rest.
class RefusingHost : public torvstest::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  // All switches start off, so a new wrapper forwards everything. A test may flip them between
  // calls, and a refused call returns 0 without reaching the host beneath.
  bool inserts = false, updates = false, deletes = false, renames = false;
  int insertRecord(const void* record, int length) override {
    return inserts ? 0 : HostWrapper::insertRecord(record, length);
  }
  int updateRecord(const void* record, int length) override {
    return updates ? 0 : HostWrapper::updateRecord(record, length);
  }
  int deleteRecord() override {
    return deletes ? 0 : HostWrapper::deleteRecord();
  }
  int renameFile(const char* from, const char* to) override {
    return renames ? 0 : HostWrapper::renameFile(from, to);
  }
};

// Delete has three results: 1 for deleted, 0 for not found and -1 for refused by the host. After a
// refusal the mailing still exists, so its file must exist too.
TEST_F(StoreTest, AnAttachmentStaysWhenTheHostRefusedTheDelete) {
  storeNew(100);
  host.writeFile("TORVSH\\DATA\\100.ATT", "keep me");
  RefusingHost refusing(*torvstest::testHost());
  refusing.deletes = true;
  // Declared after the refusing host, so it is destroyed first and the wrapper outlives its use.
  torvstest::ScopedTestHost wrapped(refusing);

  EXPECT_EQ(host.call([&] { return torvsh::deleteMailing(100); }), -1);

  EXPECT_TRUE(stored(100).has_value());
  EXPECT_EQ(host.readFile("TORVSH\\DATA\\100.ATT"), "keep me");
}

// Settling brings the record in line with the file on disk. With a file, a held mailing goes live
// and keeps its attachment name. Without one the name is cleared and active stays as it was, so a
// held mailing remains held and a live one remains live.
TEST_F(StoreTest, SettlingFollowsTheAttachmentFile) {
  struct Case {
    const char* name;
    int16_t active;
    bool filePresent;
    int result;
    int16_t activeAfter;
    const char* nameAfter;
  };
  const Case cases[] = {
      {"held, file present", 0, true, 1, 1, "PRICES.TXT"},
      {"held, file missing", 0, false, 0, 0, ""},
      {"live, file missing", 1, false, 0, 1, ""},
      {"live, file present", 1, true, 1, 1, "PRICES.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = newRecord(130, "with file");
    record->active = c.active;
    std::strcpy(record->attachmentName, "PRICES.TXT");
    store(*record);
    // Removes the file a previous case may have left. A path that doesn't exist is no error for
    // this call.
    std::filesystem::remove(host.hostPath("TORVSH\\DATA\\130.ATT"));
    if (c.filePresent) host.writeFile("TORVSH\\DATA\\130.ATT", "data");

    EXPECT_EQ(host.call([&] { return torvsh::settleAttachment(130); }),
              c.result);

    auto after = asRecord(*stored(130));
    EXPECT_EQ(after->active, c.activeAfter);
    EXPECT_STREQ(after->attachmentName, c.nameAfter);
    EXPECT_STREQ(after->text, "with file");
    // The text "with file" has 9 characters on top of the 462 bytes of an empty mailing. Clearing
    // the attachment name doesn't change the length, as the name lies in the fixed part.
    EXPECT_EQ(stored(130)->size(), 462u + 9u);
  }
}

// Refiling either happens completely or leaves the mailing, its bytes and its file as they were.
// In the rename case record writes still work, so nothing stored before the refusal may remain
// under 121.
TEST_F(StoreTest, ARefusedRefileKeepsTheMailingUnderItsOldIdentifier) {
  struct Case {
    const char* name;
    bool inserts, updates, deletes, renames;
  };
  const Case cases[] = {
      {"every write refused", true, true, true, true},
      {"updates refused", false, true, false, false},
      {"rename refused", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& bytes : mailings()) {
      // The key is read straight from the stored bytes: the identifier follows the two bytes of
      // active. mailings() returned a copy, so erasing during the loop doesn't disturb it.
      ASSERT_TRUE(host.erase(torvsh::state().dataFile, bytes.data() + 2));
    }
    setCounter(120);
    auto original = newRecord(105, "Refile me");
    std::strcpy(original->attachmentName, "PRICES.TXT");
    store(*original);
    host.writeFile("TORVSH\\DATA\\105.ATT", "price list");
    const Bytes before = *stored(105);
    RefusingHost refusing(*torvstest::testHost());
    refusing.inserts = c.inserts;
    refusing.updates = c.updates;
    refusing.deletes = c.deletes;
    refusing.renames = c.renames;
    torvstest::ScopedTestHost wrapped(refusing);

    EXPECT_EQ(host.call([&] { return torvsh::refileMailing(105); }), 0);

    EXPECT_THAT(storedIds(), ElementsAre(105));
    EXPECT_EQ(*stored(105), before);
    EXPECT_EQ(host.readFile("TORVSH\\DATA\\105.ATT"), "price list");
    EXPECT_FALSE(host.readFile("TORVSH\\DATA\\121.ATT").has_value());
  }
}

// One store goes through three stages: updates refused, inserts refused, and nothing refused. The
// stages build on each other, because the counter keeps what an earlier stage did to it.
TEST_F(StoreTest, RefusedWritesAreReportedAndStoreNothingHalfway) {
  setCounter(120);
  storeNew(100);
  RefusingHost refusing(*torvstest::testHost());
  torvstest::ScopedTestHost wrapped(refusing);
  int16_t state = -7;

  refusing.updates = true;
  // The counter cannot advance: no mailing may take an identifier that a
  // later save would be handed again.
  EXPECT_EQ(host.call([&] {
    return torvsh::saveMailing(*newRecord(torvsh::kUnstoredId, "new"), 0);
  }),
            0);
  EXPECT_EQ(host.call([&] {
    return torvsh::saveMailing(*newRecord(100, "changed"), 0);
  }),
            0);
  EXPECT_EQ(host.call([&] { return torvsh::toggleActive(100, &state); }), 0);
  EXPECT_EQ(state, -7);
  host.writeFile("TORVSH\\DATA\\100.ATT", "data");
  // The file is there, so settling would normally return 1. The result is 0 because the host
  // refused to store the settled record.
  EXPECT_EQ(host.call([&] { return torvsh::settleAttachment(100); }), 0);
  EXPECT_THAT(storedIds(), ElementsAre(100));
  EXPECT_STREQ(asRecord(*stored(100))->text, "Hello");
  EXPECT_EQ(counter(), 120);

  refusing.updates = false;
  refusing.inserts = true;
  EXPECT_EQ(host.call([&] {
    return torvsh::saveMailing(*newRecord(torvsh::kUnstoredId, "new"), 0);
  }),
            0);
  // The counter could advance this time, but the insert was refused. Identifier 121 is used up
  // although no mailing carries it.
  EXPECT_THAT(storedIds(), ElementsAre(100));

  refusing.inserts = false;
  EXPECT_EQ(host.call([&] {
    return torvsh::saveMailing(*newRecord(torvsh::kUnstoredId, "new"), 0);
  }),
            1);
  // The next save gets 122 and leaves a gap at 121. Gaps are allowed; an identifier handed out
  // twice is not.
  EXPECT_THAT(storedIds(), ElementsAre(100, 122));
}

}  // namespace
