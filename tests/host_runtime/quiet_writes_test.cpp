// Writes that no output waits for: a service's own handler (a failed SSH
// logon, a ban), a timer's handler, a callback session's delivery, the
// nightly routine and the work a hang-up lets start. Each is committed
// (another connection sees it) and synced (the syncer made a sync after
// it) within the batch interval, with nothing else writing or sending
// meanwhile.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/store/database.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

// Runs the host's loop until done() holds. The bound only keeps a broken
// host from hanging the test; a working one needs a batch interval.
bool runUntil(Host& host, const std::function<bool()>& done) {
  const auto giveUp =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    if (host.io().stopped()) host.io().restart();
    host.io().run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Audit entries with that summary, as another process sees them.
int64_t auditedElsewhere(const TestRoot& root, const std::string& summary) {
  auto db = Database::open((root.root() / kHostDatabaseName).string(),
                           OpenMode::openExisting);
  if (!db) return -1;
  auto count =
      db.value()->prepare("SELECT count(*) FROM audit WHERE summary = ?");
  if (!count) return -1;
  count.value().bind(1, summary);
  if (count.value().step() != Statement::Step::row) return -1;
  return count.value().columnInt64(0);
}

struct QuietWrite {
  const char* name;
  // Makes the write the way its writer does, on the loop.
  std::function<void(Host&, TestRoot&)> write;
  // True once another connection sees it.
  std::function<bool(const TestRoot&)> stored;
};

void PrintTo(const QuietWrite& write, std::ostream* out) { *out << write.name; }

const QuietWrite kWrites[] = {
    {"a service's handler",
     [](Host& host, TestRoot&) {
       asio::post(host.io(), [&host] {
         EXPECT_TRUE(host.audit().add("Logon failed", "from 10.0.0.1"));
       });
     },
     [](const TestRoot& root) {
       return auditedElsewhere(root, "Logon failed") == 1;
     }},
    {"a timer's handler",
     [](Host& host, TestRoot&) {
       auto timer = std::make_shared<asio::steady_timer>(host.io());
       timer->expires_after(std::chrono::milliseconds(1));
       timer->async_wait([&host, timer](const std::error_code&) {
         EXPECT_TRUE(host.audit().add("Idle", "hung up"));
       });
     },
     [](const TestRoot& root) { return auditedElsewhere(root, "Idle") == 1; }},
    {"a callback session",
     [](Host& host, TestRoot&) {
       auto alice = host.accounts().find("ALICE");
       ASSERT_TRUE(alice.isOk() && alice->has_value());
       EXPECT_NE(host.startCallbackSession(alice->value(), 0), kNoSession);
     },
     [](const TestRoot& root) { return root.storedMark("ALICE") == 101; }},
    {"the nightly routine",
     [](Host& host, TestRoot&) {
       // As the nightly timer calls it.
       asio::post(host.io(), [&host] { host.runNightly(); });
     },
     [](const TestRoot& root) {
       return auditedElsewhere(root, "Nightly cleanup") == 1;
     }},
};

class QuietWritesTest : public ::testing::TestWithParam<QuietWrite> {
 protected:
  void SetUp() override {
    root_.storeMailing({.id = 100, .topic = "First"});
    root_.storeMailing({.id = 101, .topic = "Second"});
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->startModules().isOk());
    TestRoot::addUser(*host_, TestRoot::account("ALICE", 30, 'F'));
    ASSERT_TRUE(host_->commitWrites().isOk());
  }

  // Waits until the write is stored elsewhere and a sync followed it.
  void expectCommittedAndSynced(uint64_t syncsBefore) {
    EXPECT_TRUE(runUntil(*host_,
                         [&] {
                           return GetParam().stored(root_) &&
                                  host_->syncCount() > syncsBefore;
                         }))
        << "stored elsewhere: " << GetParam().stored(root_)
        << ", syncs: " << host_->syncCount() - syncsBefore;
  }

  TestRoot root_;
  std::unique_ptr<Host> host_;
};

TEST_P(QuietWritesTest, IsCommittedAndSyncedWithinTheBatchInterval) {
  const uint64_t syncsBefore = host_->syncCount();
  GetParam().write(*host_, root_);
  expectCommittedAndSynced(syncsBefore);
}

INSTANTIATE_TEST_SUITE_P(Writers, QuietWritesTest, ::testing::ValuesIn(kWrites),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) {
                               name += c;
                             }
                           }
                           return name;
                         });

// A caller hung up (an idle time-out closes the channel from its timer)
// while a callback session of the same user waited for the logon work:
// the session's delivery runs then, with no output to wait for it.
TEST(QuietWritesHangUp, TheWorkAHangUpLetsStartIsCommittedAndSynced) {
  TestRoot root;
  for (int32_t id = 100; id < 105; ++id) {
    root.storeMailing({.id = id, .topic = "M" + std::to_string(id)});
  }
  std::unique_ptr<Host> host = root.open();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->startModules().isOk());
  TestRoot::addUser(*host, TestRoot::account("ALICE", 30, 'F'));
  auto alice = host->accounts().find("ALICE");
  ASSERT_TRUE(alice.isOk() && alice->has_value());
  ChannelId channel = host->openChannel(nullptr);
  ASSERT_TRUE(host->setChannelUser(channel, alice->value()).isOk());
  ASSERT_TRUE(host->logon(channel).isOk());
  ASSERT_FALSE(host->logonWorkDone(channel));
  const SessionId session = host->startCallbackSession(alice->value(), 0);
  ASSERT_NE(session, kNoSession);
  // What the logon work wrote so far is stored and synced here.
  ASSERT_TRUE(host->commitWrites().isOk());
  const int32_t markBefore = root.storedMark("ALICE");
  ASSERT_LT(markBefore, 104);
  const uint64_t syncsBefore = host->syncCount();
  asio::post(host->io(), [&] { host->closeChannel(channel); });
  // The session ends once its delivery is done, which may be a turn after
  // the mark is stored: waited for like the rest.
  EXPECT_TRUE(runUntil(*host,
                       [&] {
                         return root.storedMark("ALICE") == 104 &&
                                host->syncCount() > syncsBefore &&
                                !host->callbackSessionActive(session);
                       }))
      << "mark elsewhere: " << root.storedMark("ALICE")
      << ", syncs: " << host->syncCount() - syncsBefore
      << ", session active: " << host->callbackSessionActive(session);
}

}  // namespace
}  // namespace bbs::testing
