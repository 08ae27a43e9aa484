// The programs of a caller's terminal, one script each: the bytes typed,
// what the caller sees (through a terminal emulator where the screen is
// full), and the program the caller is in afterwards.
#include <gtest/gtest.h>

#include "support/telnet_bytes.h"
#include "support/vt_screen.h"
#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

using S = CallerSession::Step;

// One step of a script: bytes typed, a text that must come back, the
// program the caller is in then.
struct Step {
  std::string typed;
  std::string shown;
  S next;
};

struct Script {
  const char* name;
  const char* userId;  // logged on first; nullptr: from the greeting
  std::vector<Step> steps;
};

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
  }
  std::unique_ptr<ByteCaller> caller() {
    return std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
  }
  void play(const Script& script) {
    SCOPED_TRACE(script.name);
    auto c = caller();
    if (script.userId != nullptr) c->logOn(script.userId);
    for (const Step& step : script.steps) {
      SCOPED_TRACE(step.typed);
      c->take();
      c->type(step.typed);
      const std::string shown = withoutTelnet(c->take());
      EXPECT_NE(shown.find(step.shown), std::string::npos) << shown;
      EXPECT_EQ(c->session().step(), step.next);
    }
  }

  TelnetRoot root_;
  std::unique_ptr<Host> host_;
  LogonGuard guard_{3, std::chrono::minutes(10)};
};

TEST_F(ProgramsTest, LogonAndSignUp) {
  const Script scripts[] = {
      {"logon",
       nullptr,
       {{"ALICE\r\n", "Password: ", S::askPassword},
        {"correct horse\r\n", "Welcome, ALICE.", S::mainMenu}}},
      {"a wrong password asks again",
       nullptr,
       {{"ALICE\r\n", "Password: ", S::askPassword},
        {"wrong\r\n",
         "Invalid user-id or password.\r\nUser-ID: ", S::askUserId}}},
      {"sign-up",
       nullptr,
       {{"new\r\n", "Choose a user-id", S::signUserId},
        {"CAROL\r\n", "Choose a password: ", S::signPassword},
        {"long secret\r\n", "Type the password again: ", S::signPasswordAgain},
        {"long secret\r\n", "Your age: ", S::signAge},
        {"33\r\n", "Your sex (M or F): ", S::signSex},
        {"F\r\n", "Account CAROL created.", S::mainMenu}}},
      {"an empty user-id at the sign-up goes back",
       nullptr,
       {{"NEW\r\n", "Choose a user-id", S::signUserId},
        {"\r\n", "User-ID: ", S::askUserId}}},
  };
  for (const Script& script : scripts) play(script);
}

TEST_F(ProgramsTest, MainMenuAndModuleInput) {
  const Script scripts[] = {
      {"menu choices that stay in the menu",
       "ALICE",
       {{"P", "Forms and the editor go line by line now.", S::mainMenu},
        {"C", "Characters go out in CP437 now.", S::mainMenu},
        {"Z", "There is no such choice.", S::mainMenu}}},
      {"a module, and back",
       "SYSOP",
       {{"1", "=== Mass Mailings ===", S::inModule},
        {"X\r\n", "=== Main menu ===", S::mainMenu}}},
      {"a module's form goes on the stack above it",
       "SYSOP",
       {{"1", "=== Mass Mailings ===", S::inModule},
        {"S\r\n", "CLASS []: ", S::inModule}}},
  };
  for (const Script& script : scripts) play(script);
}

TEST_F(ProgramsTest, MailboxAndReplyLineByLine) {
  root_.root().storeMailing({.id = 100, .topic = "Hello"});
  play({"mailbox, reply and back",
        "ALICE",
        {{"M", "X to leave: ", S::mailbox},
         {"R 1\r\n",
          "Your answer to SYSOP.\r\nTopic [Re: Hello]: ", S::replying},
         {"\r\n", "", S::replying},
         {"Thanks\r\n", "", S::replying},
         {"/S\r\n", "Your answer went to SYSOP.", S::mailbox},
         {"x\r\n", "=== Main menu ===", S::mainMenu}}});
  ASSERT_EQ(mailbox(*host_, "SYSOP").size(), 1u);
}

