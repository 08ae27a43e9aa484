// The host's form engine as a module uses it, over a caller's telnet
// session: TESTMOD's F opens a form; its check and completion routines run
// in the module's context; the caller's lines answer it.
#include <gtest/gtest.h>

#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

class FormSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
    alice_ = std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
    alice_->logOn("ALICE");
    // TESTMOD is entry 1 for ALICE (TORVSH needs the operator key).
    ASSERT_NE(alice_->say("1").find("Test menu"), std::string::npos);
  }

  TelnetRoot root_;
  std::unique_ptr<Host> host_;
  LogonGuard guard_{3, std::chrono::minutes(10)};
  std::unique_ptr<ByteCaller> alice_;
};

TEST_F(FormSessionTest, LineFormOnAPlainTerminal) {
  std::string out = alice_->say("F");
  EXPECT_NE(out.find("Test form\r\nNAME [bob]: "), std::string::npos)
      << ::testing::PrintToString(out);
  EXPECT_EQ(alice_->say("alice"), "AGE [30]: ");
  // The module's check refuses; the refusal is shown on its own line.
  EXPECT_EQ(alice_->say("130"), "Too old!\r\nAGE [30]: ");
  EXPECT_EQ(alice_->say("^"), "NAME [alice]: ");
  alice_->say("");
  EXPECT_EQ(alice_->say("44"), "SEX (MALE/FEMALE) [MALE]: ");
  EXPECT_EQ(alice_->say("f"),
            "Please answer MALE, FEMALE.\r\nSEX (MALE/FEMALE) [MALE]: ");
  EXPECT_EQ(alice_->say("female"), "DONE (SAVE/QUIT) [SAVE]: ");
  EXPECT_EQ(alice_->session().step(), CallerSession::Step::inModule);
  // DONE: the completion routine reads the answers and shows the menu.
  out = alice_->say("");
  EXPECT_NE(out.find("[form:SAVE:alice:44:FEMALE]"), std::string::npos)
      << ::testing::PrintToString(out);
  EXPECT_NE(out.find("Test menu"), std::string::npos);
  // The module has the lines again.
  EXPECT_NE(alice_->say("A word").find("[word:word]"), std::string::npos);
}

TEST_F(FormSessionTest, QuitAndHangingUpInTheMiddle) {
  alice_->say("F");
  alice_->say("");
  alice_->say("");
  alice_->say("");
  std::string out = alice_->say("QUIT");
  EXPECT_NE(out.find("[form:QUIT:bob:30:MALE]"), std::string::npos) << out;

  // A caller who hangs up inside a form: the channel goes, and its
  // completion routine is never called.
  alice_->say("F");
  ChannelId channel = alice_->session().channel();
  alice_->drop();
  host_->runUntilIdle();
  EXPECT_FALSE(host_->channelOpen(channel));
  // The completion routine never ran: it would have said something to
  // the next caller on the same channel number.
  auto bob = std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
  EXPECT_EQ(bob->session().channel(), channel);
  std::string greeting = bob->take();
  EXPECT_EQ(greeting.find("[form:"), std::string::npos) << greeting;
}

}  // namespace
}  // namespace bbs::testing
