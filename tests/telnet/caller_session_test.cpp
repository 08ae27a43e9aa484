// The caller's screens over a TelnetSession without a socket, against a
// real Host with TORVSH and TESTMOD: logon, failed logons and bans,
// sign-up, delivery at logon, the main menu, modules, the mailbox and
// return receipts.
#include "bbshost/bbs/caller_session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/programs/mailbox/mail_reader.h"
#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

class CallerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
  }
  std::unique_ptr<ByteCaller> caller(CallerOptions options = quickOptions(),
                                     std::string address = "192.0.2.1") {
    return std::make_unique<ByteCaller>(*host_, guard_, std::move(options),
                                        std::move(address));
  }
  std::vector<std::string> auditSummaries() {
    std::vector<std::string> out;
    auto records = host_->audit().list();
    EXPECT_TRUE(records.isOk());
    if (records) {
      for (const AuditRecord& r : records.value()) out.push_back(r.summary);
    }
    return out;
  }

  TelnetRoot root_;
  std::unique_ptr<Host> host_;
  LogonGuard guard_{3, std::chrono::minutes(10)};
};

TEST_F(CallerSessionTest, GreetsAndLogsOnToTheMainMenu) {
  auto alice = caller();
  std::string greeting = alice->take();
  EXPECT_NE(greeting.find("Welcome to bbshost."), std::string::npos);
  EXPECT_NE(greeting.find("User-ID: "), std::string::npos);
  EXPECT_NE(alice->say("alice").find("Password: "), std::string::npos);
  std::string after = alice->say(kPassword);
  EXPECT_EQ(after.find(kPassword), std::string::npos);
  EXPECT_NE(after.find("Welcome, ALICE."), std::string::npos);
  EXPECT_NE(after.find("You have 0 new mails."), std::string::npos);
  EXPECT_NE(after.find("=== Main menu ==="), std::string::npos);
  EXPECT_NE(after.find("M  Mail"), std::string::npos);
  EXPECT_NE(after.find("1  Test module"), std::string::npos);
  // TORVSH needs the operator key, which ALICE does not hold.
  EXPECT_EQ(after.find("Targeted mass mailings"), std::string::npos);
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mainMenu);
  EXPECT_EQ(host_->channelAccount(alice->session().channel())->userId, "ALICE");
  EXPECT_EQ(auditSummaries(), std::vector<std::string>{"Logon"});
}

TEST_F(CallerSessionTest, OperatorSeesTheModuleThatNeedsTheKey) {
  auto sysop = caller();
  std::string menu = sysop->logOn("SYSOP");
  EXPECT_NE(menu.find("1  Targeted mass mailings"), std::string::npos);
  EXPECT_NE(menu.find("2  Test module"), std::string::npos);
  // The operator may enter it (what the module then shows is its own).
  EXPECT_EQ(sysop->say("1").find("You may not enter that."), std::string::npos);
  auto alice = caller(quickOptions(), "192.0.2.2");
  std::string plain = alice->logOn("ALICE");
  EXPECT_EQ(plain.find("Targeted mass mailings"), std::string::npos);
  EXPECT_NE(plain.find("1  Test module"), std::string::npos);
}

TEST_F(CallerSessionTest, WrongPasswordsAreAnsweredAlikeUntilTheBan) {
  auto first = caller();
  first->say("ALICE");
  std::string wrong = first->say("wrong horse");
  EXPECT_NE(wrong.find("Invalid user-id or password."), std::string::npos);
  EXPECT_NE(wrong.find("User-ID: "), std::string::npos);
  first->say("nobody");
  std::string unknown = first->say("anything");
  EXPECT_NE(unknown.find("Invalid user-id or password."), std::string::npos);
  first->say("ALICE");
  std::string third = first->say("still wrong");
  // The guard bans after three failures from the address.
  EXPECT_NE(third.find("Too many failed logons from your address"),
            std::string::npos);
  EXPECT_TRUE(first->hungUp());

  // The next connection from that address is refused at once, even with the
  // right password; another address is served.
  auto second = caller();
  EXPECT_NE(second->take().find("Too many failed logons"), std::string::npos);
  EXPECT_TRUE(second->hungUp());
  auto other = caller(quickOptions(), "198.51.100.7");
  EXPECT_NE(other->logOn("ALICE").find("Welcome, ALICE."), std::string::npos);
  auto audit = auditSummaries();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "Logon failed"), 3);
}

