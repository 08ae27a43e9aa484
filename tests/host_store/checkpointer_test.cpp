// The background checkpointer: WAL frames reach the database file from its
// thread while the writing connection stays open, no committed write is
// lost however checkpoints and commits interleave, and a file that leaves
// it (detached, closed, or the checkpointer gone) checkpoints by itself
// again.

#include "bbshost/store/checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bbshost/store/database.h"
#include "bbshost/store/write_batcher.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

using namespace std::chrono_literals;

// Creates a new file holding the one table these tests fill. A failed open is recorded with
// ADD_FAILURE and returned as null, because gtest's ASSERT macros cannot be used in a function
// that returns a value. Callers therefore check for null before going on.
std::unique_ptr<Database> makeDb(const std::string& path) {
  auto db = Database::open(path, OpenMode::createNew);
  if (!db) {
    ADD_FAILURE() << db.status().message();
    return nullptr;
  }
  EXPECT_TRUE(db.value()
                  ->exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, "
                         "data BLOB NOT NULL)")
                  .isOk());
  return std::move(db.value());
}

// Inserts count rows of about one page each, committing every perCommit.
void writeRows(Database& db, int count, int perCommit) {
  // Each blob is 3000 bytes, so 1500 rows come to about 4.5 million bytes. The file size checks
  // below depend on that figure.
  auto stmt = db.prepare("INSERT INTO rows(data) VALUES(zeroblob(3000))");
  ASSERT_TRUE(stmt.isOk()) << stmt.status().message();
  // A count of 10 with perCommit 5 gives two transactions of five rows. When the count does not
  // divide evenly, the j < count test makes the last transaction shorter.
  for (int i = 0; i < count; i += perCommit) {
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").isOk());
    for (int j = i; j < count && j < i + perCommit; ++j) {
      ASSERT_TRUE(stmt->run().isOk());
    }
    ASSERT_TRUE(db.exec("COMMIT").isOk());
  }
}

// Counts through a second connection, which sees only committed rows, whether they are still in
// the WAL or already in the database file. The -1 returned on failure can never equal a real
// count.
int64_t rowsFromOutside(const std::string& path) {
  auto db = Database::open(path, OpenMode::openExisting);
  if (!db) {
    ADD_FAILURE() << db.status().message();
    return -1;
  }
  auto stmt = (*db)->prepare("SELECT COUNT(*) FROM rows");
  if (!stmt || stmt->step() != Statement::Step::row) {
    ADD_FAILURE() << "cannot count rows";
    return -1;
  }
  return stmt->columnInt64(0);
}

// A healthy file gives "ok". Failures come back as text too, so the caller's EXPECT_EQ prints the
// reason.
std::string integrity(const std::string& path) {
  auto db = Database::open(path, OpenMode::openExisting);
  if (!db) return db.status().message();
  auto stmt = (*db)->prepare("PRAGMA integrity_check");
  if (!stmt || stmt->step() != Statement::Step::row) return "cannot check";
  return stmt->columnText(0);
}

// Measures the main database file alone, not its WAL. The error_code overload turns a missing file
// into 0 instead of an exception.
uintmax_t fileSize(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Polls every 2 ms, because checkpoints finish on another thread at no fixed moment. After 20
// seconds it returns false, so a checkpoint that never comes fails the test instead of hanging it.
template <typename Done>
bool waitFor(Done done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(CheckpointerTest, CopiesTheWalIntoTheFileWhileTheWriterStaysOpen) {
  testing::TempDir dir;
  const std::string path = dir.file("c.db");
  auto db = makeDb(path);
  ASSERT_NE(db, nullptr);
  // A long interval: only a full WAL or requestNow() starts a checkpoint.
  Checkpointer checkpointer(std::chrono::hours(1));
  db->setCheckpointer(&checkpointer);
  EXPECT_EQ(db->checkpointer(), &checkpointer);
  const uintmax_t before = fileSize(path);

  writeRows(*db, 1500, 100);
  ASSERT_TRUE(waitFor([&] { return checkpointer.completed() >= 1; }));
  // The bound is 3,000,000 bytes although 4,500,000 were written, which leaves room for rows
  // committed after the checkpoint and still waiting in the WAL.
  EXPECT_GT(fileSize(path), before + 1000 * 3000)
      << "the rows reached the database file itself";
  EXPECT_EQ(rowsFromOutside(path), 1500);

  writeRows(*db, 10, 5);
  // The counter is read before the request. Read afterwards, it might already include the
  // requested checkpoint, and the wait would then look for one more that nothing starts.
  uint64_t done = checkpointer.completed();
  checkpointer.requestNow();
  ASSERT_TRUE(waitFor([&] { return checkpointer.completed() > done; }));
  db.reset();
  EXPECT_EQ(rowsFromOutside(path), 1510);
  EXPECT_EQ(integrity(path), "ok");
}

TEST(CheckpointerTest, NoWriteIsLostWhileCheckpointsRunBetweenCommits) {
  testing::TempDir dir;
  const std::string path = dir.file("busy.db");
  auto db = makeDb(path);
  ASSERT_NE(db, nullptr);
  // With a 1 ms interval the timer keeps firing while the loop below is writing, so checkpoints
  // meet commits at arbitrary points.
  Checkpointer checkpointer(std::chrono::milliseconds(1));
  WriteBatcher batcher;
  db->setBatcher(&batcher);
  db->setCheckpointer(&checkpointer);
  auto stmt = db->prepare("INSERT INTO rows(data) VALUES(randomblob(500))");
  ASSERT_TRUE(stmt.isOk());
  int written = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 20; ++i) {
      // Each insert is announced with willWrite() first, and commitAll() then ends the round's
      // batch of 20.
      ASSERT_TRUE(db->willWrite().isOk());
      ASSERT_TRUE(stmt->run().isOk());
      ++written;
    }
    ASSERT_TRUE(batcher.commitAll().isOk());
    // Rounds 0, 10, 20 and so on up to 190 also ask for a checkpoint at once, right after a
    // commit.
    if (round % 10 == 0) checkpointer.requestNow();
    // Reads on the writing connection see every committed row.
    auto count = db->cached("SELECT COUNT(*) FROM rows");
    ASSERT_TRUE(count.isOk());
    ASSERT_EQ(count->statement().step(), Statement::Step::row);
    ASSERT_EQ(count->statement().columnInt64(0), written);
  }
  // Checks attempts rather than completions, so the test does not depend on a checkpoint finishing
  // amid constant writes.
  EXPECT_GT(checkpointer.attempts(), 0u);
  EXPECT_EQ(rowsFromOutside(path), written);
  // Replaces the prepared statement with an empty one before the connection goes. SQLite does not
  // fully close a connection that still has statements, and the WAL would then not be removed as
  // expected below.
  stmt = Result<Statement>(Statement());
  db.reset();
  EXPECT_EQ(rowsFromOutside(path), written);
  EXPECT_EQ(integrity(path), "ok");
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"))
      << "the last connection to close checkpointed and removed the WAL";
}

