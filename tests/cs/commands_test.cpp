// Module commands over real sessions: list, get, del, truedel, add and
// defaults as the client sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "bbshost/store/write_batcher.h"
#include "cs/cs_host.h"

namespace cstest {
namespace {

class Commands : public ::testing::Test {
 protected:
  explicit Commands(RootSpec layout = {}) {
    makeRoot(dir_.path(), layout);
    runner_ = std::make_unique<HostRunner>(dir_.path());
    client_ = logIn(*runner_);
  }

  std::string text(const std::string& command) {
    kit::Reply reply = client_->request(command);
    EXPECT_EQ(reply.kind, kit::Reply::Kind::kText) << command;
    return reply.text;
  }
  kit::Reply::Kind kind(const std::string& command) {
    return client_->request(command).kind;
  }

  TempDir dir_;
  std::unique_ptr<HostRunner> runner_;
  std::unique_ptr<kit::ClientKit> client_;
};

TEST_F(Commands, ListGivesSevenFieldsPerMailingInIdentifierOrder) {
  Mailing m;
  for (const char* topic : {"First", "Second", "Third"}) {
    m.topic = topic;
    ASSERT_TRUE(add(*client_, m));
  }
  EXPECT_EQ(text("sa:torvsh_truedel 101"), "OK");

  std::string list = text("sa:torvsh_list");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), '\t');
  auto f = tabFields(list);
  ASSERT_EQ(f.size(), 14u) << list;
  EXPECT_EQ(f[4], "First");
  EXPECT_EQ(f[5], "YES");
  EXPECT_EQ(f[6], "100");
  EXPECT_EQ(f[11], "Third");
  EXPECT_EQ(f[13], "102");
}

TEST_F(Commands, ListOfAnEmptyStoreIsRefused) {
  EXPECT_EQ(kind("sa:torvsh_list"), kit::Reply::Kind::kRefused);
  EXPECT_EQ(client_->sendCommand("sa:torvsh_list"), "");
}

TEST_F(Commands, GetShowsNeverAndEndsAnEmptyTextWithItsTab) {
  Mailing m;
  m.days = "0";
  m.text = "";
  auto id = add(*client_, m);
  ASSERT_EQ(id, 100);

  std::string detail = text("sa:torvsh_get 100");
  auto f = tabFields(detail);
  ASSERT_EQ(f.size(), 16u) << detail;
  EXPECT_EQ(f[1], "NEVER");
  EXPECT_EQ(f[10], "0");
  EXPECT_EQ(f[13], "SYSOP");
  EXPECT_EQ(f[14], "");
  EXPECT_EQ(f[15], "");
  EXPECT_TRUE(detail.ends_with("\t\t"));
}

TEST_F(Commands, DelTogglesAndTruedelAnswersOkThenYes) {
  ASSERT_EQ(add(*client_, Mailing{}), 100);
  EXPECT_EQ(text("sa:torvsh_del 100"), "NO");
  EXPECT_EQ(tabFields(text("sa:torvsh_list"))[5], "NO");
  EXPECT_EQ(text("sa:torvsh_del 100"), "YES");
  EXPECT_EQ(text("sa:torvsh_truedel 100"), "OK");
  EXPECT_EQ(text("sa:torvsh_truedel 100"), "YES");
  EXPECT_EQ(kind("sa:torvsh_get 100"), kit::Reply::Kind::kRefused);
  EXPECT_EQ(kind("sa:torvsh_del 100"), kit::Reply::Kind::kRefused);
}

TEST_F(Commands, AddReadsBlankLedNumbersAndKeepsTheFileNamePart) {
  Mailing m;
  m.minAge = " 18";
  m.maxAge = " 99";
  m.sex = " 1";
  m.days = " 30";
  m.receipt = "YES";
  m.attachment = "C:\\DOCS\\2024\\report.txt";
  ASSERT_EQ(add(*client_, m), 100);
  auto f = tabFields(text("sa:torvsh_get 100"));
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(f[7], "18");
  EXPECT_EQ(f[8], "99");
  EXPECT_EQ(f[9], "1");
  EXPECT_EQ(f[10], "30");
  EXPECT_EQ(f[11], "YES");
  EXPECT_EQ(f[14], "report.txt");
  EXPECT_EQ(f[15], "Hello\rWorld");
}

