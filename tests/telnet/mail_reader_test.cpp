// The mailbox at a terminal: Enter for the next mail, paging at the
// caller's screen height and wrapping at its width, no receipt for one's
// own mail, and a mail's file fetched with ZMODEM by a real rz.
#include <gtest/gtest.h>

#include "bbshost/programs/mailbox/mail_reader.h"
#include "support/vt_screen.h"
#include "telnet/telnet_fixture.h"
#include "telnet/zmodem_peer.h"

namespace bbs::testing {
namespace {

// Checks a mailbox dialogue by feeding a telnet caller's input to a running host and searching the
// text that comes back. Each test stores its mailings before its caller logs on, then enters the
// mailbox with M; one test instead builds the reader directly and collects its output in a string.
// Mailings have ids from 100 up, but the dialogue addresses mails by their number in the caller's
// box, starting at 1.
class MailReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use host_ without
    // a null check.
    ASSERT_NE(host_, nullptr);
  }
  // A caller whose window is width by height.
  std::unique_ptr<ByteCaller> caller(int width = 80, int height = 24) {
    auto c = std::make_unique<ByteCaller>(*host_, guard_, quickOptions());
    // NAWS carries each size as two bytes, high byte first. The high bytes are fixed at 0, so 80
    // goes out as 0, 80, and sizes must stay below 255, which is also the value of IAC.
    c->send(
        iac({IAC, WILL, NAWS, IAC, SB, NAWS, 0, width, 0, height, IAC, SE}));
    return c;
  }

  // Members are destroyed in reverse order, so the host goes before the root it was opened from.
  TelnetRoot root_;
  std::unique_ptr<Host> host_;
  LogonGuard guard_{3, std::chrono::minutes(10)};
};

TEST_F(MailReaderTest, EnterShowsTheNextMail) {
  root_.root().storeMailing({.id = 100, .topic = "First"});
  root_.root().storeMailing({.id = 101, .topic = "Second"});
  auto alice = caller();
  EXPECT_NE(alice->logOn("ALICE").find("You have 2 new mails."),
            std::string::npos);
  alice->say("M");
  EXPECT_NE(alice->say("").find("Topic: First"), std::string::npos);
  EXPECT_NE(alice->say("").find("Topic: Second"), std::string::npos);
  EXPECT_NE(alice->say("").find("There are no more mails."), std::string::npos);
  // Running out of mails does not leave the mailbox; the x below does.
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mailbox);
  EXPECT_NE(alice->say("x").find("=== Main menu ==="), std::string::npos);
}

// A character-mode caller (the host echoes) presses M, then Enter: that
// Enter shows the first new mail, not the first mail.
TEST_F(MailReaderTest, TheFirstEnterAfterMShowsTheFirstNewMail) {
  root_.root().storeMailing({.id = 100, .topic = "Old news"});
  root_.root().storeMailing({.id = 101, .topic = "Fresh news"});
  struct Case {
    const char* user;
    std::string enter;
  };
  // Telnet clients send Enter as CR LF or as CR NUL. The second string needs its length, 2,
  // because a plain literal would end at the NUL.
  for (const Case& c : {Case{"ALICE", "\r\n"}, Case{"BOB", {"\r\0", 2}}}) {
    SCOPED_TRACE(c.user);
    // The local variable hides the fixture's method of the same name, hence this->.
    auto caller = this->caller();
    caller->send(iac({IAC, DO, ECHO_}));
    caller->logOn(c.user);
    auto mails = mailbox(*host_, c.user);
    ASSERT_EQ(mails.size(), 2u);
    // Marking the first mail read after the logon but before M leaves one read and one new mail
    // for the reader to choose between.
    ASSERT_TRUE(host_->mail().read(c.user, mails[0].number, true).isOk());
    caller->take();
    caller->send("M");
    EXPECT_NE(caller->take().find("leave: "), std::string::npos);
    caller->send(c.enter);
    std::string shown = caller->take();
    EXPECT_NE(shown.find("Topic: Fresh news"), std::string::npos) << shown;
    caller->send(c.enter);
    EXPECT_NE(caller->take().find("There are no more mails."),
              std::string::npos);
  }
}

