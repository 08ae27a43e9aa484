// ZMODEM uploads at the terminal: a real sz, as the caller's client, sends
// a file through the telnet session to the host's rz; the module gets its
// events and the file lands under the mailing's attachment name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <random>

#include "bbshost/audit/audit_trail.h"
#include "telnet/telnet_fixture.h"
#include "telnet/zmodem_peer.h"

namespace bbs::testing {
namespace {

class UploadSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root_.root().root() / kConfigFileName, std::ios::app)
        << "\n[transfer]\nmax_upload_bytes = 200000\n";
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
    sender_ = root_.root().dir() / "sender";
    fs::create_directories(sender_);
  }

  // A new mailing made at a plain terminal up to the attachment question.
  std::unique_ptr<ByteCaller> sysopAtTheAttachmentQuestion() {
    auto sysop = std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
    sysop->logOn("SYSOP");
    sysop->say("1");
    sysop->say("S");
    for (int i = 0; i < 10; ++i) sysop->say("");
    sysop->say("With a file");
    sysop->say("See the attachment.");
    EXPECT_NE(sysop->say("/S").find("Upload a file"), std::string::npos);
    return sysop;
  }

  std::string relay(ByteCaller& caller, ZmodemPeer& peer,
                    std::string_view until) {
    return relayTransfer(*host_, caller, peer, until);
  }

  int16_t storedActive() {
    auto file =
        KeyedFile::open((root_.root().root() / "TORVSH.DAT").string(), nullptr);
    EXPECT_TRUE(file.isOk());
    int32_t id = 100;
    auto found = file.value()->read(0, &id, KeyedFile::KeyOp::equal);
    EXPECT_TRUE(found.isOk() && found.value());
    int16_t active = -1;
    std::memcpy(&active, file.value()->current().data(), 2);
    return active;
  }

  TelnetRoot root_;
  std::unique_ptr<Host> host_;
  LogonGuard guard_{3, std::chrono::minutes(10)};
  fs::path sender_;
};