TEST_F(CallerSessionTest, SigningUpOrLoggingOnBetweenGuessesKeepsTheCount) {
  // Two wrong guesses at ALICE's password, then an account of one's own
  // (a sign-up), a logon with it, and one more guess: the third failure
  // from the address bans it all the same.
  auto guesser = caller();
  guesser->logOn("ALICE", "guess one");
  guesser->logOn("ALICE", "guess two");
  guesser->say("new");
  guesser->say("Mallory");
  guesser->say("own secret");
  guesser->say("own secret");
  guesser->say("30");
  EXPECT_NE(guesser->say("m").find("Account Mallory created."),
            std::string::npos);

  auto again = caller();
  EXPECT_NE(again->logOn("Mallory", "own secret").find("Welcome, Mallory."),
            std::string::npos);
  auto third = caller();
  std::string answer = third->logOn("ALICE", "guess three");
  EXPECT_NE(answer.find("Too many failed logons from your address"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(third->hungUp());
}

TEST_F(CallerSessionTest, TooManyAttemptsOnOneConnectionHangUp) {
  CallerOptions options = quickOptions();
  options.attemptsPerConnection = 2;
  LogonGuard lenient{100, std::chrono::minutes(1)};
  ByteCaller c(*host_, lenient, options);
  c.logOn("ALICE", "no");
  EXPECT_FALSE(c.hungUp());
  std::string last = c.logOn("ALICE", "no again");
  EXPECT_NE(last.find("Too many attempts; goodbye."), std::string::npos);
  EXPECT_TRUE(c.hungUp());
  // Lines after the hang-up reach nothing.
  EXPECT_EQ(c.say("ALICE"), "");
}

TEST_F(CallerSessionTest, FailedLogonIsAnsweredOnlyAfterTheDelay) {
  CallerOptions options;
  options.failureDelay = std::chrono::hours(1);
  auto c = caller(options);
  c->say("ALICE");
  EXPECT_EQ(c->say("wrong").find("Invalid"), std::string::npos);
  // Lines typed while the answer is held back are dropped.
  std::string held = c->say(kPassword);
  EXPECT_EQ(held.find("Welcome"), std::string::npos);
  EXPECT_EQ(held.find("User-ID"), std::string::npos);
  EXPECT_EQ(c->session().step(), CallerSession::Step::checking);
}

TEST_F(CallerSessionTest, WhatIsTypedDuringTheFailureDelayIsNotEchoed) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "answer held back" : "no delay");
    CallerOptions options;
    options.failureDelay =
        held ? std::chrono::milliseconds(std::chrono::hours(1))
             : std::chrono::milliseconds(0);
    auto c = caller(options);
    c->send(iac({IAC, DO, ECHO_}));
    EXPECT_EQ(c->say("ALICE"), "ALICE\r\nPassword: ");
    EXPECT_EQ(c->say("wrong").find("wrong"), std::string::npos);
    if (held) {
      // Typed ahead while the answer is held back: the password again,
      // then a menu choice. Dropped, and nothing of them shown.
      EXPECT_EQ(c->say(kPassword), "\r\n");
      EXPECT_EQ(c->say("M"), "\r\n");
      EXPECT_EQ(c->session().step(), CallerSession::Step::checking);
    } else {
      // Once answered, the next user-id is shown as typed again.
      EXPECT_EQ(c->say("BOB").rfind("BOB\r\n", 0), 0u);
    }
  }
}

// The password is checked on a worker thread; its verdict comes back to
// the loop later. Bytes fed straight into the telnet session (without
// letting the host run) leave the check in flight.
class CheckInFlightTest : public CallerSessionTest {
 protected:
  static void typeOnly(ByteCaller& c, std::string_view bytes) {
    for (char ch : bytes) c.telnet().receive(std::string_view(&ch, 1));
  }
};