// The reader alone: the first Enter starts at the first mail not read yet
// (at the first mail when all are read), the next ones go on from there.
TEST_F(MailReaderTest, EnterGoesFromTheFirstNewMailOn) {
  for (int id = 100; id < 104; ++id) {
    root_.root().storeMailing(
        {.id = id, .topic = "Topic " + std::to_string(id)});
  }
  auto alice = caller();
  alice->logOn("ALICE");
  ASSERT_EQ(mailbox(*host_, "ALICE").size(), 4u);
  // Marks the given mails read, then presses Enter three times in a fresh reader and returns what
  // each press showed. The reader's position starts over with each call, but read marks stay in
  // the host.
  auto readerShows = [&](std::vector<int64_t> readFirst) {
    for (int64_t n : readFirst) {
      EXPECT_TRUE(host_->mail().read("ALICE", n, true).isOk());
    }
    std::string out;
    MailReader reader(
        host_->mail(), host_->accounts(), "ALICE",
        [&](std::string_view text) { out.append(text); },
        [](const std::string&) {});
    EXPECT_TRUE(reader.open());
    std::vector<std::string> topics;
    for (int i = 0; i < 3; ++i) {
      // Drops what open() or the previous Enter wrote, so that the search sees one answer only.
      out.clear();
      reader.line("");
      size_t at = out.find("Topic: ");
      // Yields the topic, or the start of the message when no mail was shown. "Topic: " is 7
      // characters, so "Topic: Topic 102" gives "Topic 102"; 24 is the length of "There are no
      // more mails."
      topics.push_back(at == std::string::npos
                           ? out.substr(0, 24)
                           : out.substr(at + 7, out.find('\n', at) - at - 7));
    }
    return topics;
  };
  // The order of the two calls matters: this one shows mails 3 and 4 as well, which leaves all
  // four read for the next.
  EXPECT_EQ(readerShows({1, 2}),
            (std::vector<std::string>{"Topic 102", "Topic 103",
                                      "There are no more mails."}));
  // All read now: Enter starts at the first.
  EXPECT_EQ(readerShows({}),
            (std::vector<std::string>{"Topic 100", "Topic 101", "Topic 102"}));
}

// The reader's question breaks at word ends to fit the caller's window.
TEST_F(MailReaderTest, TheQuestionFitsTheWindow) {
  root_.root().storeMailing({.id = 100});
  for (int width : {80, 40}) {
    auto alice = caller(width, 24);
    alice->logOn("ALICE");
    std::string asked = withoutTelnet(alice->say("M"));
    VtScreen vt(24, width);
    vt.feed(asked);
    // The last column stays free. At width 40, "to fetch its file, D number to delete," takes 38
    // columns, and adding " L" would make exactly 40, so L starts the next row.
    const std::string rows =
        width == 80
            ? "\nMail: Enter for the next, a number to read, R number to "
              "answer it, F number to\nfetch its file, D number to delete, L "
              "to list, X to leave:\n"
            : "\nMail: Enter for the next, a number to\nread, R number to "
              "answer it, F number\nto fetch its file, D number to delete,\nL "
              "to list, X to leave:\n";
    EXPECT_NE(vt.text().find(rows), std::string::npos) << vt.text();
    // Leaves the mailbox first, so that G is answered by the main menu before ALICE logs on again
    // at the other width.
    alice->say("x");
    alice->say("G");
  }
}