TEST_F(UploadSessionTest, AFileSentWithSzArrivesByteForByte) {
  const std::string content = randomBytes(100000);
  writeFile(sender_ / "hello.bin", content);
  auto sysop = sysopAtTheAttachmentQuestion();
  std::string start = sysop->say("Y");
  EXPECT_NE(start.find("Start your ZMODEM upload now: one file of at most "
                       "200000 bytes."),
            std::string::npos)
      << start;
  ZmodemPeer sz({"sz", "--binary", "--quiet", "hello.bin"}, sender_);
  std::string seen = relay(*sysop, sz, "Mailing stored.");
  EXPECT_NE(seen.find("Received hello.bin: 100000 bytes in"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("Recipients get the file as HELLO.BIN."),
            std::string::npos)
      << seen;
  fs::path attachment = root_.root().root() / "TORVSH" / "DATA" / "100.ATT";
  EXPECT_EQ(readFile(attachment), content);
  EXPECT_EQ(storedActive(), 1);
  // Nothing is left of the transfer's own directory.
  EXPECT_TRUE(fs::is_empty(root_.root().root() / "TEMP"));
  // The session takes lines again.
  EXPECT_NE(sysop->say("X").find("=== Main menu ==="), std::string::npos);

  // A caller gets the mailing with the file under the sender's name.
  auto alice = std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
  alice->logOn("ALICE");
  auto mails = mailbox(*host_, "ALICE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].attachmentName, "HELLO.BIN");
  EXPECT_EQ(mails[0].fileSize, content.size());
}

// A name longer than the record's 12 characters is stored in the 8.3 form
// the clients make of it, extension kept, and the sender is told it.
TEST_F(UploadSessionTest, ALongNameIsStoredInItsShortFormAndTheSenderToldIt) {
  const std::string content = randomBytes(5000);
  writeFile(sender_ / "goldcatalogue.txt", content);
  auto sysop = sysopAtTheAttachmentQuestion();
  sysop->say("Y");
  ZmodemPeer sz({"sz", "--binary", "--quiet", "goldcatalogue.txt"}, sender_);
  std::string seen = relay(*sysop, sz, "Mailing stored.");
  const size_t received = seen.find("Received goldcatalogue.txt: 5000 bytes");
  const size_t told = seen.find("Recipients get the file as GOLDCA~1.TXT.");
  EXPECT_NE(received, std::string::npos) << seen;
  EXPECT_NE(told, std::string::npos) << seen;
  EXPECT_LT(received, told);
  EXPECT_LT(told, seen.find("Mailing stored."));
  EXPECT_EQ(storedActive(), 1);

  auto alice = std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
  alice->logOn("ALICE");
  auto mails = mailbox(*host_, "ALICE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].attachmentName, "GOLDCA~1.TXT");
  EXPECT_EQ(mails[0].fileSize, content.size());
}

TEST_F(UploadSessionTest, AFileOverTheCapLeavesNothingAndActivatesNothing) {
  writeFile(sender_ / "big.bin", randomBytes(300000));
  auto sysop = sysopAtTheAttachmentQuestion();
  sysop->say("Y");
  ZmodemPeer sz({"sz", "--binary", "--quiet", "big.bin"}, sender_);
  std::string seen = relay(*sysop, sz, "anything else to go on");
  EXPECT_NE(seen.find("The upload did not complete: the file is larger than "
                      "200000 bytes."),
            std::string::npos)
      << seen;
  // The sender went on sending after the host's rz had given up; all of it
  // reached the host before sz ended. None of it was taken as typed input:
  // nothing was echoed after the question.
  host_->runUntilIdle();
  const std::string question = "anything else to go on without a file: ";
  std::string after = seen.substr(seen.rfind(question) + question.size()) +
                      TelnetStripper().take(sysop->take());
  EXPECT_EQ(after, "");
  fs::path data = root_.root().root() / "TORVSH" / "DATA";
  EXPECT_FALSE(fs::exists(data / "100.ATT"));
  EXPECT_TRUE(fs::is_empty(root_.root().root() / "TEMP"));
  EXPECT_EQ(storedActive(), 0);
  // Going on without a file makes it live, with no attachment.
  EXPECT_NE(sysop->say("N").find("Mailing stored."), std::string::npos);
  EXPECT_EQ(storedActive(), 1);
  EXPECT_FALSE(fs::exists(data / "100.ATT"));
}

TEST_F(UploadSessionTest, TheCallersCancelAndAHangUpLeaveNoFile) {
  auto sysop = sysopAtTheAttachmentQuestion();
  sysop->say("Y");
  // ZMODEM's cancel, as a terminal program sends it.
  sysop->send(std::string(8, '\x18') + std::string(8, '\b'));
  std::string seen;
  TelnetStripper stripper;
  ASSERT_TRUE(RawClient::pumpUntilFor(*host_, [&] {
    seen += stripper.take(sysop->take());
    return seen.find("anything else to go on") != std::string::npos;
  })) << seen;
  EXPECT_NE(seen.find("The upload did not complete: the transfer was "
                      "cancelled or failed."),
            std::string::npos)
      << seen;
  fs::path data = root_.root().root() / "TORVSH" / "DATA";
  EXPECT_FALSE(fs::exists(data / "100.ATT"));
  EXPECT_EQ(storedActive(), 0);

  // Y again, then the caller hangs up in the middle of the transfer.
  writeFile(sender_ / "half.bin", randomBytes(150000));
  sysop->say("Y");
  {
    ZmodemPeer sz({"sz", "--binary", "--quiet", "half.bin"}, sender_);
    TelnetStripper relayStripper;
    size_t sent = 0;
    ASSERT_TRUE(RawClient::pumpUntilFor(*host_, [&] {
      sz.write(relayStripper.take(sysop->take()));
      std::string back = sz.read();
      sent += back.size();
      if (!back.empty()) sysop->send(doubledIac(back));
      return sent > 50000;
    }));
    sysop->drop();
    host_->runUntilIdle();
  }
  EXPECT_FALSE(fs::exists(data / "100.ATT"));
  EXPECT_TRUE(fs::is_empty(root_.root().root() / "TEMP"));
  EXPECT_EQ(storedActive(), 0);
}

TEST_F(UploadSessionTest, AConnectionWithoutTransfersIsToldAtOnce) {
  // A virtual channel carries no file transfer.
  ChannelId channel = host_->openChannel(nullptr);
  auto account = host_->accounts().find("SYSOP");
  ASSERT_TRUE(account && account->has_value());
  ASSERT_TRUE(host_->setChannelUser(channel, account->value()).isOk());
  auto torvsh = host_->findModule("TORVSH");
  ASSERT_TRUE(torvsh && host_->enterModule(channel, *torvsh));
  auto type = [&](const std::string& line) {
    host_->input(channel, line);
    host_->runUntilIdle();
    return host_->takeOutput(channel);
  };
  type("");
  type("S");
  for (int i = 0; i < 10; ++i) type("");
  type("Topic");
  type("/S");
  std::string out = type("Y");
  EXPECT_NE(out.find("The upload did not complete: file transfers are not "
                     "available now."),
            std::string::npos)
      << out;
  EXPECT_EQ(storedActive(), 0);
  EXPECT_NE(type("N").find("Mailing stored."), std::string::npos);
  EXPECT_EQ(storedActive(), 1);
  host_->closeChannel(channel);
}

int refuseCommit(void*) { return 1; }

// After writes were stopped no file is received: the caller is told why
// at once, nothing lands under the mailing's name, and the mailing can
// still be left without a file.
TEST_F(UploadSessionTest, NoFileIsReceivedOnceWritesAreStopped) {
  auto sysop = sysopAtTheAttachmentQuestion();
  sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommit, nullptr);
  ASSERT_TRUE(host_->audit().add("Test", "lost").isOk());
  ASSERT_FALSE(host_->commitWrites().isOk());
  sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
  ASSERT_FALSE(host_->activity().writesStopped.isOk());
  const std::string seen = sysop->say("Y");
  EXPECT_EQ(seen.find("Start your ZMODEM upload now"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("The upload did not complete: the host cannot store "
                      "changes until it is restarted."),
            std::string::npos)
      << seen;
  EXPECT_FALSE(fs::exists(root_.root().root() / "TORVSH" / "DATA" / "100.ATT"));
  const fs::path temp = root_.root().root() / "TEMP";
  EXPECT_TRUE(!fs::exists(temp) || fs::is_empty(temp));
}

}  // namespace
}  // namespace bbs::testing
