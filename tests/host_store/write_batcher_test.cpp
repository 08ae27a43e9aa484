// The write batcher: one transaction per database for a burst of writes,
// nothing visible elsewhere before commitAll, and failed commits reported.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/store/write_batcher.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

using Bytes = std::vector<uint8_t>;
using KeyOp = KeyedFile::KeyOp;

std::vector<KeyDef> idKey() { return {KeyDef{{{0, 4, KeyType::int32}}, true}}; }

Bytes record(int32_t id) {
  Bytes r(12, static_cast<uint8_t>(id));
  std::memcpy(r.data(), &id, 4);
  return r;
}

// Rows of the records table, counted through a separate connection.
int64_t countFromOutside(const std::string& path, const char* table) {
  auto db = Database::open(path, OpenMode::openExisting);
  if (!db) {
    ADD_FAILURE() << db.status().message();
    return -1;
  }
  std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
  auto stmt = (*db)->prepare(sql.c_str());
  if (!stmt || stmt->step() != Statement::Step::row) {
    ADD_FAILURE() << "cannot count " << table;
    return -1;
  }
  return stmt->columnInt64(0);
}

int countCommit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;  // let the commit go ahead
}

class WriteBatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<KeyedFile> makeFile(const std::string& name,
                                      WriteBatcher* batcher) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(KeyedFile::create(path, 64, idKey()));
    auto opened = KeyedFile::open(path, batcher);
    EXPECT_TRUE(opened) << opened.status().message();
    return opened ? std::move(opened.value()) : nullptr;
  }

  bbs::testing::TempDir dir_;
  WriteBatcher batcher_;
};

TEST_F(WriteBatcherTest, WritesBecomeVisibleElsewhereOnlyAtCommit) {
  auto first = makeFile("A.DAT", &batcher_);
  auto second = makeFile("B.DAT", &batcher_);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(batcher_.hasPending());

  for (int32_t id = 1; id <= 150; ++id) {
    Bytes r = record(id);
    ASSERT_TRUE(first->insert(r.data(), r.size()));
    if (id % 3 == 0) {
      ASSERT_TRUE(second->insert(r.data(), r.size()));
    }
  }
  EXPECT_TRUE(batcher_.hasPending());
  EXPECT_EQ(batcher_.pendingWrites(), 200u);

  // The writing connection sees its own batch; nobody else does yet.
  const int32_t last = 150;
  EXPECT_TRUE(*first->read(0, &last, KeyOp::equal));
  EXPECT_EQ(countFromOutside(first->path(), "keyed_records"), 0);
  EXPECT_EQ(countFromOutside(second->path(), "keyed_records"), 0);

  ASSERT_TRUE(batcher_.commitAll());
  EXPECT_FALSE(batcher_.hasPending());
  EXPECT_EQ(batcher_.pendingWrites(), 0u);
  EXPECT_EQ(countFromOutside(first->path(), "keyed_records"), 150);
  EXPECT_EQ(countFromOutside(second->path(), "keyed_records"), 50);

  // Update and delete go through the batch too.
  const int32_t seven = 7;
  ASSERT_TRUE(*first->read(0, &seven, KeyOp::equal));
  ASSERT_TRUE(first->deleteCurrent());
  EXPECT_EQ(countFromOutside(first->path(), "keyed_records"), 150);
  ASSERT_TRUE(batcher_.commitAll());
  EXPECT_EQ(countFromOutside(first->path(), "keyed_records"), 149);
}

TEST_F(WriteBatcherTest, HundredInsertsInOneBatchAreOneCommit) {
  struct Run {
    const char* name;
    bool batched;
    int expectedCommits;
  };
  for (const Run& run :
       {Run{"batched", true, 1}, Run{"autocommit", false, 100}}) {
    SCOPED_TRACE(run.name);
    auto file = makeFile(std::string(run.name) + ".DAT",
                         run.batched ? &batcher_ : nullptr);
    ASSERT_TRUE(file);
    int commits = 0;
    sqlite3_commit_hook(file->database().handle(), countCommit, &commits);
    for (int32_t id = 0; id < 100; ++id) {
      Bytes r = record(id);
      ASSERT_TRUE(file->insert(r.data(), r.size()));
    }
    ASSERT_TRUE(batcher_.commitAll());
    EXPECT_EQ(commits, run.expectedCommits);
    EXPECT_EQ(countFromOutside(file->path(), "keyed_records"), 100);
    sqlite3_commit_hook(file->database().handle(), nullptr, nullptr);
  }
}