TEST_F(CheckInFlightTest, CallerWhoHangsUpIsNeverLoggedOn) {
  auto c = caller();
  c->say("ALICE");
  c->take();
  typeOnly(*c, std::string(kPassword) + "\r\n");
  ASSERT_EQ(c->session().step(), CallerSession::Step::verifying);
  c->drop();
  host_->runUntilIdle();
  EXPECT_EQ(c->take(), "");
  EXPECT_EQ(auditSummaries(), std::vector<std::string>{});
  // The host goes on serving: the next caller logs on.
  auto next = caller();
  EXPECT_NE(next->logOn("ALICE").find("Welcome, ALICE."), std::string::npos);
}

TEST_F(CheckInFlightTest, SignUpOfACallerWhoHangsUpCreatesNoAccount) {
  auto c = caller();
  c->say("new");
  c->say("Carol");
  c->say("first secret");
  c->say("first secret");
  c->say("30");
  c->take();
  typeOnly(*c, "F\r\n");
  ASSERT_EQ(c->session().step(), CallerSession::Step::verifying);
  c->drop();
  host_->runUntilIdle();
  EXPECT_EQ(c->take(), "");
  auto found = host_->accounts().find("Carol");
  ASSERT_TRUE(found.isOk());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(auditSummaries(), std::vector<std::string>{});
}

TEST_F(CheckInFlightTest, HostThatStopsDeliversNoVerdict) {
  auto c = caller();
  c->say("ALICE");
  c->take();
  typeOnly(*c, std::string(kPassword) + "\r\n");
  ASSERT_EQ(c->session().step(), CallerSession::Step::verifying);
  host_->shutdown();
  host_->runUntilIdle();
  std::string out = c->take();
  EXPECT_NE(out.find("The host ended your session."), std::string::npos);
  EXPECT_EQ(out.find("Welcome, ALICE."), std::string::npos);
  EXPECT_TRUE(c->hungUp());
  EXPECT_EQ(c->session().step(), CallerSession::Step::gone);
  EXPECT_EQ(auditSummaries(), std::vector<std::string>{});
  c->drop();
}

// Guesses from one address are checked side by side; one whose address got
// banned while it was checked is answered as if it had come after the ban.
TEST_F(CheckInFlightTest, AnAddressBannedDuringTheCheckIsRefusedEvenARightOne) {
  auto c = caller();
  c->say("ALICE");
  c->take();
  typeOnly(*c, std::string(kPassword) + "\r\n");
  ASSERT_EQ(c->session().step(), CallerSession::Step::verifying);
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) guard_.recordFailure("192.0.2.1", now);
  host_->runUntilIdle();
  std::string out = c->take();
  EXPECT_NE(out.find("Too many failed logons"), std::string::npos) << out;
  EXPECT_EQ(out.find("Welcome, ALICE."), std::string::npos);
  EXPECT_TRUE(c->hungUp());
  EXPECT_EQ(auditSummaries(), std::vector<std::string>{});
}

// Lines typed while the password is checked wait for the logon, as they
// do during the logon work; after a failed check they are dropped.
TEST_F(CheckInFlightTest, LinesTypedDuringTheCheckFollowItsVerdict) {
  auto c = caller();
  c->say("ALICE");
  typeOnly(*c, "wrong\r\nM\r\n");
  host_->runUntilIdle();
  std::string refused = c->take();
  EXPECT_NE(refused.find("Invalid user-id or password."), std::string::npos);
  EXPECT_EQ(refused.find("mail(s)"), std::string::npos);
  EXPECT_EQ(c->session().step(), CallerSession::Step::askUserId);
  // Nor are they replayed after the next, successful logon.
  std::string menu = c->logOn("ALICE");
  EXPECT_NE(menu.find("Your choice: "), std::string::npos);
  EXPECT_EQ(menu.find("mail(s)"), std::string::npos);
  EXPECT_EQ(c->session().step(), CallerSession::Step::mainMenu);
}

