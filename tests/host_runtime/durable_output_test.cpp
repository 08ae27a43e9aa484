// Output after commits, as a sender sees it through an OutputGate: bytes
// that may report pending writes wait for their batch's sync, nothing
// overtakes what is held, and a batch whose sync failed has its output
// dropped rather than sent as if its writes were stored. After such a
// failure (or a failed commit) the host takes no write until a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio.hpp>

#include <cstring>
#include <filesystem>
#include <string>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/store/write_batcher.h"
#include "host_runtime/root_fixture.h"
#include "records/mailing_record.h"
#include "records/user_mark.h"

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
  // A user mark written through the modules' services, as a module
  // writes one; 1 when the host took it.
  int writeMark(const std::string& userId, int32_t lastId) {
    torvsh::UserMark mark{};
    std::memcpy(mark.userId, userId.data(), userId.size());
    std::memcpy(mark.moduleTag, "TORVSH", 6);
    mark.lastId = lastId;
    host::HostServices& services = host_->services();
    services.selectDataFile(services.userDatabase());
    const int taken = services.insertRecord(&mark, sizeof mark);
    services.restoreDataFile();
    return taken;
  }
  // A mail sent through the modules' mail engine, as a module sends one;
  // what mailSend answered (1 taken, 0 try again).
  int sendMail(const std::string& to, const std::string& topic) {
    host::HostServices& services = host_->services();
    void* engine = services.allocBlock(512, "mail engine");
    services.mailPrepare(engine);
    host::MailHeader header{};
    std::memcpy(header.sender, "SYSOP", 5);
    std::memcpy(header.recipient, to.data(), to.size());
    std::memcpy(header.topic, topic.data(), topic.size());
    const int answer = services.mailSend(engine, header, "text", nullptr);
    services.freeBlock(engine);
    return answer;
  }
  // Makes the sync of a database's log fail: its name becomes a symbolic
  // link loop while SQLite keeps writing through the file it has open.
  // mend() puts the log back.
  void breakLog(const std::string& database) {
    wal_ = root_.root() / (database + "-wal");
    ASSERT_TRUE(fs::exists(wal_));
    fs::rename(wal_, wal_.string() + ".aside");
    fs::create_symlink(wal_, wal_);
  }
  void mend() {
    fs::remove(wal_);
    fs::rename(wal_.string() + ".aside", wal_);
  }
  // The details of the audit entries with that summary, as stored.
  std::string stored(const std::string& summary) {
    auto db = Database::open((root_.root() / kHostDatabaseName).string(),
                             OpenMode::openExisting);
    EXPECT_TRUE(db.isOk());
    if (!db) return "?";
    auto rows = db.value()->prepare(
        "SELECT coalesce(group_concat(detail, ','), '') FROM audit WHERE "
        "summary = ?1");
    EXPECT_TRUE(rows.isOk()) << rows.status().message();
    if (!rows) return "?";
    rows.value().bind(1, std::string_view(summary));
    EXPECT_EQ(rows.value().step(), Statement::Step::row);
    return rows.value().columnText(0);
  }
  // A restart: the host stops and a new one opens the same root.
  void restart() {
    gate_.reset();
    host_.reset();
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->startModules().isOk());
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
  fs::path wal_;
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

// A sync of the user database fails: the output waiting for it is
// dropped, and from then on every write is refused, through the modules'
// services and the host's own stores alike, while output that reports no
// write still leaves. The stop is logged and audited; after a restart
// nothing refused is stored and writes are taken again.
TEST_F(DurableOutputTest, AFailedSyncStopsEveryWriteUntilARestart) {
  TestRoot::addUser(*host_, TestRoot::account("BOB", 40, 'M'));
  breakLog(kUserDatabaseName);
  ASSERT_EQ(writeMark("ALICE", 101), 1);
  gate_->send("stored?");
  ::testing::internal::CaptureStderr();
  host_->runUntilIdle();
  mend();
  EXPECT_EQ(writeMark("BOB", 102), 0);
  // A module's mail is not taken either: it is told to try again later.
  EXPECT_EQ(sendMail("BOB", "After the stop"), 0);
  Status refused = host_->audit().add("Test", "after the stop");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_, "<withheld>");
  EXPECT_EQ(refused.message(), kWritesRefused);
  EXPECT_EQ(host_->outputTicket(), 0u);
  gate_->send("read");
  EXPECT_EQ(out_, "<withheld>read");
  const std::string cause = "cannot sync " + wal_.string();
  EXPECT_NE(log.find("writes stopped: " + cause), std::string::npos) << log;
  EXPECT_NE(log.find("the host refuses every further write until it is "
                     "restarted"),
            std::string::npos)
      << log;
  const Host::Activity activity = host_->activity();
  EXPECT_NE(activity.writesStopped.message().find(cause), std::string::npos);

  restart();
  EXPECT_EQ(root_.storedMark("BOB"), -1);
  auto mails = host_->mail().list("BOB");
  ASSERT_TRUE(mails.isOk());
  EXPECT_TRUE(mails->empty());
  EXPECT_EQ(sendMail("BOB", "After the restart"), 1);
  ASSERT_TRUE(host_->commitWrites().isOk());
  mails = host_->mail().list("BOB");
  ASSERT_TRUE(mails.isOk());
  ASSERT_EQ(mails->size(), 1u);
  EXPECT_EQ(mails->front().topic, "After the restart");
  EXPECT_EQ(stored("Test"), "");
  EXPECT_EQ(stored("Writes stopped").find(cause), 0u)
      << stored("Writes stopped");
  EXPECT_EQ(writeMark("CAROL", 103), 1);
  write("after the restart");
  ASSERT_TRUE(host_->commitWrites().isOk());
  EXPECT_EQ(root_.storedMark("CAROL"), 103);
  EXPECT_EQ(stored("Test"), "after the restart");
}