// A deferred foreign key makes COMMIT itself fail: that database's batch is
// rolled back and reported, and so is the batch of the database attached
// after it, whose writes may record progress over the failed ones. The
// database attached before it stays committed.
TEST_F(WriteBatcherTest, FailedCommitRollsBackAndReports) {
  auto earlier = makeFile("EARLIER.DAT", &batcher_);
  ASSERT_TRUE(earlier);
  Bytes e = record(7);
  ASSERT_TRUE(earlier->insert(e.data(), e.size()));
  const std::string path = dir_.file("host.db");
  auto opened = Database::open(path, OpenMode::createNew);
  ASSERT_TRUE(opened) << opened.status().message();
  Database& db = **opened;
  ASSERT_TRUE(
      db.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
              "CREATE TABLE child(parent_id INTEGER REFERENCES parent(id)"
              " DEFERRABLE INITIALLY DEFERRED);"));
  db.setBatcher(&batcher_);
  auto file = makeFile("OK.DAT", &batcher_);
  ASSERT_TRUE(file);

  Bytes r = record(1);
  ASSERT_TRUE(file->insert(r.data(), r.size()));
  ASSERT_TRUE(db.willWrite());
  ASSERT_TRUE(db.exec("INSERT INTO parent(id) VALUES(1);"));
  ASSERT_TRUE(db.willWrite());
  ASSERT_TRUE(db.exec("INSERT INTO child(parent_id) VALUES(42);"));

  Status status = batcher_.commitAll();
  ASSERT_FALSE(status);
  EXPECT_NE(status.message().find(path), std::string::npos) << status.message();
  EXPECT_NE(status.message().find("rolled back"), std::string::npos)
      << status.message();
  EXPECT_FALSE(batcher_.hasPending());
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(countFromOutside(path, "parent"), 0);
  EXPECT_EQ(countFromOutside(path, "child"), 0);
  EXPECT_EQ(countFromOutside(file->path(), "keyed_records"), 0);
  EXPECT_FALSE(file->database().inTransaction());
  EXPECT_EQ(countFromOutside(earlier->path(), "keyed_records"), 1);

  // The next batch on the same database works normally.
  ASSERT_TRUE(db.willWrite());
  ASSERT_TRUE(db.exec("INSERT INTO parent(id) VALUES(2);"));
  ASSERT_TRUE(batcher_.commitAll());
  EXPECT_EQ(countFromOutside(path, "parent"), 1);
}

// When the transaction under a batch ends behind the batcher's back (SQLite
// does this itself on some I/O errors), the lost writes are reported, not
// passed off as committed.
TEST_F(WriteBatcherTest, TransactionLostBeforeCommitIsReported) {
  auto file = makeFile("LOST.DAT", &batcher_);
  ASSERT_TRUE(file);
  Bytes r = record(1);
  ASSERT_TRUE(file->insert(r.data(), r.size()));
  ASSERT_TRUE(file->database().exec("ROLLBACK"));
  Status status = batcher_.commitAll();
  ASSERT_FALSE(status);
  EXPECT_NE(status.message().find("writes are lost"), std::string::npos)
      << status.message();

  // Lost in the middle of a batch: reported at the next commit although the
  // later writes commit.
  ASSERT_TRUE(file->insert(r.data(), r.size()));
  ASSERT_TRUE(file->database().exec("ROLLBACK"));
  Bytes r2 = record(2);
  ASSERT_TRUE(file->insert(r2.data(), r2.size()));
  status = batcher_.commitAll();
  ASSERT_FALSE(status);
  EXPECT_NE(status.message().find("earlier writes are lost"), std::string::npos)
      << status.message();
  EXPECT_EQ(countFromOutside(file->path(), "keyed_records"), 1);
  EXPECT_TRUE(batcher_.commitAll());
}

TEST_F(WriteBatcherTest, ClosingAFileCommitsItsPendingWrites) {
  auto file = makeFile("CLOSE.DAT", &batcher_);
  ASSERT_TRUE(file);
  const std::string path = file->path();
  Bytes r = record(5);
  ASSERT_TRUE(file->insert(r.data(), r.size()));
  file.reset();
  EXPECT_FALSE(batcher_.hasPending());
  EXPECT_EQ(countFromOutside(path, "keyed_records"), 1);
  EXPECT_TRUE(batcher_.commitAll());
}