TEST_F(CallerSessionTest, SignUpAsksAgainOnBadAnswers) {
  auto c = caller();
  std::string intro = c->say("new");
  EXPECT_NE(intro.find("Sign-up"), std::string::npos);
  EXPECT_NE(c->say("bob").find("taken"), std::string::npos);
  EXPECT_NE(c->say("!bad").find("Choose a user-id"), std::string::npos);
  std::string reserved = c->say("torvish_user_name");
  EXPECT_NE(reserved.find("Sorry: the user-id torvish_user_name is reserved."),
            std::string::npos)
      << reserved;
  EXPECT_NE(reserved.find("Choose a user-id: "), std::string::npos);
  EXPECT_NE(c->say("Carol Ann").find("Choose a password: "), std::string::npos);
  EXPECT_NE(c->say("").find("Choose a password: "), std::string::npos);
  c->say("first secret");
  EXPECT_NE(c->say("other secret").find("The two passwords differ."),
            std::string::npos);
  c->say("first secret");
  EXPECT_NE(c->say("first secret").find("Your age: "), std::string::npos);
  EXPECT_NE(c->say("old").find("Your age: "), std::string::npos);
  EXPECT_NE(c->say("200").find("Your age: "), std::string::npos);
  EXPECT_NE(c->say("42").find("Your sex (M or F): "), std::string::npos);
  EXPECT_NE(c->say("x").find("Please type M or F."), std::string::npos);
  std::string done = c->say("f");
  EXPECT_NE(done.find("Account Carol Ann created."), std::string::npos);
  EXPECT_NE(done.find("=== Main menu ==="), std::string::npos);
  EXPECT_EQ(done.find("secret"), std::string::npos);

  auto account = host_->accounts().find("carol ann");
  ASSERT_TRUE(account.isOk());
  ASSERT_TRUE(account->has_value());
  EXPECT_EQ(account->value().age, 42);
  EXPECT_EQ(account->value().sex, 'F');
  EXPECT_EQ(account->value().userClass, "USER");
  EXPECT_TRUE(host_->accounts().verify("Carol Ann", "first secret").value());
  EXPECT_FALSE(host_->accounts().find("TORVISH_USER_NAME").value().has_value());
  auto audit = auditSummaries();
  EXPECT_NE(std::find(audit.begin(), audit.end(), "Sign-up"), audit.end());
}

TEST_F(CallerSessionTest, SignUpCanBeTurnedOff) {
  CallerOptions options = quickOptions();
  options.signupAllowed = false;
  auto c = caller(options);
  EXPECT_EQ(c->take().find("NEW"), std::string::npos);
  std::string answer = c->say("NEW");
  EXPECT_NE(answer.find("Sign-up is closed here"), std::string::npos);
  EXPECT_NE(answer.find("User-ID: "), std::string::npos);
  EXPECT_FALSE(host_->accounts().find("NEW").value().has_value());
}

TEST_F(CallerSessionTest, LogonDeliversTheMailingsMeantForTheCaller) {
  root_.root().storeMailing({.id = 100, .topic = "For everybody"});
  root_.root().storeMailing(
      {.id = 101, .topic = "Adults only", .minAge = 18, .maxAge = 99});
  root_.root().storeMailing({.id = 102, .active = 0, .topic = "Held"});
  auto bob = caller();
  std::string logon = bob->logOn("BOB");
  EXPECT_NE(logon.find("You have 1 new mail."), std::string::npos);
  auto alice = caller();
  EXPECT_NE(alice->logOn("ALICE").find("You have 2 new mails."),
            std::string::npos);
  EXPECT_EQ(root_.root().storedMark("ALICE"), 102);

  std::string list = alice->say("M");
  EXPECT_NE(list.find("For everybody"), std::string::npos);
  EXPECT_NE(list.find("Adults only"), std::string::npos);
  EXPECT_NE(list.find("05/17/24"), std::string::npos);
  EXPECT_EQ(countOf(list, "   *   SYSOP"), 2u);
  EXPECT_NE(list.find("2 mail(s), 2 new."), std::string::npos);
  EXPECT_EQ(list.find("Held"), std::string::npos);
}

int refuseCommit(void*) { return 1; }

