// Output after commits, as a sender sees it through an OutputGate: bytes
// that may report pending writes wait for their batch's sync, nothing
// overtakes what is held, and a batch whose sync failed has its output
// dropped rather than sent as if its writes were stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio.hpp>

#include <filesystem>
#include <string>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/store/write_batcher.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

namespace fs = std::filesystem;

class DurableOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->startModules().isOk());
    gate_ = std::make_unique<OutputGate>(
        *host_,
        [this](OutputGate::Kind kind, std::string_view bytes) {
          out_ += kind == OutputGate::Kind::binary ? "[" : "";
          out_ += bytes;
          out_ += kind == OutputGate::Kind::binary ? "]" : "";
        },
        [this] { out_ += "<withheld>"; });
  }

  void write(const std::string& text) {
    ASSERT_TRUE(host_->audit().add("Test", text).isOk());
  }
  // Runs loop turns until the open batch is committed (its sync may still
  // be in flight: its outcome is only learnt in a later turn).
  void untilCommitted() {
    while (host_->batcher().hasPending()) ASSERT_TRUE(host_->runOne());
  }

  TestRoot root_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<OutputGate> gate_;
  std::string out_;
};

TEST_F(DurableOutputTest, HeldOutputLeavesAfterItsSyncAndNothingOvertakesIt) {
  gate_->send("a");  // nothing pending: at once
  EXPECT_EQ(out_, "a");
  write("one");
  const uint64_t ticket = host_->outputTicket();
  EXPECT_NE(ticket, 0u);
  EXPECT_EQ(host_->settled(ticket), Host::Settled::pending);
  gate_->send("b");
  EXPECT_EQ(out_, "a");
  EXPECT_TRUE(gate_->holding());
  // Taking the ticket asked for the commit: one turn makes it, no timer.
  untilCommitted();
  // Nothing is pending now, yet "c" reports nothing only in appearance:
  // it must not pass "b".
  gate_->send("c", OutputGate::Kind::binary);
  EXPECT_EQ(out_, "a");
  EXPECT_EQ(gate_->heldBytes(), 2u);
  host_->runUntilIdle();
  EXPECT_EQ(out_, "ab[c]");
  EXPECT_EQ(host_->settled(ticket), Host::Settled::durable);
  EXPECT_FALSE(gate_->holding());
  EXPECT_EQ(host_->outputTicket(), 0u);
  // The audit entry the output reported is stored for everyone.
  auto others = Database::open((root_.root() / kHostDatabaseName).string(),
                               OpenMode::openExisting);
  ASSERT_TRUE(others.isOk());
  auto count = others.value()->prepare(
      "SELECT count(*) FROM audit WHERE detail = 'one'");
  ASSERT_TRUE(count.isOk()) << count.status().message();
  ASSERT_EQ(count.value().step(), Statement::Step::row);
  EXPECT_EQ(count.value().columnInt64(0), 1);
}

TEST_F(DurableOutputTest, TheRunAfterAWhenEmptyWaitsForTheHeldOutput) {
  bool ended = false;
  gate_->whenEmpty([&] { ended = true; });
  EXPECT_TRUE(ended);  // nothing held: at once
  ended = false;
  write("two");
  gate_->send("goodbye");
  gate_->whenEmpty([&] { ended = out_ == "goodbye"; });
  EXPECT_FALSE(ended);
  host_->runUntilIdle();
  EXPECT_TRUE(ended);
}

TEST_F(DurableOutputTest, AFailedSyncDropsTheOutputOfItsBatchOnly) {
  // Break the WAL's name while SQLite keeps writing through the file it
  // has open: the syncer cannot reach the file and reports it.
  const fs::path wal = root_.root() / (std::string(kHostDatabaseName) + "-wal");
  const fs::path aside = wal.string() + ".aside";
  ASSERT_TRUE(fs::exists(wal));
  fs::rename(wal, aside);
  fs::create_symlink(wal, wal);
  write("three");
  gate_->send("stored?");
  host_->runUntilIdle();
  EXPECT_EQ(out_, "<withheld>");
  fs::remove(wal);
  fs::rename(aside, wal);
  // The next batch syncs again and its output leaves.
  write("four");
  gate_->send("stored");
  host_->runUntilIdle();
  EXPECT_EQ(out_, "<withheld>stored");
}

int refuseCommit(void*) { return 1; }

// A batch that could not be stored while serving (a full disk, its output
// withheld then) does not make a stop fail once later writes are stored
// again: the stop succeeds and says that everything since is on disk.
TEST_F(DurableOutputTest, AStopAfterAPassedFailureSucceedsAndSaysSo) {
  bool firstDurable = true, secondDurable = false;
  asio::post(host_->io(), [&] {
    sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommit, nullptr);
    write("lost");
    gate_->then([&](bool durable) {
      firstDurable = durable;
      sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
      write("kept");
      gate_->then([&](bool durable) {
        secondDurable = durable;
        write("at the stop");
        host_->stop();
      });
    });
  });
  ::testing::internal::CaptureStderr();
  Status status = host_->run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status.isOk()) << status.message();
  EXPECT_FALSE(firstDurable);
  EXPECT_TRUE(secondDurable);
  EXPECT_NE(log.find("1 batch(es) of writes could not be stored while "
                     "serving, the last at "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; every write since is on disk"), std::string::npos)
      << log;
  auto others = Database::open((root_.root() / kHostDatabaseName).string(),
                               OpenMode::openExisting);
  ASSERT_TRUE(others.isOk());
  auto stored = others.value()->prepare(
      "SELECT group_concat(detail, ',') FROM audit WHERE summary = 'Test'");
  ASSERT_TRUE(stored.isOk()) << stored.status().message();
  ASSERT_EQ(stored.value().step(), Statement::Step::row);
  EXPECT_EQ(stored.value().columnText(0), "kept,at the stop");
}

// The stop's own commit (what is pending, what the modules write at
// shut-down) failing is reported, so that `serve` does not exit as if all
// was stored.
TEST_F(DurableOutputTest, AShutDownWhoseWritesCannotBeStoredReportsIt) {
  write("pending at the stop");
  sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommit, nullptr);
  ::testing::internal::CaptureStderr();
  Status status = host_->shutdown();
  ::testing::internal::GetCapturedStderr();
  sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
  EXPECT_FALSE(status.isOk());
  EXPECT_TRUE(host_->shutdown().isOk()) << "shut down already";
}

}  // namespace
}  // namespace bbs::testing
