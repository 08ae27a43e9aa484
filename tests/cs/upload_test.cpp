// Attachment uploads: the exact bytes under the target name, nothing under
// it when an upload breaks, nothing outside the module's data directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <regex>

#include "cs/cs_host.h"

namespace cstest {
namespace {

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

class Uploads : public ::testing::Test {
 protected:
  explicit Uploads(bbs::ClientServerOptions options = testOptions()) {
    makeRoot(dir_.path());
    runner_ = std::make_unique<HostRunner>(dir_.path(), std::move(options));
    client_ = logIn(*runner_);
  }

  fs::path data() const { return dir_.path() / "TORVSH" / "DATA"; }
  std::string active(int32_t id) {
    auto f =
        tabFields(client_->sendCommand("sa:torvsh_get " + std::to_string(id)));
    return f.size() == 16 ? f[5] : "<no mailing>";
  }
  int32_t addHeld() {
    Mailing m;
    m.hold = "YES";
    m.attachment = "C:\\files\\doc.bin";
    auto id = add(*client_, m);
    EXPECT_TRUE(id);
    return id.value_or(-1);
  }
  fs::path local(const std::string& bytes) {
    fs::path path = files_.path() / ("upload" + std::to_string(++count_));
    writeFile(path, bytes);
    return path;
  }
  // Waits until n sessions are left and every closed one has been cleaned
  // up (its upload discarded); each round lets the loop run its queue.
  bool sessionsDropTo(size_t n) {
    for (int round = 0; round < 1000000; ++round) {
      if (runner_->onLoop([this, n] {
            const bbs::ClientServerService& s = runner_->service();
            return s.sessionCount() == n && s.cleanupsPending() == 0;
          })) {
        return true;
      }
    }
    return false;
  }

