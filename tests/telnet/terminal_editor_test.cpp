// An operator makes a mailing at a plain terminal: TORVSH's menu, the
// host's header form and text editor line by line, the attachment
// question; a caller who fits it then gets it at logon.
#include <gtest/gtest.h>

#include "support/vt_screen.h"
#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

#define kAgeRefusal "The minum age must not be large then the maximum age!\r\n"
#define kSetAge2 "set AGE2 first: Enter keeps 0, ^ comes back here\r\n"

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
      {"18", kAgeRefusal kSetAge2 "AGE1 [0]: "},
      {"", "AGE2 [0]: "},
      {"65", "DAYS [30]: "},
      {"^", "AGE2 [65]: "},
      {"^", "AGE1 [0]: "},
      {"70", kAgeRefusal kSetAge2 "AGE1 [0]: "},
      {"18", "AGE2 [65]: "},
      {"10", kAgeRefusal "set AGE1 first: ^ goes back to it\r\nAGE2 [65]: "},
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
  EXPECT_EQ(mails[0].body, "\rDear members,\rthe garden opens on Monday.");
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

// An xterm caller: the header form is a full screen, read back through a
// terminal emulator.
TEST_F(TerminalEditorTest, TheHeaderFormIsAFullScreenOnAnAnsiTerminal) {
  auto sysop = caller();
  sysop->send(iac({IAC, DO, ECHO_, IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) +
              "xterm" + iac({IAC, SE}));
  ASSERT_TRUE(sysop->telnet().colour());
  sysop->logOn("SYSOP");
  sysop->say("1");
  VtScreen vt(24, 80);
  sysop->take();
  sysop->send("S\r");
  vt.feed(withoutTelnet(sysop->take()));
  EXPECT_EQ(vt.row(1), "Send / Edit a Message Header");
  EXPECT_EQ(vt.row(3), " CLASS .......... [                              ]");
  EXPECT_EQ(vt.row(5), " SEX ............ [N/A   ]");
  EXPECT_EQ(vt.row(12), " DONE ........... [SAVE]");
  EXPECT_NE(vt.row(24).find("Tab/Enter next"), std::string::npos);
  EXPECT_EQ(vt.cursor(), std::make_pair(3, 20));

  auto keys = [&](std::string_view bytes) {
    sysop->send(bytes);
    vt.feed(withoutTelnet(sysop->take()));
  };
  keys("GOLD\t\t");  // CLASS, KEY
  keys(" \x1b[B");   // SEX: FEMALE, then Down
  EXPECT_EQ(vt.row(5), " SEX ............ [FEMALE]");
  keys("18\t");  // AGE1 18 (typing replaces the 0) above AGE2 0: refused
  EXPECT_EQ(vt.row(24),
            "The minum age must not be large then the maximum age!");
  // The cursor goes to AGE2, which is to be set first; AGE1 shows 18.
  EXPECT_EQ(vt.cursor(), std::make_pair(7, 21));
  EXPECT_EQ(vt.row(6), " AGE1 ........... [18                            ]");
  keys("65\t");  // AGE2 65; AGE1 18 is taken now
  EXPECT_EQ(vt.row(6), " AGE1 ........... [18                            ]");
  EXPECT_EQ(vt.row(7), " AGE2 ........... [65                            ]");
  EXPECT_EQ(vt.cursor().first, 8);
  EXPECT_NE(vt.row(24).find("Tab/Enter next"), std::string::npos);
  keys("\t\t\t\x1b[Z\x1b[Z\x1b[Z\t\t\t\t");  // back and forth, to DONE
  EXPECT_EQ(vt.cursor().first, 12);
  keys("\r");  // SAVE
  // The editor follows, full-screen too: the topic first.
  EXPECT_EQ(vt.row(2), "Topic:");
  keys("Gold news\r");
  keys("Only for gold members.\rSee you.");
  EXPECT_EQ(vt.row(2), "Topic: Gold news");
  EXPECT_EQ(vt.row(3), "Only for gold members.");
  EXPECT_EQ(vt.row(4), "See you.");
  EXPECT_EQ(vt.cursor(), std::make_pair(4, 9));
  keys("\x1a");  // Ctrl-Z saves
  EXPECT_NE(vt.text().find("Upload a file to go with this mailing? (Y/N):"),
            std::string::npos)
      << vt.text();
  EXPECT_NE(sysop->say("N").find("Mailing stored."), std::string::npos);
  auto alice = caller();
  alice->logOn("ALICE");
  EXPECT_TRUE(mailbox(*host_, "ALICE").empty());  // not of class GOLD
  auto stored = root_.root().storedMailings();
  ASSERT_EQ(stored.size(), 1u);
  // A caller of class GOLD gets it, with the text as typed.
  TestRoot::addUser(*host_, TestRoot::account("GOLDIE", 30, 'F', "GOLD"));
  auto goldie = caller();
  goldie->logOn("GOLDIE");
  auto mails = mailbox(*host_, "GOLDIE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].topic, "Gold news");
  EXPECT_EQ(mails[0].body, "\rOnly for gold members.\rSee you.");
}

// In a window of 40 by 8 the header form scrolls: what is typed into DIST
// is on the screen, above the help line.
TEST_F(TerminalEditorTest, TheHeaderFormScrollsInASmallWindow) {
  auto sysop = caller();
  sysop->send(iac({IAC, DO,  ECHO_, IAC, WILL, NAWS,  IAC, SB, NAWS,  0, 40, 0,
                   8,   IAC, SE,    IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) +
              "xterm" + iac({IAC, SE}));
  sysop->logOn("SYSOP");
  sysop->say("1");
  VtScreen vt(8, 40);
  sysop->take();
  auto keys = [&](std::string_view bytes) {
    sysop->send(bytes);
    vt.feed(withoutTelnet(sysop->take()));
  };
  keys("S\r");
  EXPECT_EQ(vt.row(1), "Send / Edit a Message Header");
  EXPECT_EQ(vt.row(8), "Tab/Enter next  Shift-Tab/Up back");
  keys("\t\t\t\t\t\t\t\t");  // to DIST
  keys("\x7f\x7f\x7fGOLD");
  EXPECT_EQ(vt.row(7), " DIST ........... [GOLD                ]");
  EXPECT_EQ(vt.cursor(), std::make_pair(7, 24));
  EXPECT_EQ(vt.row(8), "Tab/Enter next  Shift-Tab/Up back");
  keys("\t\r");  // SAVE: stored, and the editor follows
  EXPECT_EQ(root_.root().storedMailings().size(), 1u);
  EXPECT_EQ(vt.row(2).rfind("Topic:", 0), 0u) << vt.text();
}

// The full-screen editor's wraps are soft: a new window size before
// saving re-flows them, and the mailing keeps the lines as typed, joined
// by CR with none after the last, as the client stores them.
TEST_F(TerminalEditorTest, AResizeBeforeSavingKeepsTheTextAsTyped) {
  auto sysop = caller();
  sysop->send(iac({IAC, DO,  ECHO_, IAC, WILL, NAWS,  IAC, SB, NAWS,  0, 40, 0,
                   24,  IAC, SE,    IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) +
              "xterm" + iac({IAC, SE}));
  sysop->logOn("SYSOP");
  sysop->say("1");
  sysop->send("S\r");
  sysop->send("\t\t\t\t99\t\t\t\t\t\r");  // AGE2 99, then SAVE
  sysop->send("Soft\r");
  const std::string paragraph =
      "A text that is longer than one row of this narrow window, by far.";
  sysop->send(paragraph + "\rSecond line.");
  VtScreen vt(24, 40);
  vt.feed(withoutTelnet(sysop->take()));
  EXPECT_EQ(vt.row(3), "A text that is longer than one row of");
  sysop->send(iac({IAC, SB, NAWS, 0, 100, 0, 30, IAC, SE}));
  sysop->send("\x1a");  // Ctrl-Z saves
  EXPECT_NE(sysop->say("N").find("Mailing stored."), std::string::npos);
  auto alice = caller();
  alice->logOn("ALICE");
  auto mails = mailbox(*host_, "ALICE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].topic, "Soft");
  EXPECT_EQ(mails[0].body, "\r" + paragraph + "\rSecond line.");
}

// A text stored as the client stores it (lines joined by CR, none after
// the last) reads back line by line at T, and saving it unchanged stores
// the same bytes.
TEST_F(TerminalEditorTest, AStoredTextIsEditedLineByLineAndKeptAsItWas) {
  root_.root().storeMailing({.id = 100, .text = "one\rtwo\r\rfour"});
  auto sysop = caller();
  sysop->logOn("SYSOP");
  sysop->say("1");
  sysop->say("R");
  sysop->say("100");
  std::string out = sysop->say("T");
  EXPECT_NE(out.find("Topic [Hello]: "), std::string::npos) << out;
  out = sysop->say("");
  EXPECT_NE(out.find("The text has 4 lines"), std::string::npos) << out;
  EXPECT_NE(sysop->say("/L").find("1: one\r\n2: two\r\n3: \r\n4: four\r\n5: "),
            std::string::npos);
  EXPECT_NE(sysop->say("/S").find("Mailing stored."), std::string::npos);
  // SYSOP's own logon brought the mailing to SYSOP already; ALICE gets the
  // text as it is stored now.
  auto alice = caller();
  alice->logOn("ALICE");
  auto mails = mailbox(*host_, "ALICE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].body, "\rone\rtwo\r\rfour");
}

TEST_F(TerminalEditorTest, ACallerMayChoosePlainScreensAndTheCharacterSet) {
  auto sysop = caller();
  sysop->send(iac({IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) + "xterm" +
              iac({IAC, SE}));
  std::string menu = sysop->logOn("SYSOP");
  EXPECT_NE(menu.find("Plain screens: off"), std::string::npos) << menu;
  EXPECT_NE(menu.find("Characters: UTF-8"), std::string::npos);
  menu = sysop->say("P");
  EXPECT_NE(menu.find("Plain screens: on"), std::string::npos) << menu;
  // The form goes line by line on this ANSI terminal now.
  sysop->say("1");
  EXPECT_NE(sysop->say("S").find("CLASS []: "), std::string::npos);
  EXPECT_EQ(sysop->telnet().inputMode(), InputMode::lines);
  sysop->say("^");
  for (int i = 0; i < 9; ++i) sysop->say("");
  sysop->say("QUIT");
  sysop->say("X");
  // CP437 from now on: a UTF-8 "\u2500" goes out as the single byte 0xC4.
  menu = sysop->say("C");
  EXPECT_NE(menu.find("Characters: CP437"), std::string::npos) << menu;
  EXPECT_EQ(sysop->telnet().charset(), Charset::cp437);
  sysop->take();
  sysop->session().hostOutput("\xe2\x94\x80");
  EXPECT_EQ(sysop->take(), "\xc4");
}

}  // namespace
}  // namespace bbs::testing