TEST_F(MailReaderTest, LongMailsArePagedAndWrapped) {
  std::string text;
  // The stored text ends its lines with a bare CR, while the terminal gets CR LF.
  for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\r";
  text += std::string("a few words that make a line longer than the screen");
  root_.root().storeMailing({.id = 100, .text = text});
  auto alice = caller(30, 12);
  alice->logOn("ALICE");
  alice->say("M");
  std::string first = alice->say("1");
  // Eleven rows, then the more-prompt.
  EXPECT_NE(first.find("-- More: Enter goes on, Q stops --"),
            std::string::npos);
  EXPECT_EQ(first.find("line 3\r\n"), std::string::npos) << first;
  std::string second = alice->say("");
  EXPECT_NE(second.find("line 3\r\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("line 14\r\n"), std::string::npos) << second;
  alice->say("");
  std::string last = alice->say("");
  // Wrapped at a blank before the 30th column.
  EXPECT_NE(last.find("a few words that make a line\r\nlonger than the screen"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("X to leave: "), std::string::npos);
  // Q stops a long mail at once.
  alice->say("1");
  std::string stopped = alice->say("q");
  EXPECT_NE(stopped.find("X to leave: "), std::string::npos);
  EXPECT_EQ(stopped.find("line"), std::string::npos);
}

TEST_F(MailReaderTest, ReadingOnesOwnMailSendsNoReceipt) {
  // SYSOP's mailing asks for a receipt and reaches SYSOP too.
  root_.root().storeMailing({.id = 100, .topic = "Mine", .receipt = 1});
  auto sysop = caller();
  sysop->logOn("SYSOP");
  sysop->say("M");
  sysop->say("1");
  auto mails = mailbox(*host_, "SYSOP");
  // A receipt would have come back to SYSOP as a second mail.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].topic, "Mine");
}

TEST_F(MailReaderTest, AMailsFileIsFetchedWithZmodem) {
  const std::string content = randomBytes(80000);
  // The file is stored under the mailing's id, 100; the caller sees the attachment name,
  // NOTES.BIN.
  writeFile(root_.root().root() / "TORVSH" / "DATA" / "100.ATT", content);
  root_.root().storeMailing({.id = 100, .attachmentName = "NOTES.BIN"});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->say("M");
  EXPECT_NE(alice->say("1").find("F 1 fetches it with ZMODEM"),
            std::string::npos);
  std::string start = alice->say("F 1");
  EXPECT_NE(start.find("Start your ZMODEM download: NOTES.BIN, 80000 bytes."),
            std::string::npos)
      << start;
  fs::path inbox = root_.root().dir() / "inbox";
  fs::create_directories(inbox);
  // Without --keep-uppercase, rz would store an all-uppercase name in lower case, and the check
  // for NOTES.BIN would not find it.
  ZmodemPeer rz({"rz", "--binary", "--quiet", "--keep-uppercase"}, inbox);
  // The text given last ends the reader's question, which comes back once the transfer is over.
  std::string seen = relayTransfer(*host_, *alice, rz, "X to leave: ");
  EXPECT_NE(seen.find("Sent NOTES.BIN: 80000 bytes in"), std::string::npos)
      << seen;
  EXPECT_EQ(readFile(inbox / "NOTES.BIN"), content);
  EXPECT_TRUE(fs::is_empty(root_.root().root() / "TEMP"));
  // Lines again.
  EXPECT_NE(alice->say("L").find("1 mail(s), 0 new."), std::string::npos);
}

TEST_F(MailReaderTest, AMailWithoutAFileHasNothingToFetch) {
  root_.root().storeMailing({.id = 100});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->say("M");
  EXPECT_NE(alice->say("F 1").find("Mail 1 has no file."), std::string::npos);
  // A missing mail gets a different answer from a mail without a file, and neither ends the
  // mailbox session.
  EXPECT_NE(alice->say("F 9").find("There is no mail number 9."),
            std::string::npos);
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mailbox);
}

TEST_F(MailReaderTest, AnAnswerGoesToTheSenderThroughTheEditor) {
  root_.root().storeMailing({.id = 100, .topic = "Hello"});
  root_.root().storeMailing({.id = 101, .from = "NOBODY", .topic = "Ghost"});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->say("M");
  EXPECT_NE(alice->say("R 2").find("Mail 2 cannot be answered."),
            std::string::npos);
  std::string out = alice->say("R 1");
  EXPECT_NE(out.find("Your answer to SYSOP.\r\nTopic [Re: Hello]: "),
            std::string::npos)
      << out;
  // An empty line accepts the topic in brackets, which is why the mail arrives as "Re: Hello".
  alice->say("");
  alice->say("Thank you!");
  out = alice->say("/S");
  EXPECT_NE(out.find("Your answer went to SYSOP."), std::string::npos) << out;
  EXPECT_NE(out.find("X to leave: "), std::string::npos);
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mailbox);
  auto mails = mailbox(*host_, "SYSOP");
  // SYSOP does not log on in this test, and the box holds just the answer. A logon could bring in
  // the mailings too and upset this count and the one at the end.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].sender, "ALICE");
  EXPECT_EQ(mails[0].topic, "Re: Hello");
  EXPECT_EQ(mails[0].body, "Thank you!");
  // Abandoned: nothing goes.
  alice->say("R 1");
  alice->say("");
  alice->say("/A");
  // Still the one answer sent before, so /A added nothing.
  EXPECT_EQ(mailbox(*host_, "SYSOP").size(), 1u);
}

}  // namespace
}  // namespace bbs::testing