// An xterm caller answers a mail on the full screen: the editor's screen
// read back through a terminal emulator, Ctrl-Z saving it.
TEST_F(ProgramsTest, ReplyOnTheFullScreen) {
  root_.root().storeMailing({.id = 100, .topic = "Hello"});
  auto alice = caller();
  alice->send(iac({IAC, DO, ECHO_, IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) +
              "xterm" + iac({IAC, SE}));
  ASSERT_TRUE(alice->telnet().colour());
  alice->logOn("ALICE");
  alice->say("M");
  VtScreen vt(24, 80);
  alice->take();
  alice->send("R 1\r");
  vt.feed(withoutTelnet(alice->take()));
  EXPECT_EQ(vt.row(2), "Topic: Re: Hello");
  EXPECT_EQ(alice->session().step(), S::replying);
  EXPECT_EQ(alice->telnet().inputMode(), InputMode::keys);
  alice->send("\x1b[B");
  alice->send("Thanks");
  vt.feed(withoutTelnet(alice->take()));
  EXPECT_EQ(vt.row(3), "Thanks");
  alice->send("\x1a");
  const std::string out = withoutTelnet(alice->take());
  EXPECT_NE(out.find("Your answer went to SYSOP."), std::string::npos) << out;
  EXPECT_EQ(alice->session().step(), S::mailbox);
  EXPECT_EQ(alice->telnet().inputMode(), InputMode::lines);
  auto mails = mailbox(*host_, "SYSOP");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].topic, "Re: Hello");
}

// A mail's file goes out from a program pushed above the mailbox, in
// binary mode.
TEST_F(ProgramsTest, ADownloadRunsAboveTheMailbox) {
  writeFile(root_.root().root() / "TORVSH" / "DATA" / "100.ATT",
            randomBytes(50000));
  root_.root().storeMailing({.id = 100, .attachmentName = "NOTES.BIN"});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->say("M");
  const std::string start = alice->say("F 1");
  EXPECT_NE(start.find("Start your ZMODEM download: NOTES.BIN, 50000 bytes."),
            std::string::npos)
      << start;
  EXPECT_EQ(alice->session().step(), S::transfer);
  EXPECT_EQ(alice->telnet().inputMode(), InputMode::binary);
  std::string module;
  EXPECT_EQ(alice->session().activity(&module), "transfer");
  // A session that ends meanwhile ends the transfer with it (the end
  // itself, and the mailbox asking again: MailReaderTest).
  alice->drop();
  host_->runUntilIdle();
  EXPECT_TRUE(fs::is_empty(root_.root().root() / "TEMP"));
}

// The module's full-screen form runs on the caller's stack: keys reach
// it, and quitting it hands the terminal back to the module in lines.
TEST_F(ProgramsTest, TheModulesFullScreenFormIsOnTheCallersStack) {
  auto sysop = caller();
  sysop->send(iac({IAC, DO, ECHO_, IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) +
              "xterm" + iac({IAC, SE}));
  sysop->logOn("SYSOP");
  sysop->say("1");
  VtScreen vt(24, 80);
  sysop->take();
  sysop->send("S\r");
  vt.feed(withoutTelnet(sysop->take()));
  EXPECT_EQ(vt.row(1), "Send / Edit a Message Header");
  EXPECT_EQ(sysop->telnet().inputMode(), InputMode::keys);
  EXPECT_EQ(sysop->session().step(), S::inModule);
  std::string module;
  EXPECT_EQ(sysop->session().activity(&module), "module");
  EXPECT_EQ(module, "TORVSH");
  sysop->send("GOLD");
  vt.feed(withoutTelnet(sysop->take()));
  EXPECT_EQ(vt.row(3), " CLASS .......... [GOLD                          ]");
}

}  // namespace
}  // namespace bbs::testing