  TempDir dir_, files_;
  int count_ = 0;
  std::unique_ptr<HostRunner> runner_;
  std::unique_ptr<kit::ClientKit> client_;
};

TEST_F(Uploads, AddfileWritesTheExactBytesAndMakesTheMailingLive) {
  const int32_t id = addHeld();
  ASSERT_EQ(id, 100);
  EXPECT_EQ(active(id), "NO");
  const std::string bytes = pattern(200'000);  // several chunks, NULs too

  kit::Reply reply =
      client_->uploadFile("saf:torvsh_addfile 100", local(bytes));
  ASSERT_EQ(reply.kind, kit::Reply::Kind::kStatus) << client_->lastError();
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.data.substr(0, reply.data.find('\0')), "OK");
  EXPECT_EQ(readFile(data() / "100.ATT"), bytes);
  EXPECT_EQ(tree(data()), std::vector<std::string>{"100.ATT"});
  EXPECT_EQ(active(id), "YES");
}

// The file's last sync and rename run on the host's file worker, off the
// loop; the answer waits for them. A job of the test's own holds that worker
// (until the returned promise is kept), so the upload's end is caught in
// between.
class HeldUploads : public Uploads {
 protected:
  std::promise<void> holdFileWorker() {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    EXPECT_TRUE(runner_->onLoop([&] {
      return runner_->host().runFileWork([open] { open.wait(); }, [] {});
    }));
    return gate;
  }
  // Logs in and sends a whole five-byte file for mailing 100.
  static void sendWholeFile(RawClient& raw) {
    ASSERT_TRUE(raw.logIn(kOperator, kOperatorPassword));
    raw.send(wire::UploadBegin{"saf:torvsh_addfile 100", 5});
    raw.send(wire::UploadChunk{"hello"});
    raw.send(wire::UploadEnd{});
  }
};

TEST_F(HeldUploads, TheAnswerWaitsForTheFileToBeInPlace) {
  ASSERT_EQ(addHeld(), 100);
  std::promise<void> gate = holdFileWorker();
  RawClient raw(runner_->port());
  sendWholeFile(raw);
  // The loop goes on serving others while the file waits for the worker.
  EXPECT_EQ(active(100), "NO");
  EXPECT_FALSE(fs::exists(data() / "100.ATT"));
  gate.set_value();
  auto reply = raw.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            wire::Message(wire::ReplyStatus{1, std::string("OK\0", 3)}));
  EXPECT_EQ(readFile(data() / "100.ATT"), "hello");
  EXPECT_EQ(active(100), "YES");
}

// A client that hangs up right after sending the whole file: the file is
// kept and the module still hears of it.
TEST_F(HeldUploads, AClientThatHangsUpAfterTheLastChunkStillGetsItsFileIn) {
  ASSERT_EQ(addHeld(), 100);
  std::promise<void> gate = holdFileWorker();
  {
    RawClient raw(runner_->port());
    sendWholeFile(raw);
    raw.close();
  }
  gate.set_value();
  // The connection reads on (and sees the hang-up) only once the file is
  // in and the module has heard of it.
  ASSERT_TRUE(sessionsDropTo(1));
  EXPECT_EQ(readFile(data() / "100.ATT"), "hello");
  // The unfinished name goes once the module's taking the file is on disk
  // (commitWrites waits for that), although no one waits for the answer.
  EXPECT_TRUE(runner_->onLoop([this] { return runner_->host().commitWrites(); })
                  .isOk());
  EXPECT_EQ(tree(data()), std::vector<std::string>{"100.ATT"});
  EXPECT_EQ(active(100), "YES");
}

TEST_F(Uploads, AnEmptyFileIsReceivedToo) {
  ASSERT_EQ(addHeld(), 100);
  EXPECT_EQ(client_->upload("saf:torvsh_addfile 100", local("").string()),
            "OK");
  ASSERT_TRUE(fs::exists(data() / "100.ATT"));
  EXPECT_EQ(fs::file_size(data() / "100.ATT"), 0u);
}

TEST_F(Uploads, AddfileWithAnotherWordCountIsRefusedAndWritesNothing) {
  ASSERT_EQ(addHeld(), 100);
  for (const char* command :
       {"saf:torvsh_addfile", "saf:torvsh_addfile 100 7"}) {
    kit::Reply reply = client_->uploadFile(command, local("abc"));
    EXPECT_EQ(reply.kind, kit::Reply::Kind::kRefused) << command;
  }
  EXPECT_EQ(tree(data()), std::vector<std::string>{});
  EXPECT_EQ(active(100), "NO");
}

TEST_F(Uploads, ParametersNeverLeadOutsideTheDataDirectory) {
  auto outside = [&] {
    std::vector<std::string> names;
    for (const std::string& name : tree(dir_.path())) {
      if (name.starts_with("TORVSH/DATA/") ||
          name.find("-wal") != std::string::npos ||
          name.find("-shm") != std::string::npos ||
          name.find("-journal") != std::string::npos) {
        continue;
      }
      names.push_back(name);
    }
    return names;
  };
  const auto before = outside();
  for (const char* parameter :
       {"../x", "1/../../x", "-5", "99999999999999999999", "", "..\\..\\x"}) {
    client_->uploadFile(std::string("saf:torvsh_addfile ") + parameter,
                        local("payload"));
    ASSERT_TRUE(client_->connected()) << parameter;
  }
  EXPECT_EQ(outside(), before);
  const std::regex attachment("-?[0-9]+\\.ATT");
  for (const std::string& name : tree(data())) {
    EXPECT_TRUE(std::regex_match(name, attachment)) << name;
  }
}

class SmallUploads : public Uploads {
 protected:
  static bbs::ClientServerOptions limited() {
    bbs::ClientServerOptions o = testOptions();
    o.maxUploadBytes = 1000;
    return o;
  }
  SmallUploads() : Uploads(limited()) {}
};

TEST_F(SmallUploads, AnUploadOverTheLimitIsRefusedAndWritesNothing) {
  ASSERT_EQ(addHeld(), 100);
  kit::Reply refused =
      client_->uploadFile("saf:torvsh_addfile 100", local(pattern(1001)));
  EXPECT_EQ(refused.kind, kit::Reply::Kind::kRefused);
  EXPECT_EQ(refused.reason,
            "the file is over the host's upload limit of 1000 bytes");
  EXPECT_EQ(tree(data()), std::vector<std::string>{});
  EXPECT_EQ(active(100), "NO");

  const std::string bytes = pattern(1000);
  EXPECT_EQ(client_->upload("saf:torvsh_addfile 100", local(bytes).string()),
            "OK");
  EXPECT_EQ(readFile(data() / "100.ATT"), bytes);
}

// A client asks the limit before it stores anything; an upload refused
// for it leaves no mailing naming a file it does not have.
TEST_F(SmallUploads,
       TheLimitIsToldAndARefusedUploadLeavesNoNameWithoutItsFile) {
  kit::Reply limits = client_->request("host:limits");
  ASSERT_EQ(limits.kind, kit::Reply::Kind::kText);
  EXPECT_EQ(limits.text, "max_upload_bytes\t1000\t");
  EXPECT_EQ(wire::uploadLimitFrom(limits.text), 1000u);
  auto user = logIn(*runner_, kUser, kUserPassword);
  ASSERT_NE(user, nullptr);
  kit::Reply denied = user->request("host:limits");
  EXPECT_EQ(denied.kind, kit::Reply::Kind::kRefused);
  EXPECT_EQ(denied.reason, "this account lacks the operator key");

  ASSERT_EQ(addHeld(), 100);
  EXPECT_EQ(tabFields(client_->sendCommand("sa:torvsh_get 100"))[14],
            "doc.bin");
  kit::Reply refused =
      client_->uploadFile("saf:torvsh_addfile 100", local(pattern(1001)));
  EXPECT_EQ(refused.kind, kit::Reply::Kind::kRefused);
  const auto f = tabFields(client_->sendCommand("sa:torvsh_get 100"));
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(f[5], "NO");
  EXPECT_EQ(f[14], "");
}

// The raw client breaks uploads in ways the kit never would.
class BrokenUploads : public Uploads {
 protected:
  void SetUp() override {
    ASSERT_EQ(addHeld(), 100);
    raw_ = std::make_unique<RawClient>(runner_->port());
    ASSERT_TRUE(raw_->logIn(kOperator, kOperatorPassword));
    raw_->send(wire::UploadBegin{"saf:torvsh_addfile 100", 100});
    raw_->send(wire::UploadChunk{std::string(60, 'x')});
  }
  void expectNothingKept() {
    EXPECT_EQ(tree(data()), std::vector<std::string>{});
    EXPECT_EQ(active(100), "NO");
  }
  std::unique_ptr<RawClient> raw_;
};

TEST_F(BrokenUploads, ALostConnectionKeepsNoFile) {
  raw_->close();
  ASSERT_TRUE(sessionsDropTo(1));
  expectNothingKept();
}

TEST_F(BrokenUploads, FewerBytesThanAnnouncedAreAnsweredWithStatusZero) {
  raw_->send(wire::UploadEnd{});
  auto reply = raw_->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, wire::Message(wire::ReplyStatus{0, ""}));
  expectNothingKept();
  raw_->send(wire::Command{"sa:torvsh_list", std::nullopt});
  reply = raw_->next();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<wire::ReplyText>(*reply));
}