// The logon's writes (its audit entry, the delivered mails) cannot be
// committed, as on a full disk: the caller is told so in a line and hung
// up, instead of waiting for a menu whose output was dropped. The host
// then takes no write: the next caller reads (the menu) but gets no mail.
// After a restart the next logon delivers what the first could not.
TEST_F(CallerSessionTest, ALogonWhoseWorkCannotBeStoredIsToldSoAndHungUp) {
  // The logon's writes (its audit entry, then the delivery's over several
  // loop turns) must all meet the commit its mail count waits for. With
  // the default batch delay a slow turn on a busy machine lets the batch
  // timer commit (and fail) the first of them alone, before any output
  // waits: the caller is then served as after the stop (the menu, no
  // mail), which is the reader's case below, not this one.
  host_.reset();
  std::ofstream(root_.root().root() / kConfigFileName, std::ios::app)
      << "\n[host]\nbatch_delay_ms = 1000\n";
  host_ = root_.root().open();
  ASSERT_NE(host_, nullptr);
  ASSERT_TRUE(host_->startModules().isOk());
  root_.root().storeMailing({.id = 100, .topic = "For everybody"});
  auto alice = caller();
  sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommit, nullptr);
  const std::string logon = withoutTelnet(alice->logOn("ALICE"));
  sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
  EXPECT_NE(logon.find("Welcome, ALICE."), std::string::npos) << logon;
  EXPECT_NE(logon.find("The host cannot store your work now; please call "
                       "again later."),
            std::string::npos)
      << logon;
  EXPECT_EQ(logon.find("new mail"), std::string::npos) << logon;
  EXPECT_EQ(logon.find("Main menu"), std::string::npos) << logon;
  EXPECT_TRUE(alice->hungUp());
  EXPECT_TRUE(mailbox(*host_, "ALICE").empty());

  auto reader = caller();
  const std::string read = withoutTelnet(reader->logOn("ALICE"));
  EXPECT_NE(read.find("Main menu"), std::string::npos) << read;
  EXPECT_NE(read.find("You have 0 new mails."), std::string::npos) << read;
  EXPECT_FALSE(reader->hungUp());
  EXPECT_TRUE(mailbox(*host_, "ALICE").empty());
  reader.reset();
  alice.reset();

  host_.reset();
  host_ = root_.root().open();
  ASSERT_NE(host_, nullptr);
  ASSERT_TRUE(host_->startModules().isOk());
  auto again = caller();
  EXPECT_NE(again->logOn("ALICE").find("You have 1 new mail."),
            std::string::npos);
  EXPECT_FALSE(again->hungUp());
}

// Once a failed commit has stopped writes, a caller who signs up is told
// in a line that nothing can be stored, and no account is made.
TEST_F(CallerSessionTest, ASignUpAfterWritesStoppedIsRefusedInALine) {
  sqlite3_commit_hook(host_->hostDatabase().handle(), refuseCommit, nullptr);
  ASSERT_TRUE(host_->audit().add("Test", "lost").isOk());
  EXPECT_FALSE(host_->commitWrites().isOk());
  sqlite3_commit_hook(host_->hostDatabase().handle(), nullptr, nullptr);
  auto c = caller();
  c->say("new");
  c->say("Carol Ann");
  c->say("first secret");
  c->say("first secret");
  c->say("42");
  const std::string refused = c->say("f");
  EXPECT_NE(refused.find("Sorry: the host cannot store changes until it is "
                         "restarted."),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("Choose a user-id: "), std::string::npos) << refused;
  EXPECT_FALSE(c->hungUp());
  EXPECT_FALSE(host_->accounts().find("Carol Ann").value().has_value());
}

TEST_F(CallerSessionTest, TypeAheadDuringLogonWorkIsKept) {
  root_.root().storeMailing({.id = 100});
  auto c = caller();
  c->say("ALICE");
  // The password and a menu choice arrive together, before the logon work
  // has had a chance to run.
  c->take();
  std::string both = std::string(kPassword) + "\r\nM\r\n";
  c->type(both);
  std::string out = c->take();
  size_t count = out.find("You have 1 new mail.");
  size_t list = out.find("1 mail(s), 1 new.");
  ASSERT_NE(count, std::string::npos);
  ASSERT_NE(list, std::string::npos);
  EXPECT_LT(count, list);
  EXPECT_EQ(c->session().step(), CallerSession::Step::mailbox);
}

