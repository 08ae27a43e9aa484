// An operator makes a mailing at a plain terminal: TORVSH's menu, the
// host's header form and text editor line by line, the attachment
// question; a caller who fits it then gets it at logon.
#include <gtest/gtest.h>

#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

#define kAgeRefusal "The minum age must not be large then the maximum age!\r\n"

class TerminalEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
  }
  std::unique_ptr<ByteCaller> caller() {
    return std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
  }

  TelnetRoot root_;
  std::unique_ptr<Host> host_;
  LogonGuard guard_{3, std::chrono::minutes(10)};
};

TEST_F(TerminalEditorTest, ANewMailingMadeLineByLineReachesACaller) {
  auto sysop = caller();
  sysop->logOn("SYSOP");
  // TORVSH is the first entry of the main menu; X at its menu comes back.
  EXPECT_NE(sysop->say("1").find("=== Mass Mailings ==="), std::string::npos);
  std::string out = sysop->say("S");
  EXPECT_NE(out.find("Send / Edit a Message Header\r\nCLASS []: "),
            std::string::npos)
      << out;
  struct Step {
    const char* typed;
    const char* next;  // the question that follows
  };
  const Step steps[] = {
      {"", "KEY []: "},
      {"", "SEX (N/A/FEMALE/MALE) [N/A]: "},
      {"female", "AGE1 [0]: "},
      // AGE2 is still 0: the lowest age cannot be raised yet. Set the
      // highest first, then go back with ^.
      {"18", kAgeRefusal "AGE1 [0]: "},
      {"", "AGE2 [0]: "},
      {"65", "DAYS [30]: "},
      {"^", "AGE2 [65]: "},
      {"^", "AGE1 [0]: "},
      {"70", kAgeRefusal "AGE1 [0]: "},
      {"18", "AGE2 [65]: "},
      {"10", kAgeRefusal "AGE2 [65]: "},
      {"", "DAYS [30]: "},
      {"", "FROM [SYSOP]: "},
      {"", "RECEIPT [NO]: "},
      {"yes", "DIST [ALL]: "},
      {"Women 18 to 65", "DONE (SAVE/QUIT) [SAVE]: "},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(sysop->say(s.typed), s.next) << s.typed;
  }
  // SAVE stores the header; the editor takes the topic and the text.
  EXPECT_NE(sysop->say("").find("Topic []: "), std::string::npos);
  out = sysop->say("Spring news");
  EXPECT_NE(out.find("/S  save"), std::string::npos) << out;
  sysop->say("Dear members,");
  sysop->say("the garden opens on Monday.");
  out = sysop->say("/S");
  EXPECT_NE(out.find("Upload a file to go with this mailing? (Y/N):"),
            std::string::npos)
      << out;
  out = sysop->say("N");
  EXPECT_NE(out.find("Mailing stored."), std::string::npos) << out;
  EXPECT_NE(out.find("Send a new mailing"), std::string::npos);
  EXPECT_NE(sysop->say("X").find("=== Main menu ==="), std::string::npos);

  // ALICE (a woman of 30) gets it at logon; BOB (a man) does not.
  auto alice = caller();
  alice->logOn("ALICE");
  auto mails = mailbox(*host_, "ALICE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].topic, "Spring news");
  EXPECT_EQ(mails[0].sender, "SYSOP");
  EXPECT_EQ(mails[0].distribution, "Women 18 to 65");
  // The delivery puts a CR before the text as it was stored.
  EXPECT_EQ(mails[0].body, "\rDear members,\rthe garden opens on Monday.\r");
  EXPECT_NE(mails[0].flags & host::kMailWantsReceipt, 0u);
  auto bob = caller();
  bob->logOn("BOB");
  EXPECT_TRUE(mailbox(*host_, "BOB").empty());
}

TEST_F(TerminalEditorTest, QuitOnANewHeaderStoresNothing) {
  auto sysop = caller();
  sysop->logOn("SYSOP");
  sysop->say("1");
  sysop->say("S");
  for (int i = 0; i < 9; ++i) sysop->say("");
  std::string out = sysop->say("quit");
  EXPECT_NE(out.find("Send a new mailing"), std::string::npos) << out;
  EXPECT_TRUE(root_.root().storedMailings().empty());
}

}  // namespace
}  // namespace bbs::testing