TEST_F(BrokenUploads, MoreBytesThanAnnouncedEndTheSession) {
  raw_->send(wire::UploadChunk{std::string(41, 'y')});
  auto reply = raw_->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, wire::Message(wire::Error{"upload larger than announced"}));
  EXPECT_TRUE(raw_->closedByHost());
  ASSERT_TRUE(sessionsDropTo(1));
  expectNothingKept();
}

TEST_F(Uploads, AFileTheModuleDoesNotTakeIsRemoved) {
  // No mailing 160: the module answers status 0.
  kit::Reply refused =
      client_->uploadFile("saf:torvsh_addfile 160", local("planted"));
  ASSERT_EQ(refused.kind, kit::Reply::Kind::kStatus) << client_->lastError();
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(tree(data()), std::vector<std::string>{});

  // The mailing that later takes identifier 160 has no file waiting.
  Mailing m;
  m.hold = "YES";
  m.attachment = "doc.bin";
  for (int32_t expected = 100; expected <= 160; ++expected) {
    ASSERT_EQ(add(*client_, m), expected);
  }
  EXPECT_EQ(tree(data()), std::vector<std::string>{});
  EXPECT_EQ(active(160), "NO");
}

// A replacement the module cannot settle (its mailing file is held by
// another writer) leaves the earlier file as it was, and nothing beside
// it; a replacement it settles takes the file's place.
TEST_F(Uploads, ARefusedReplacementKeepsTheEarlierFile) {
  ASSERT_EQ(addHeld(), 100);
  ASSERT_EQ(client_->upload("saf:torvsh_addfile 100", local("first").string()),
            "OK");
  ASSERT_EQ(readFile(data() / "100.ATT"), "first");

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "TORVSH.DAT").c_str(), &writer),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  kit::Reply refused =
      client_->uploadFile("saf:torvsh_addfile 100", local("second"));
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_EQ(refused.kind, kit::Reply::Kind::kStatus) << client_->lastError();
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(readFile(data() / "100.ATT"), "first");
  EXPECT_EQ(tree(data()), std::vector<std::string>{"100.ATT"});
  EXPECT_EQ(active(100), "YES");

  EXPECT_EQ(client_->upload("saf:torvsh_addfile 100", local("third").string()),
            "OK");
  EXPECT_EQ(readFile(data() / "100.ATT"), "third");
  EXPECT_EQ(tree(data()), std::vector<std::string>{"100.ATT"});
}

TEST_F(Uploads, ChunksOfARefusedUploadAreDiscardedUntilTheNextRequest) {
  ASSERT_EQ(addHeld(), 100);
  RawClient raw(runner_->port());
  ASSERT_TRUE(raw.logIn(kOperator, kOperatorPassword));
  raw.send(wire::UploadBegin{"saf:torvsh_addfile", 5});
  raw.send(wire::UploadChunk{"12345"});
  raw.send(wire::UploadEnd{});
  raw.send(wire::Command{"sa:torvsh_del 100", std::nullopt});
  auto first = raw.next();
  auto second = raw.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, wire::Message(wire::ReplyRefused{}));
  EXPECT_EQ(*second, wire::Message(wire::ReplyText{"YES"}));
  EXPECT_EQ(tree(data()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cstest