TEST_F(CallerSessionTest, MailReaderShowsReadsAndDeletes) {
  fs::path file = root_.root().root() / "TORVSH" / "DATA" / "100.ATT";
  writeFile(file, std::string(1234, 'z'));
  root_.root().storeMailing({.id = 100,
                             .topic = "With a file",
                             .text = "Line one\rLine two",
                             .attachmentName = "NOTES.TXT"});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->say("M");
  std::string mail = alice->say("1");
  for (const char* part :
       {"From:  SYSOP", "To:    ALICE", "Topic: With a file", "Dist:  ALL",
        "Date:  05/17/24 10:30:00", "File:  NOTES.TXT, 1234 bytes",
        "Line one\r\nLine two\r\n"}) {
    EXPECT_NE(mail.find(part), std::string::npos) << part << " in\n" << mail;
  }
  EXPECT_NE(alice->say("L").find("1 mail(s), 0 new."), std::string::npos);
  EXPECT_NE(alice->say("7").find("There is no mail number 7."),
            std::string::npos);
  EXPECT_NE(alice->say("D 1").find("Mail 1 deleted."), std::string::npos);
  EXPECT_TRUE(mailbox(*host_, "ALICE").empty());
  EXPECT_NE(alice->say("X").find("=== Main menu ==="), std::string::npos);
  EXPECT_NE(alice->say("M").find("Your mailbox is empty."), std::string::npos);
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mainMenu);
}

TEST_F(CallerSessionTest, ReturnReceiptIsSentOnceToTheSender) {
  root_.root().storeMailing(
      {.id = 100, .topic = "Please confirm", .receipt = 1});
  auto alice = caller();
  alice->logOn("ALICE");
  ASSERT_EQ(mailbox(*host_, "ALICE").size(), 1u);
  EXPECT_EQ(mailbox(*host_, "ALICE")[0].flags & host::kMailWantsReceipt,
            host::kMailWantsReceipt);
  EXPECT_TRUE(mailbox(*host_, "SYSOP").empty());

  alice->say("M");
  alice->say("1");
  auto receipts = mailbox(*host_, "SYSOP");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].topic, "Return receipt");
  EXPECT_EQ(receipts[0].sender, "ALICE");
  EXPECT_NE(receipts[0].body.find("ALICE read your mail \"Please confirm\""),
            std::string::npos);

  alice->say("1");
  alice->say("X");
  // Another session, another reading: still one receipt.
  auto again = caller();
  again->logOn("ALICE");
  again->say("M");
  again->say("1");
  EXPECT_EQ(mailbox(*host_, "SYSOP").size(), 1u);
}

TEST_F(CallerSessionTest, ReceiptToASenderWithoutAccountIsDropped) {
  root_.root().storeMailing({.id = 100, .from = "GHOST", .receipt = 1});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->say("M");
  alice->say("1");
  auto mails = mailbox(*host_, "ALICE");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].receiptSent);
  EXPECT_TRUE(mailbox(*host_, "GHOST").empty());
}

struct ModuleLine {
  const char* typed;
  std::vector<const char*> shown;
  std::vector<const char*> notShown;
};