TEST_F(Commands, HoldFlagStoresHeldOrLive) {
  struct Case {
    const char* hold;
    const char* active;
  };
  for (const Case& c :
       {Case{"YES", "NO"}, Case{"NO", "YES"}, Case{"", "YES"}}) {
    Mailing m;
    m.hold = c.hold;
    auto id = add(*client_, m);
    ASSERT_TRUE(id);
    auto f = tabFields(text("sa:torvsh_get " + std::to_string(*id)));
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[5], c.active) << "hold \"" << c.hold << "\"";
  }
}

TEST_F(Commands, HoldWithTheAttachmentAlreadyThereStoresLive) {
  Mailing m;
  m.hold = "YES";
  m.attachment = "a.txt";
  ASSERT_EQ(add(*client_, m), 100);
  EXPECT_EQ(tabFields(text("sa:torvsh_get 100"))[5], "NO");
  writeFile(dir_.path() / "TORVSH" / "DATA" / "100.ATT", "file");
  ASSERT_EQ(add(*client_, m, "100"), 100);
  EXPECT_EQ(tabFields(text("sa:torvsh_get 100"))[5], "YES");
}

// Fields out of their places would land in the wrong record fields, so an
// add whose data is not 13 TAB-ended fields stores nothing.
TEST_F(Commands, AddOfAnotherShapeOrANameThatNamesNoFileStoresNothing) {
  const std::string good = Mailing{}.fields();
  Mailing shifted;
  shifted.distribution = "ALL\tx";  // 14 fields: the text lands in field 12
  Mailing dot, dotDot;
  dot.attachment = ".";
  dotDot.attachment = "C:\\DIR\\..";
  const std::pair<const char*, std::string> cases[] = {
      {"five", "SYSOP\tTopic\tALL\t\t\t"},
      {"fourteen", shifted.fields()},
      {"fourteen at the end", good + "x\t"},
      {"the last TAB missing", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"attachment .", dot.fields()},
      {"attachment ..", dotDot.fields()},
  };
  for (const auto& [what, data] : cases) {
    kit::Reply reply = client_->request("sa:torvsh_add -1", data);
    EXPECT_EQ(reply.kind, kit::Reply::Kind::kRefused) << what;
  }
  EXPECT_EQ(kind("sa:torvsh_list"), kit::Reply::Kind::kRefused);
  // Values with a meaning of their own are stored as they are.
  Mailing nobody;
  nobody.sex = "3";
  nobody.minAge = "-5";
  ASSERT_EQ(add(*client_, nobody), 100);
  const auto f = tabFields(text("sa:torvsh_get 100"));
  EXPECT_EQ(f[7], "-5");
  EXPECT_EQ(f[9], "3");
}

TEST_F(Commands, DefaultsComeFromTheConfiguredOptions) {
  const std::string expected = "SYSOP\t\t\t2\t18\t99\t30\tALL\t1\t";
  EXPECT_EQ(text("sa(c=p):torvsh_defaults"), expected);
  EXPECT_EQ(text("SA:TORVSH_DEFAULTS"), expected);
}

TEST_F(Commands, RequestsNoApplicationOrRoutineServesAreRefused) {
  struct Case {
    const char* command;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"sa:nosuch_list", std::nullopt},
      {"sa:torvsh_bogus", std::nullopt},
      {"xx:torvsh_list", std::nullopt},
      {"torvsh_list", std::nullopt},
      {"sa:_list", std::nullopt},
      {"sa:torvsh_add -1", std::nullopt},  // a field list is needed
      {"sa:torvsh_list", std::string("a\tb\t")},
      {"saf:torvsh_addfile 100", std::nullopt},  // no file follows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_->request(c.command, c.data).kind,
              kit::Reply::Kind::kRefused)
        << c.command;
  }
  EXPECT_EQ(kind("sa:torvsh_list"), kit::Reply::Kind::kRefused);
  EXPECT_EQ(tree(dir_.path() / "TORVSH" / "DATA"), std::vector<std::string>{});
}

class CounterAt130 : public Commands {
 protected:
  CounterAt130() : Commands(RootSpec{{}, 130}) {}
};