TEST(WriteBatcherLifetime, BatcherDestroyedFirstCommitsAndDetaches) {
  bbs::testing::TempDir dir;
  const std::string path = dir.file("EARLY.DAT");
  ASSERT_TRUE(KeyedFile::create(path, 64, idKey()));
  auto batcher = std::make_unique<WriteBatcher>();
  auto opened = KeyedFile::open(path, batcher.get());
  ASSERT_TRUE(opened);
  KeyedFile& file = **opened;
  Bytes r = record(1);
  ASSERT_TRUE(file.insert(r.data(), r.size()));
  batcher.reset();
  EXPECT_EQ(file.database().batcher(), nullptr);
  EXPECT_EQ(countFromOutside(path, "keyed_records"), 1);
  // Later writes commit by themselves.
  Bytes r2 = record(2);
  ASSERT_TRUE(file.insert(r2.data(), r2.size()));
  EXPECT_EQ(countFromOutside(path, "keyed_records"), 2);
}

// A write operation of several statements inside a batch is a savepoint:
// when it fails, its own statements are undone and the batch's earlier
// writes stay.
TEST_F(WriteBatcherTest, FailedOperationInsideBatchKeepsEarlierWrites) {
  const std::string path = dir_.file("ops.db");
  auto opened = Database::open(path, OpenMode::createNew);
  ASSERT_TRUE(opened);
  Database& db = **opened;
  ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER UNIQUE);"));
  db.setBatcher(&batcher_);
  {
    auto tx = WriteTransaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1);"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = WriteTransaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2);"));
    ASSERT_FALSE(db.exec("INSERT INTO t VALUES(1);"));
    // Dropped without commit: rolled back to its savepoint.
  }
  EXPECT_TRUE(db.inTransaction());
  ASSERT_TRUE(batcher_.commitAll());
  EXPECT_EQ(countFromOutside(path, "t"), 1);
}

// --- reads ---

// Another process's connection to the same file.
std::unique_ptr<KeyedFile> otherConnection(const std::string& path) {
  auto opened = KeyedFile::open(path, nullptr);
  EXPECT_TRUE(opened) << opened.status().message();
  return opened ? std::move(opened.value()) : nullptr;
}

std::vector<int32_t> walk(KeyedFile& file) {
  std::vector<int32_t> ids;
  int32_t after = INT32_MIN;
  for (;;) {
    auto found = file.read(0, &after, KeyOp::greater);
    EXPECT_TRUE(found) << found.status().message();
    if (!found || !found.value()) break;
    std::memcpy(&after, file.current().data(), 4);
    ids.push_back(after);
  }
  return ids;
}

