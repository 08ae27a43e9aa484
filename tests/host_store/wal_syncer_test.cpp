// The syncer that makes deferred commits durable: jobs finish in the order
// they came, a batcher that defers durability commits without syncing and
// names what it committed, and a file that cannot be synced is reported.

#include "bbshost/store/wal_syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bbshost/store/checkpointer.h"
#include "bbshost/store/database.h"
#include "bbshost/store/write_batcher.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Database> makeDb(const std::string& path) {
  auto db = Database::open(path, OpenMode::createNew);
  if (!db) {
    ADD_FAILURE() << db.status().message();
    return nullptr;
  }
  EXPECT_TRUE(db.value()->exec("CREATE TABLE t (v INTEGER)").isOk());
  return std::move(db.value());
}

std::string pragmaText(Database& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt || stmt.value().step() != Statement::Step::row) return "?";
  return stmt.value().columnText(0);
}

TEST(WalSyncerTest, OutcomesComeInSubmissionOrderAndNameWhatFailed) {
  testing::TempDir dir;
  const std::string a = dir.file("a.db");
  auto db = makeDb(a);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(fs::exists(a + "-wal"));
  // A WAL name that cannot be followed: the sync fails and says where.
  const std::string broken = dir.file("broken.db");
  fs::create_symlink(broken + "-wal", broken + "-wal");

  std::atomic<int> notified{0};
  WalSyncer syncer([&] { ++notified; });
  syncer.submit(1, {a});
  syncer.submit(2, {});
  syncer.submit(3, {broken, a});
  // A database without a WAL (the last connection removed it) is synced
  // itself.
  const std::string plain = dir.file("plain.db");
  { std::ofstream(plain) << "x"; }
  syncer.submit(4, {plain});
  EXPECT_EQ(syncer.inFlight(), 4u);
  syncer.drain();
  std::vector<WalSyncer::Outcome> outcomes = syncer.collect();
  ASSERT_EQ(outcomes.size(), 4u);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].sequence, i + 1);
  }
  EXPECT_TRUE(outcomes[0].status.isOk()) << outcomes[0].status.message();
  EXPECT_TRUE(outcomes[1].status.isOk());
  ASSERT_FALSE(outcomes[2].status.isOk());
  EXPECT_NE(outcomes[2].status.message().find("broken.db-wal"),
            std::string::npos)
      << outcomes[2].status.message();
  EXPECT_TRUE(outcomes[3].status.isOk()) << outcomes[3].status.message();
  EXPECT_EQ(syncer.inFlight(), 0u);
  EXPECT_EQ(syncer.syncs(), 4u);
  EXPECT_EQ(notified.load(), 4);
}

TEST(WalSyncerTest, ADeferringBatcherCommitsWithoutSyncAndNamesWhatItCommitted) {
  testing::TempDir dir;
  const std::string first = dir.file("first.db");
  const std::string second = dir.file("second.db");
  auto one = makeDb(first);
  auto two = makeDb(second);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "2");  // FULL alone
  {
    WriteBatcher batcher;
    batcher.deferDurability();
    one->setBatcher(&batcher);
    two->setBatcher(&batcher);
    EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "1");  // NORMAL
    {
      // While the checkpointer's own connection does the checkpoints, this
      // one need not sync even a restarted WAL's header; it must again
      // once the file leaves the checkpointer.
      Checkpointer checkpointer(std::chrono::hours(1));
      one->setCheckpointer(&checkpointer);
      EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "0");  // OFF
      one->setCheckpointer(nullptr);
      EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "1");
      // Leaving inside a batch: the level follows once the batch ends.
      one->setCheckpointer(&checkpointer);
      ASSERT_TRUE(one->willWrite().isOk());
      ASSERT_TRUE(one->exec("INSERT INTO t VALUES (0)").isOk());
      one->setCheckpointer(nullptr);
      EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "0");
      ASSERT_TRUE(batcher.commitAll().isOk());
      EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "1");
      batcher.takeCommitted();
    }
    for (Database* db : {two.get(), one.get()}) {
      ASSERT_TRUE(db->willWrite().isOk());
      ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)").isOk());
    }
    ASSERT_TRUE(batcher.commitAll().isOk());
    // In attachment order, each once.
    EXPECT_EQ(batcher.takeCommitted(), (std::vector<std::string>{first, second}));
    EXPECT_TRUE(batcher.takeCommitted().empty());
    // A file released with a batch open is committed and synced on the
    // spot, and gets its own level back.
    ASSERT_TRUE(one->willWrite().isOk());
    ASSERT_TRUE(one->exec("INSERT INTO t VALUES (2)").isOk());
    one->setBatcher(nullptr);
    EXPECT_FALSE(one->inTransaction());
    EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "2");
    EXPECT_EQ(pragmaText(*one, "SELECT count(*) FROM t"), "3");
    two->setBatcher(nullptr);
  }
  // Without deferring nothing is named: the commit synced itself.
  WriteBatcher plain;
  one->setBatcher(&plain);
  EXPECT_EQ(pragmaText(*one, "PRAGMA synchronous"), "2");
  ASSERT_TRUE(one->willWrite().isOk());
  ASSERT_TRUE(one->exec("INSERT INTO t VALUES (3)").isOk());
  ASSERT_TRUE(plain.commitAll().isOk());
  EXPECT_TRUE(plain.takeCommitted().empty());
  one->setBatcher(nullptr);
}

}  // namespace
}  // namespace bbs