TEST_F(CallerSessionTest, TestModuleReadsSeveralCommandsOnOneLine) {
  auto alice = caller();
  alice->logOn("ALICE");
  std::string entry = alice->say("1");
  EXPECT_NE(entry.find("Test menu:"), std::string::npos);

  const ModuleLine lines[] = {
      {"A hello", {"[word:hello]", "Choice: "}, {}},
      {"S A world", {"[word:world]"}, {"[said]"}},
      {"a x  s", {"[said]"}, {"[word:x]"}},
      {"S L A z", {"[loud]", "[word:z]"}, {"[said]"}},
      {"E one two  three", {"[rest:one two  three]"}, {}},
      {"W", {"Give a word: "}, {"Choice: "}},
      {"apple", {"[gave:apple]", "Choice: "}, {}},
      {"W pear S", {"[said]"}, {"[gave:pear]"}},
      {"W pear", {"[gave:pear]"}, {"Give a word: "}},
      {"C", {"[done:yes]"}, {}},
      {"C   ", {"[done:yes]"}, {}},
      {"C S", {"[said]"}, {"[done:"}},
      {"", {"Test menu:"}, {"[said]"}},
  };
  for (const ModuleLine& l : lines) {
    std::string out = alice->say(l.typed);
    for (const char* s : l.shown) {
      EXPECT_NE(out.find(s), std::string::npos)
          << "\"" << l.typed << "\" shows " << s << " in:\n"
          << out;
    }
    for (const char* s : l.notShown) {
      EXPECT_EQ(out.find(s), std::string::npos)
          << "\"" << l.typed << "\" hides " << s << " in:\n"
          << out;
    }
  }
  EXPECT_EQ(alice->session().step(), CallerSession::Step::inModule);
  // X leaves at once; what the line queued before it is not sent, and the
  // module gets nothing of what follows.
  std::string left = alice->say("A gone X S");
  EXPECT_EQ(left.find("[word:gone]"), std::string::npos);
  EXPECT_EQ(left.find("[said]"), std::string::npos);
  EXPECT_NE(left.find("=== Main menu ==="), std::string::npos);
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mainMenu);
}

TEST_F(CallerSessionTest, MainMenuRefusesUnknownChoicesAndSaysGoodbye) {
  auto alice = caller();
  alice->logOn("ALICE");
  for (const char* bad : {"9", "0", "Z", "!"}) {
    std::string out = alice->say(bad);
    EXPECT_NE(out.find("There is no such choice."), std::string::npos) << bad;
    EXPECT_NE(out.find("=== Main menu ==="), std::string::npos) << bad;
  }
  std::string bye = alice->say("g");
  EXPECT_NE(bye.find("Goodbye, ALICE."), std::string::npos);
  EXPECT_TRUE(alice->hungUp());
  auto audit = auditSummaries();
  EXPECT_EQ(audit.back(), "Logoff");
}

TEST_F(CallerSessionTest, DroppedSessionClosesItsChannel) {
  root_.root().storeMailing({.id = 100});
  auto alice = caller();
  alice->say("ALICE");
  alice->type(std::string(kPassword) + "\r\n");
  ChannelId channel = alice->session().channel();
  ASSERT_TRUE(host_->channelOpen(channel));
  alice->drop();
  host_->runUntilIdle();
  EXPECT_FALSE(host_->channelOpen(channel));
}

TEST_F(CallerSessionTest, MainMenuTakesOneKeyWithoutEnter) {
  root_.root().storeMailing({.id = 100});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->take();
  alice->type("M");
  std::string out = alice->take();
  EXPECT_NE(out.find("1 mail(s), 1 new."), std::string::npos) << out;
  // The mailbox asks for whole lines again.
  alice->type("X");
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mailbox);
  alice->type("\r");
  EXPECT_EQ(alice->session().step(), CallerSession::Step::mainMenu);
}

TEST_F(CallerSessionTest, ControlCharactersOfAStoredMailNeverReachTheCaller) {
  // A raw CSI byte (0x9B), its UTF-8 form, an ESC and a BEL in a mailing's
  // fields and text.
  root_.root().storeMailing({.id = 100,
                             .topic = "Sale \x9b"
                                      "2J now",
                             .text = "Body \xc2\x9b"
                                     "31m\x1b[5m\x07 end"});
  auto alice = caller();
  alice->logOn("ALICE");
  alice->say("M");
  std::string mail = alice->say("1");
  EXPECT_NE(mail.find("Topic: Sale ?2J now"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Body ?31m?[5m? end"), std::string::npos) << mail;
  for (const char* raw : {"\x9b", "\xc2\x9b", "\x07", "\x1b[5m"}) {
    EXPECT_EQ(mail.find(raw), std::string::npos) << "raw control in\n" << mail;
  }
}

}  // namespace
}  // namespace bbs::testing