TEST_F(WriteBatcherTest, ReadsShareOneReadTransactionUntilTheCommitPoint) {
  auto file = makeFile("r.dat", &batcher_);
  auto other = otherConnection(dir_.file("r.dat"));
  for (int32_t id : {1, 2}) {
    Bytes r = record(id);
    ASSERT_TRUE(other->insert(r.data(), r.size()));
  }
  EXPECT_EQ(walk(*file), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(batcher_.hasOpenReads());
  EXPECT_FALSE(batcher_.hasPending());
  EXPECT_TRUE(file->database().inTransaction());
  // Within the read transaction the snapshot holds; a commit elsewhere is
  // seen once the read has ended.
  Bytes three = record(3);
  ASSERT_TRUE(other->insert(three.data(), three.size()));
  EXPECT_EQ(walk(*file), (std::vector<int32_t>{1, 2}));
  batcher_.endReads();
  EXPECT_FALSE(batcher_.hasOpenReads());
  EXPECT_FALSE(file->database().inTransaction());
  EXPECT_EQ(walk(*file), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_TRUE(batcher_.commitAll());
  EXPECT_FALSE(file->database().inTransaction());
}

// The first write after reads must not turn the read transaction into a
// write one: another connection committed meanwhile, so SQLite would
// refuse that (a stale snapshot). The write ends the read and begins anew.
TEST_F(WriteBatcherTest, WriteAfterReadsSurvivesACommitElsewhere) {
  auto file = makeFile("w.dat", &batcher_);
  auto other = otherConnection(dir_.file("w.dat"));
  Bytes one = record(1);
  ASSERT_TRUE(other->insert(one.data(), one.size()));
  EXPECT_EQ(walk(*file), (std::vector<int32_t>{1}));
  Bytes two = record(2);
  ASSERT_TRUE(other->insert(two.data(), two.size()));
  Bytes three = record(3);
  Status inserted = file->insert(three.data(), three.size());
  ASSERT_TRUE(inserted) << inserted.message();
  EXPECT_EQ(walk(*file), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_TRUE(batcher_.commitAll());
  EXPECT_EQ(countFromOutside(dir_.file("w.dat"), "keyed_records"), 3);
}

// A walk steps one cursor; a write on the file, or the end of the read
// transaction, resets it, and the walk goes on from where it was with what
// the file holds then.
TEST_F(WriteBatcherTest, WalkGoesOnCorrectlyAcrossWritesAndCommitPoints) {
  auto file = makeFile("s.dat", &batcher_);
  auto other = otherConnection(dir_.file("s.dat"));
  for (int32_t id : {10, 20, 30, 40, 50}) {
    Bytes r = record(id);
    ASSERT_TRUE(other->insert(r.data(), r.size()));
  }
  auto next = [&](int32_t after) -> int32_t {
    auto found = file->read(0, &after, KeyOp::greater);
    EXPECT_TRUE(found) << found.status().message();
    if (!found || !found.value()) return -1;
    int32_t id = 0;
    std::memcpy(&id, file->current().data(), 4);
    return id;
  };
  EXPECT_EQ(next(0), 10);
  EXPECT_EQ(next(10), 20);
  // A write of this connection ahead of the cursor.
  Bytes r25 = record(25);
  ASSERT_TRUE(file->insert(r25.data(), r25.size()));
  EXPECT_EQ(next(20), 25);
  EXPECT_EQ(next(25), 30);
  ASSERT_TRUE(batcher_.commitAll());
  // Another connection's writes ahead of the cursor, after the commit point.
  int32_t forty = 40;
  ASSERT_TRUE(other->read(0, &forty, KeyOp::equal));
  ASSERT_TRUE(other->deleteCurrent());
  Bytes r35 = record(35);
  ASSERT_TRUE(other->insert(r35.data(), r35.size()));
  EXPECT_EQ(next(30), 35);
  EXPECT_EQ(next(35), 50);
  // A read of another record in between does not disturb the walk.
  int32_t ten = 10;
  ASSERT_TRUE(file->read(0, &ten, KeyOp::equal).value());
  EXPECT_EQ(next(50), -1);
  EXPECT_FALSE(file->hasCurrent());
  EXPECT_EQ(next(10), 20);
}

// Equal non-unique keys: greater skips every record of the key it was
// given, whichever way the walk came.
TEST_F(WriteBatcherTest, WalkOverEqualKeysSkipsThemAll) {
  const std::string path = dir_.file("n.dat");
  ASSERT_TRUE(
      KeyedFile::create(path, 64, {KeyDef{{{4, 2, KeyType::int16}}, false}}));
  auto opened = KeyedFile::open(path, &batcher_);
  ASSERT_TRUE(opened);
  KeyedFile& file = *opened.value();
  const std::vector<std::pair<int32_t, int16_t>> rows = {
      {1, 5}, {2, 7}, {3, 5}, {4, 9}, {5, 7}};
  for (auto [id, group] : rows) {
    Bytes r = record(id);
    std::memcpy(r.data() + 4, &group, 2);
    ASSERT_TRUE(file.insert(r.data(), r.size()));
  }
  ASSERT_TRUE(batcher_.commitAll());
  std::vector<int32_t> seen;
  int16_t after = INT16_MIN;
  for (;;) {
    auto found = file.read(0, &after, KeyOp::greater);
    ASSERT_TRUE(found);
    if (!found.value()) break;
    int32_t id = 0;
    std::memcpy(&id, file.current().data(), 4);
    std::memcpy(&after, file.current().data() + 4, 2);
    seen.push_back(id);
  }
  // The earliest inserted record of each key.
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 4}));
}

// Once its owner stops writes, the open batch is rolled back on every
// database and every later write is refused with the owner's status,
// beginning nothing; reads go on.
TEST_F(WriteBatcherTest, ARefusingBatcherDropsTheOpenBatchAndBeginsNoWrite) {
  auto first = makeFile("A.DAT", &batcher_);
  auto second = makeFile("B.DAT", &batcher_);
  ASSERT_TRUE(first && second);
  Bytes one = record(1), two = record(2);
  ASSERT_TRUE(first->insert(one.data(), one.size()));
  ASSERT_TRUE(second->insert(one.data(), one.size()));
  batcher_.rollbackAll();
  batcher_.refuseWrites(Status::error("no more writes"));
  EXPECT_FALSE(batcher_.hasPending());
  EXPECT_EQ(batcher_.pendingWrites(), 0u);
  EXPECT_TRUE(batcher_.refusing());

  Status refused = first->insert(two.data(), two.size());
  EXPECT_EQ(refused.message(), "no more writes");
  EXPECT_FALSE(batcher_.hasPending());
  auto found = first->read(0, &one[0], KeyOp::equal);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  EXPECT_FALSE(found.value());
  EXPECT_TRUE(batcher_.commitAll().isOk());
  EXPECT_EQ(countFromOutside(first->path(), "keyed_records"), 0);
  EXPECT_EQ(countFromOutside(second->path(), "keyed_records"), 0);
}

}  // namespace
}  // namespace bbs