TEST_F(CounterAt130, AddAnswersTheNextIdentifierAndUpdatesInPlace) {
  kit::Reply reply = client_->request("sa:torvsh_add -1", Mailing{}.fields());
  ASSERT_EQ(reply.kind, kit::Reply::Kind::kStatus);
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.data, std::string("\x83\0\0\0", 4));
  auto before = tabFields(text("sa:torvsh_get 131"));
  ASSERT_EQ(before.size(), 16u);

  Mailing changed;
  changed.topic = "Changed";
  changed.days = "7";
  ASSERT_EQ(add(*client_, changed, "131"), 131);
  auto after = tabFields(text("sa:torvsh_get 131"));
  ASSERT_EQ(after.size(), 16u);
  EXPECT_EQ(after[4], "Changed");
  EXPECT_EQ(after[10], "7");
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(tabFields(text("sa:torvsh_list")).size(), 7u);
}

// An answer waits until what it reports is on disk. When that sync fails
// the client must not read success: the connection is closed with the
// reason. The host then takes no write: a new session reads, and its add
// is answered with the module's refusal.
TEST_F(Commands, AnAnswerWhoseWritesCouldNotBeSyncedIsNotSent) {
  const fs::path wal = dir_.path() / "TORVSH.DAT-wal";
  const fs::path aside = dir_.path() / "TORVSH.DAT-wal.aside";
  ASSERT_TRUE(fs::exists(wal));
  // SQLite writes through the file it holds open; the syncer, which finds
  // the log by its name, cannot reach it.
  fs::rename(wal, aside);
  fs::create_symlink(wal, wal);
  kit::Reply reply = client_->request("sa:torvsh_add -1", Mailing{}.fields());
  EXPECT_EQ(reply.kind, kit::Reply::Kind::kFailed);
  EXPECT_NE(client_->lastError().find("the host could not store its work"),
            std::string::npos)
      << client_->lastError();
  fs::remove(wal);
  fs::rename(aside, wal);

  auto again = logIn(*runner_);
  ASSERT_NE(again, nullptr);
  kit::Reply list = again->request("sa:torvsh_list");
  EXPECT_EQ(list.kind, kit::Reply::Kind::kText);
  kit::Reply refused = again->request("sa:torvsh_add -1", Mailing{}.fields());
  EXPECT_EQ(refused.kind, kit::Reply::Kind::kStatus);
  EXPECT_EQ(refused.status, 0);
}

// Two answers wait on two syncs and the first fails: the second's batch
// fails with it, and the reason still reaches the client before the close.
TEST_F(Commands, TheReasonOutrunsAnswersHeldBehindAFailedSync) {
  RawClient raw(runner_->port());
  ASSERT_TRUE(raw.logIn(kOperator, kOperatorPassword));
  // Polls the loop until the condition holds (at most about 20 s).
  auto until = [this](auto condition) {
    for (int i = 0; i < 20'000; ++i) {
      if (runner_->onLoop(condition)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  bbs::Host& host = runner_->host();
  ASSERT_TRUE(until([&] { return host.outputTicket() == 0; }));
  // The syncer opens the log by its name: a FIFO there keeps that sync
  // waiting until the test opens its other end, and then fails it.
  const fs::path wal = dir_.path() / "TORVSH.DAT-wal";
  const fs::path aside = dir_.path() / "TORVSH.DAT-wal.aside";
  fs::rename(wal, aside);
  ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
  // Whatever happens, the sync waits no longer and the log comes back.
  struct Mend {
    fs::path wal, aside;
    ~Mend() {
      const int end = ::open(wal.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (end >= 0) ::close(end);
      fs::remove(wal);
      fs::rename(aside, wal);
    }
  } mend{wal, aside};

  raw.send(wire::Command{"sa:torvsh_add -1", Mailing{}.fields()});
  uint64_t first = 0;
  ASSERT_TRUE(until([&] {
    first = host.outputTicket();
    return first != 0 && !host.batcher().hasPending();
  }));
  raw.send(wire::Command{"sa:torvsh_add -1", Mailing{}.fields()});
  ASSERT_TRUE(until([&] { return host.outputTicket() > first; }));
  // The other end opens once the syncer, on its own thread, waits there.
  int fifo = -1;
  for (int i = 0; i < 20'000 && fifo < 0; ++i) {
    fifo = ::open(wal.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(fifo, 0) << "the sync never waited on the log";
  ::close(fifo);

  std::optional<wire::Message> reason = raw.next();
  EXPECT_EQ(reason, std::optional<wire::Message>(
                        wire::Error{"the host could not store its work"}));
  EXPECT_TRUE(raw.closedByHost());
}

}  // namespace
}  // namespace cstest