TEST(CheckpointerTest, ADetachedFileCheckpointsByItselfAgain) {
  testing::TempDir dir;
  const std::string path = dir.file("d.db");
  auto db = makeDb(path);
  ASSERT_NE(db, nullptr);
  Checkpointer checkpointer(std::chrono::hours(1));
  db->setCheckpointer(&checkpointer);
  db->setCheckpointer(nullptr);
  EXPECT_EQ(db->checkpointer(), nullptr);
  const uintmax_t before = fileSize(path);
  // All 1500 rows go into one commit. The automatic checkpoint runs inside that commit call, so
  // the size can be checked at once without waitFor().
  writeRows(*db, 1500, 1500);
  EXPECT_GT(fileSize(path), before + 1000 * 3000)
      << "SQLite's automatic checkpoint ran in the commit";
  EXPECT_EQ(checkpointer.attempts(), 0u);
}

TEST(CheckpointerTest, AFileOutlivingItsCheckpointerKeepsWorking) {
  testing::TempDir dir;
  const std::string path = dir.file("o.db");
  auto db = makeDb(path);
  ASSERT_NE(db, nullptr);
  {
    // The inner scope destroys the checkpointer while the database is still open, the reverse of
    // the usual order.
    Checkpointer checkpointer(std::chrono::milliseconds(5));
    db->setCheckpointer(&checkpointer);
    writeRows(*db, 50, 10);
  }
  // Nobody called setCheckpointer(nullptr), so the checkpointer's own end must have cleared the
  // pointer. Otherwise the database would go on using a destroyed object.
  EXPECT_EQ(db->checkpointer(), nullptr);
  const uintmax_t before = fileSize(path);
  writeRows(*db, 1500, 1500);
  EXPECT_GT(fileSize(path), before + 1000 * 3000);
  db.reset();
  EXPECT_EQ(rowsFromOutside(path), 1550);
}

TEST(CheckpointerTest, SeveralFilesAndOneClosingEarly) {
  testing::TempDir dir;
  Checkpointer checkpointer(std::chrono::milliseconds(2));
  auto a = makeDb(dir.file("a.db"));
  auto b = makeDb(dir.file("b.db"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->setCheckpointer(&checkpointer);
  b->setCheckpointer(&checkpointer);
  // Twenty rounds of 20 rows put 400 rows in each file. The 100 written to b after a has closed
  // bring b to 500.
  for (int i = 0; i < 20; ++i) {
    writeRows(*a, 20, 10);
    writeRows(*b, 20, 10);
    checkpointer.requestNow();
  }
  a.reset();  // closes while checkpoints of b (and maybe a) are running
  writeRows(*b, 100, 10);
  b.reset();
  EXPECT_EQ(rowsFromOutside(dir.file("a.db")), 400);
  EXPECT_EQ(rowsFromOutside(dir.file("b.db")), 500);
  EXPECT_EQ(integrity(dir.file("a.db")), "ok");
  EXPECT_EQ(integrity(dir.file("b.db")), "ok");
}

}  // namespace
}  // namespace bbs
