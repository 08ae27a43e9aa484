// The output rule: what leaves the host (a channel's output, a client
// reply) may report writes, so none of them is still uncommitted or
// unsynced when it leaves. The transport and the client call here check
// that at every send, through the batcher, the syncer's count and a
// connection of their own that must already see what the output reports.
// The call holds its replies in an OutputGate as the client/server service
// does; the transport relies on the host's own gate for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bbshost/runtime/output_gate.h"
#include "bbshost/store/write_batcher.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

// What each send found: writes still pending, and the stored mailings as
// another connection (another process) saw them at that moment.
struct SendCheck {
  bool pending = false;
  uint64_t syncs = 0;
  std::vector<int32_t> storedElsewhere;
};

class CheckingTransport final : public ChannelTransport {
 public:
  CheckingTransport(Host& host, const TestRoot& root,
                    std::vector<SendCheck>& checks)
      : host_(host), root_(root), checks_(checks) {}
  void send(std::string_view) override {
    checks_.push_back({host_.batcher().hasPending(), host_.syncCount(),
                       root_.storedMailings()});
  }
  void close() override {}

 private:
  Host& host_;
  const TestRoot& root_;
  std::vector<SendCheck>& checks_;
};

class CheckingCall final : public ClientCall {
 public:
  CheckingCall(Host& host, const TestRoot& root, std::string text,
               std::vector<std::string> fields, const Account* account)
      : host_(host),
        root_(root),
        text_(std::move(text)),
        fields_(std::move(fields)),
        account_(account),
        gate_(
            host, [this](OutputGate::Kind, std::string_view) { record(); },
            [this] { ++withheld; }) {}
  std::string_view requestText() const override { return text_; }
  size_t fieldCount() const override { return fields_.size(); }
  std::string_view field(size_t i) const override { return fields_.at(i); }
  const Account* account() const override { return account_; }
  host::ClientSession& session() override { return session_; }
  void replyText(std::string_view text) override { gate_.send(text); }
  void replyStatus(int16_t, std::string_view data) override {
    if (data.size() == 4) std::memcpy(&replied, data.data(), 4);
    gate_.send("status");
  }
  void reject() override { gate_.send("reject"); }
  void acceptUpload(const std::filesystem::path&) override {}
  int transferOutcome() const override { return 1; }

  std::vector<SendCheck> checks;
  int32_t replied = 0;
  int withheld = 0;

 private:
  void record() {
    checks.push_back({host_.batcher().hasPending(), host_.syncCount(),
                      root_.storedMailings()});
  }
  Host& host_;
  const TestRoot& root_;
  std::string text_;
  std::vector<std::string> fields_;
  const Account* account_;
  host::ClientSession session_{};
  OutputGate gate_;
};

class OutputRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.storeMailing({.id = 100, .topic = "Alpha"});
    // The module's counter of identifiers, as if it had handed out 100.
    torvsh::UserMark counter{};
    std::strcpy(counter.userId, torvsh::kCounterUser);
    std::strcpy(counter.moduleTag, torvsh::kModuleTag);
    counter.lastId = 100;
    {
      auto users =
          KeyedFile::open((root_.root() / kUserDatabaseName).string(), nullptr);
      ASSERT_TRUE(users.isOk()) << users.status().message();
      ASSERT_TRUE(users.value()->insert(&counter, sizeof counter).isOk());
    }
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->startModules().isOk());
    TestRoot::addUser(*host_, sysop_);
    ASSERT_TRUE(host_->commitWrites().isOk());
  }

  TestRoot root_;
  std::unique_ptr<Host> host_;
  Account sysop_ = TestRoot::account("SYSOP", 40, 'M', "USER", {"SYSOP"});
};

// The terminal menu refiles mailing 100 under a new identifier and then
// shows its menu: that output leaves only after the refile is durable.
TEST_F(OutputRuleTest, ChannelOutputLeavesOnlyAfterItsWritesCommitted) {
  std::vector<SendCheck> checks;
  ChannelId channel = host_->openChannel(
      std::make_unique<CheckingTransport>(*host_, root_, checks));
  ASSERT_TRUE(host_->setChannelUser(channel, sysop_).isOk());
  ASSERT_TRUE(host_->enterModule(channel, 0));
  for (const char* line : {"", "R", "100"}) host_->input(channel, line);
  host_->runUntilIdle();
  checks.clear();
  const uint64_t syncsBefore = host_->syncCount();
  host_->input(channel, "R");
  // Nothing else writes here: whatever left already must have found the
  // refile durable; the rest leaves once its sync is done.
  host_->runUntilIdle();
  ASSERT_FALSE(checks.empty()) << "the refile showed nothing";
  for (const SendCheck& check : checks) {
    EXPECT_FALSE(check.pending);
    EXPECT_GT(check.syncs, syncsBefore) << "output before its sync";
    EXPECT_EQ(check.storedElsewhere, (std::vector<int32_t>{101}));
  }
  host_->closeChannel(channel);
}

TEST_F(OutputRuleTest, ClientReplyLeavesOnlyAfterItsWritesCommitted) {
  const std::vector<std::string> fields = {"SYSOP", "Topic", "ALL", "",   "",
                                           " 0",    " 0",    " 2",  "NO", " 30",
                                           "NO",    " ",     "Text"};
  uint64_t syncsBefore = host_->syncCount();
  CheckingCall add(*host_, root_, "sa:torvsh_add -1", fields, &sysop_);
  host_->runClientRoutine(add, 0, ClientRoutine::fieldCommand);
  EXPECT_TRUE(add.checks.empty()) << "a reply left with its writes pending";
  host_->runUntilIdle();
  ASSERT_EQ(add.checks.size(), 1u);
  EXPECT_FALSE(add.checks[0].pending);
  EXPECT_GT(add.checks[0].syncs, syncsBefore) << "a reply before its sync";
  EXPECT_EQ(add.replied, 101);
  EXPECT_EQ(add.checks[0].storedElsewhere, (std::vector<int32_t>{100, 101}));

  syncsBefore = host_->syncCount();
  CheckingCall del(*host_, root_, "sa:torvsh_truedel 100", {}, &sysop_);
  host_->runClientRoutine(del, 0, ClientRoutine::command);
  host_->runUntilIdle();
  ASSERT_EQ(del.checks.size(), 1u);
  EXPECT_FALSE(del.checks[0].pending);
  EXPECT_GT(del.checks[0].syncs, syncsBefore) << "a reply before its sync";
  EXPECT_EQ(del.checks[0].storedElsewhere, (std::vector<int32_t>{101}));
  EXPECT_EQ(add.withheld + del.withheld, 0);
}

}  // namespace
}  // namespace bbs::testing