// When host.db itself could not be synced, the audit trail (which lives in
// it) is not written to again: the log says that it cannot record the
// stop.
TEST_F(DurableOutputTest, AFailedSyncOfTheHostDatabaseIsNotAuditedInIt) {
  breakLog(kHostDatabaseName);
  write("three");
  gate_->send("stored?");
  ::testing::internal::CaptureStderr();
  host_->runUntilIdle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  mend();
  EXPECT_EQ(out_, "<withheld>");
  EXPECT_NE(log.find("writes stopped: cannot sync " + wal_.string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the audit trail cannot record the stop: its own file"),
            std::string::npos)
      << log;
  EXPECT_EQ(host_->audit().add("Test", "four").message(), kWritesRefused);
  EXPECT_EQ(writeMark("BOB", 102), 0);

  restart();
  EXPECT_EQ(stored("Test").find("four"), std::string::npos);
  EXPECT_EQ(stored("Writes stopped"), "");
  EXPECT_EQ(root_.storedMark("BOB"), -1);
  write("five");
  ASSERT_TRUE(host_->commitWrites().isOk());
  EXPECT_NE(stored("Test").find("five"), std::string::npos);
}

int refuseCommits(void* count) {
  int& left = *static_cast<int*>(count);
  return left-- > 0 ? 1 : 0;
}

// A module that closes its data file with writes in the open batch has
// them committed in the batch's order, through the pipeline: when the
// batch cannot be stored, writes stop and the data file's write is not
// stored ahead of the entries it went with.
TEST_F(DurableOutputTest, AClosedDataFileCommitsItsWritesWithTheirBatch) {
  host::HostServices& services = host_->services();
  const host::DataFileHandle file =
      services.openDataFile("TORVSH.DAT", sizeof(torvsh::MailingRecord));
  ASSERT_GT(file, 1);
  auto record = std::make_unique<torvsh::MailingRecord>();
  std::memset(record.get(), 0, sizeof *record);
  record->mailingId = 500;
  write("goes with mailing 500");
  services.selectDataFile(file);
  ASSERT_EQ(services.insertRecord(record.get(), sizeof *record), 1);
  services.restoreDataFile();
  int refusals = 1;
  sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommits, &refusals);
  ::testing::internal::CaptureStderr();
  services.closeDataFile(file);
  const std::string log = ::testing::internal::GetCapturedStderr();
  sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
  EXPECT_NE(log.find("writes stopped: "), std::string::npos) << log;
  EXPECT_FALSE(host_->activity().writesStopped.isOk());

  restart();
  auto data = KeyedFile::open((root_.root() / "TORVSH.DAT").string(), nullptr);
  ASSERT_TRUE(data.isOk()) << data.status().message();
  int32_t id = 500;
  auto found = data.value()->read(0, &id, KeyedFile::KeyOp::equal);
  ASSERT_TRUE(found.isOk()) << found.status().message();
  EXPECT_FALSE(found.value()) << "the data file's write was stored alone";
  EXPECT_EQ(stored("Test"), "");
}

// A batch that could not be committed while serving (a full disk) stops
// writes just as a failed sync does: its output is withheld, a later
// write is refused, and the stop says that every write acknowledged
// before is on disk and none was taken since.
TEST_F(DurableOutputTest, AFailedCommitStopsWritesAndTheStopSaysSo) {
  int refusals = 1;
  bool firstDurable = true;
  Status later = Status::ok();
  asio::post(host_->io(), [&] {
    sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommits,
                        &refusals);
    write("lost");
    gate_->then([&](bool durable) {
      firstDurable = durable;
      later = host_->audit().add("Test", "refused");
      host_->stop();
    });
  });
  ::testing::internal::CaptureStderr();
  Status status = host_->run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
  EXPECT_TRUE(status.isOk()) << status.message();
  EXPECT_FALSE(firstDurable);
  EXPECT_EQ(later.message(), kWritesRefused);
  EXPECT_NE(log.find("writes were stopped at "), std::string::npos) << log;
  EXPECT_NE(log.find("; every write acknowledged before is on disk and none "
                     "was taken since"),
            std::string::npos)
      << log;
  EXPECT_EQ(stored("Test"), "");
  EXPECT_NE(stored("Writes stopped").find("rolled back"), std::string::npos)
      << stored("Writes stopped");
}

// The stop's own commit (what is pending, what the modules write at
// shut-down) failing is reported, so that `serve` does not exit as if all
// was stored.
TEST_F(DurableOutputTest, AShutDownWhoseWritesCannotBeStoredReportsIt) {
  write("pending at the stop");
  int refusals = 1000;
  sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommits, &refusals);
  ::testing::internal::CaptureStderr();
  Status status = host_->shutdown();
  ::testing::internal::GetCapturedStderr();
  sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
  EXPECT_FALSE(status.isOk());
  EXPECT_TRUE(host_->shutdown().isOk()) << "shut down already";
}

}  // namespace
}  // namespace bbs::testing
