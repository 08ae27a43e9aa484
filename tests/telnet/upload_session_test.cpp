// ZMODEM uploads at the terminal: a real sz, as the caller's client, sends
// a file through the telnet session to the host's rz; the module gets its
// events and the file lands under the mailing's attachment name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

// A ZMODEM program run by the test as the caller's terminal program would
// run it, its pipes non-blocking.
class ZmodemPeer {
 public:
  ZmodemPeer(std::vector<std::string> args, const fs::path& cwd) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(
        ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    ::fcntl(toPeer_, F_SETFL, O_NONBLOCK);
    ::fcntl(fromPeer_, F_SETFL, O_NONBLOCK);
  }
  ~ZmodemPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(toPeer_);
    ::close(fromPeer_);
  }
  void write(std::string_view bytes) {
    pending_.append(bytes);
    while (!pending_.empty()) {
      ssize_t n = ::write(toPeer_, pending_.data(), pending_.size());
      if (n <= 0) {
        if (n < 0 && errno == EPIPE) pending_.clear();
        return;
      }
      pending_.erase(0, static_cast<size_t>(n));
    }
  }
  std::string read() {
    std::string out;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fromPeer_, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // True once it has exited; its exit status in status.
  bool exited(int& status) {
    if (pid_ <= 0) {
      status = status_;
      return true;
    }
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      status = status_;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string pending_;
};

// The telnet layer of the caller's side: IAC IAC is one byte 255, other
// commands are dropped; a command cut across reads is completed later.
class TelnetStripper {
 public:
  std::string take(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (state_) {
        case 0:
          if (c == IAC) {
            state_ = 1;
          } else {
            out += ch;
          }
          break;
        case 1:
          if (c == IAC) {
            out += ch;
            state_ = 0;
          } else if (c >= WILL && c <= DONT) {
            state_ = 2;
          } else if (c == SB) {
            state_ = 3;
          } else {
            state_ = 0;
          }
          break;
        case 2:
          state_ = 0;
          break;
        case 3:
          if (c == IAC) state_ = 4;
          break;
        case 4:
          state_ = c == SE ? 0 : 3;
          break;
      }
    }
    return out;
  }

 private:
  int state_ = 0;
};

std::string doubledIac(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += c;
    if (static_cast<unsigned char>(c) == IAC) out += c;
  }
  return out;
}

std::string randomBytes(size_t n) {
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  // Telnet's own bytes and ZMODEM's escapes among them.
  out.replace(0, 8, std::string("\xff\xff\r\n\0\x18\x11\x13", 8));
  return out;
}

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

  // Relays between the caller's session and the peer until the peer has
  // exited and the text has reached the caller. What the caller saw, as
  // text, is returned.
  std::string relay(ByteCaller& caller, ZmodemPeer& peer,
                    std::string_view until) {
    TelnetStripper stripper;
    std::string seen;
    int status = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool peerDone = false;
    while (!(peerDone && seen.find(until) != std::string::npos)) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the transfer did not end; the caller saw:\n" << seen;
        break;
      }
      std::string bytes = stripper.take(caller.take());
      seen += bytes;
      if (!peerDone) peer.write(bytes);
      std::string back = peer.read();
      if (!back.empty()) caller.send(doubledIac(back));
      if (!peerDone) peerDone = peer.exited(status);
      if (bytes.empty() && back.empty()) {
        // Nothing moved: wait for the host's rz (its pipes are on the
        // host's loop).
        if (host_->io().stopped()) host_->io().restart();
        host_->io().run_one_for(std::chrono::milliseconds(2));
      }
    }
    return seen;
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

}  // namespace
}  // namespace bbs::testing
