// The telnet service over real sockets on 127.0.0.1, against a real Host
// with TORVSH.so: negotiation, logon with delivery, dropped connections,
// hostile input before logon, bans, limits and several callers at once.
#include "bbshost/telnet/telnet_service.h"

#include <gtest/gtest.h>

#include "bbshost/config/config_file.h"
#include "support/sources.h"
#include "telnet/telnet_fixture.h"

namespace bbs::testing {
namespace {

// Runs a TelnetService over loopback sockets and plays the callers with RawClient objects in the
// same thread. The test's own thread turns the host's loop, chiefly inside a client's waits, so
// waiting for one caller also moves the others on. SetUp opens the host, startService() puts the
// service on it, and connect() or logOn() then gives a client. A client keeps what it has read
// until take(), and a wait searches all of it, so a prompt seen before matches at once unless
// take() comes first. The service's log lines gather in log_, where tests look for the cause of an
// ending or a refusal.
class TelnetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    ASSERT_NE(host_, nullptr);
  }
  // The service stops first, while the host it runs on and log_, which its log callback writes to,
  // still exist. Running the host until idle then lets the handlers left over from the closed
  // sessions finish before the members are destroyed.
  void TearDown() override {
    if (service_) service_->stop();
    if (host_) host_->runUntilIdle();
  }
  // Listen address, failure delay and log are set here whatever the test passed in; its other
  // options are kept. A failed ASSERT leaves only this helper, not the test that called it.
  void startService(TelnetOptions options = {}) {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; port()
    // then tells which one it was.
    options.listen = "127.0.0.1:0";
    options.caller.failureDelay = std::chrono::milliseconds(0);
    options.log = [this](const std::string& line) { log_ += line + "\n"; };
    service_ = std::make_unique<TelnetService>(std::move(options));
    Status status = service_->start(*host_);
    ASSERT_TRUE(status.isOk()) << status.message();
    ASSERT_NE(service_->port(), 0);
  }
  std::unique_ptr<RawClient> connect() {
    return std::make_unique<RawClient>(*host_, service_->port());
  }
  // Connects and logs on (without answering any negotiation).
  std::unique_ptr<RawClient> logOn(const std::string& user) {
    // Each wait works without a take() because the client is new and each prompt comes for the
    // first time. Nothing is taken at the end either, so the caller of logOn() can still look for
    // the welcome and the count of new mails.
    auto c = connect();
    EXPECT_TRUE(c->waitFor("User-ID: "));
    c->line(user);
    EXPECT_TRUE(c->waitFor("Password: "));
    c->line(kPassword);
    EXPECT_TRUE(c->waitFor("Your choice: "));
    return c;
  }

  // False leaves TESTMOD out: these tests need only TORVSH. The members are destroyed from the
  // last to the first, so the service goes before the host and the host before its root directory.
  TelnetRoot root_{false};
  std::unique_ptr<Host> host_;
  std::unique_ptr<TelnetService> service_;
  std::string log_;
};

TEST_F(TelnetServiceTest, NegotiatesAndKeepsThePasswordOffTheWire) {
  startService();
  auto c = connect();
  ASSERT_TRUE(c->waitFor("User-ID: "));
  std::string opening = c->take();
  // rfind() with position 0 can match only at the start, so this checks that the offers are the
  // first bytes the host sends, ahead of the greeting.
  EXPECT_EQ(opening.rfind(iac({IAC, WILL, ECHO_, IAC, WILL, SGA, IAC, DO, NAWS,
                               IAC, DO, TTYPE}),
                          0),
            0u);
  EXPECT_NE(opening.find("Welcome to bbshost."), std::string::npos);

  // The client agrees to all four offers in one piece. The window size is two 16-bit numbers, high
  // byte first: 0, 100 is 100 columns and 0, 30 is 30 rows. WILL TTYPE is what makes the host ask
  // for the terminal's name next.
  c->send(iac({IAC,  DO, ECHO_, IAC, DO, SGA, IAC, WILL, NAWS, IAC,  SB,
               NAWS, 0,  100,   0,   30, IAC, SE,  IAC,  WILL, TTYPE}));
  ASSERT_TRUE(c->waitFor(iac({IAC, SB, TTYPE, 1, IAC, SE})));
  // After TTYPE, 1 asks for the name and 0 introduces it. The take() that follows empties the
  // buffer, so that the echo of the user-id is the first thing in it.
  c->send(iac({IAC, SB, TTYPE, 0}) + "VT100" + iac({IAC, SE}));
  c->take();

  // A character at a time, as netkit telnet sends it: the host echoes the
  // user-id, and the line end as a new line (never "^M").
  for (char ch : std::string("alice")) c->send(std::string(1, ch));
  // The length is given because the NUL would otherwise end the string: CR NUL is how telnet sends
  // a bare Enter.
  c->send(std::string("\r\0", 2));
  ASSERT_TRUE(c->waitFor("Password: "));
  EXPECT_EQ(c->take().rfind("alice\r\n", 0), 0u);
  // The password arrives byte by byte; nothing of it comes back.
  for (char ch : std::string(kPassword)) c->send(std::string(1, ch));
  c->send("\r\n");
  ASSERT_TRUE(c->waitFor("Your choice: "));
  std::string after = c->take();
  EXPECT_EQ(after.find(kPassword), std::string::npos);
  // Only the line end of the password is echoed, so the answer starts with a new line. The next
  // check shows that the host does this without giving up the ECHO option; after WONT ECHO the
  // client would begin to show the typing itself.
  EXPECT_EQ(after.rfind("\r\n", 0), 0u);
  EXPECT_EQ(after.find(iac({IAC, WONT, ECHO_})), std::string::npos);
  EXPECT_NE(after.find("Welcome, ALICE."), std::string::npos);
  // VT100 shows colour: the menu keeps its escape sequences.
  EXPECT_NE(after.find("\x1b[1;33mM\x1b[0m"), std::string::npos);
}

// If a line end of two bytes were read as two lines, the second one would answer the password
// prompt with an empty line and the logon would fail.
TEST_F(TelnetServiceTest, LineEndsFromDifferentClients) {
  startService();
  for (std::string end :
       {std::string("\r\n"), std::string("\r\0", 2), std::string("\n")}) {
    auto c = connect();
    ASSERT_TRUE(c->waitFor("User-ID: "));
    // Both erase bytes are tried: "alxx" loses one x to the backspace and one to the delete, and
    // "al" with "ice" makes "alice". The account is ALICE, so the case of a user-id does not
    // matter.
    c->send(
        "alxx\b\x7f"
        "ice" +
        end);
    ASSERT_TRUE(c->waitFor("Password: "));
    c->send(std::string(kPassword) + end);
    ASSERT_TRUE(c->waitFor("Your choice: ")) << c->received();
    EXPECT_NE(c->received().find("Welcome, ALICE."), std::string::npos);
    c->send("G" + end);
    ASSERT_TRUE(c->waitClosed());
    EXPECT_NE(c->received().find("Goodbye, ALICE."), std::string::npos);
  }
}

// Of the 5000 characters 40 are kept and taken as the user-id. The password prompt after them
// shows that the session goes on instead of being closed.
TEST_F(TelnetServiceTest, OverlongLineIsCutWithAMessage) {
  TelnetOptions options;
  options.maxLine = 40;
  startService(options);
  auto c = connect();
  ASSERT_TRUE(c->waitFor("User-ID: "));
  c->take();
  c->line(std::string(5000, 'A'));
  ASSERT_TRUE(c->waitFor("Password: "));
  EXPECT_NE(c->received().find("Line too long: cut to 40 characters."),
            std::string::npos);
}

TEST_F(TelnetServiceTest, LogonDeliversTheMailingsAndTheReaderShowsThem) {
  // ALICE is female, so of the three mailings she gets 100, which is for everybody, and 102, but
  // not 101: two new mails.
  root_.root().storeMailing({.id = 100, .topic = "Spring sale"});
  root_.root().storeMailing({.id = 101, .topic = "Men only", .sex = 0});
  root_.root().storeMailing({.id = 102, .topic = "Women only", .sex = 1});
  startService();
  auto c = logOn("ALICE");
  EXPECT_NE(c->received().find("You have 2 new mails."), std::string::npos);
  auto mails = mailbox(*host_, "ALICE");
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].topic, "Spring sale");
  EXPECT_EQ(mails[1].topic, "Women only");
  c->take();
  c->line("M");
  ASSERT_TRUE(c->waitFor("X to leave: "));
  EXPECT_NE(c->received().find("Spring sale"), std::string::npos);
  EXPECT_NE(c->received().find("Women only"), std::string::npos);
  // The search heeds case, so the "men only" inside "Women only" does not count as a match.
  EXPECT_EQ(c->received().find("Men only"), std::string::npos);
  // The list ended with the same prompt that the mail will end with. Without this take() the next
  // wait would succeed on the old text, before the mail has arrived.
  c->take();
  c->line("2");
  ASSERT_TRUE(c->waitFor("X to leave: "));
  EXPECT_NE(c->received().find("Topic: Women only"), std::string::npos);
  EXPECT_NE(c->received().find("Welcome aboard."), std::string::npos);
}

TEST_F(TelnetServiceTest, DroppedConnectionInTheMiddleOfADelivery) {
  // A large attachment copied one byte per step keeps the cycle busy.
  writeFile(root_.root().root() / "TORVSH" / "DATA" / "100.ATT",
            std::string(50000, 'q'));
  root_.root().storeMailing({.id = 100, .attachmentName = "BIG.BIN"});
  root_.root().storeMailing({.id = 101, .topic = "Second"});
  // One byte per step makes 50000 steps of the file, so the copying is still under way when the
  // welcome has come and the connection is closed.
  host_->mail().setCopyChunk(1);
  startService();
  auto c = connect();
  ASSERT_TRUE(c->waitFor("User-ID: "));
  c->line("ALICE");
  ASSERT_TRUE(c->waitFor("Password: "));
  c->line(kPassword);
  ASSERT_TRUE(c->waitFor("Welcome, ALICE."));
  c->close();
  // The host learns of the closed socket only when its loop runs, so the test waits for the
  // session to go. Pending work and writes are then finished, so that the checks below see the
  // stored state.
  ASSERT_TRUE(c->pumpUntil([&] { return service_->sessionCount() == 0; }));
  host_->runUntilIdle();
  ASSERT_TRUE(host_->commitWrites().isOk());
  // The cycle never finished: no mail, the mark where the logon left it,
  // and no half-copied file behind.
  EXPECT_TRUE(mailbox(*host_, "ALICE").empty());
  // The mark is the id of the last mailing delivered. Below 100 it still lies before both
  // mailings, so the next logon finds both and moves it to 101.
  EXPECT_LT(root_.root().storedMark("ALICE"), 100);
  size_t files = 0;
  for (auto& entry :
       fs::recursive_directory_iterator(root_.root().root() / kMailDirectory)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);
  EXPECT_NE(log_.find("session from 127.0.0.1 ended"), std::string::npos);

  // The next logon gets both mailings.
  host_->mail().setCopyChunk(MailStore::kCopyChunk);
  auto again = logOn("ALICE");
  EXPECT_NE(again->received().find("You have 2 new mails."), std::string::npos);
  EXPECT_EQ(root_.root().storedMark("ALICE"), 101);
}

TEST_F(TelnetServiceTest, HostileInputBeforeLogonLeavesOthersServed) {
  TelnetOptions options;
  options.maxLine = 64;
  startService(options);
  // BOB is logged on before the bad input starts, so his answers further down show that a session
  // already running is not held up by it.
  auto bob = logOn("BOB");

  auto cut = connect();
  ASSERT_TRUE(cut->waitFor("User-ID: "));
  cut->send(iac({IAC}));
  cut->send(iac({IAC, SB}));
  cut->close();

  auto flood = connect();
  ASSERT_TRUE(flood->waitFor("User-ID: "));
  flood->send(std::string(300000, '\0'));
  flood->send(iac({IAC, SB, NAWS}) + std::string(100000, 'z'));
  flood->send(iac({IAC, SE}) + "\r\n");
  // send() does not read, so this drops only the text read up to the first prompt. The answer to
  // the flood is still in the socket and is found by the wait below.
  flood->take();

  // BOB is served meanwhile.
  bob->take();
  bob->line("M");
  ASSERT_TRUE(bob->waitFor("Your mailbox is empty."));

  // The flooded session still works: what the subnegotiation could not
  // hold came through as one user-id, cut to the line bound.
  ASSERT_TRUE(flood->waitFor("Password: "));
  EXPECT_NE(flood->received().find("Line too long: cut to 64 characters."),
            std::string::npos);
  flood->line("junk");
  ASSERT_TRUE(flood->waitFor("Invalid user-id or password."));
  flood->take();
  flood->line("ALICE");
  ASSERT_TRUE(flood->waitFor("Password: "));
  flood->line(kPassword);
  ASSERT_TRUE(flood->waitFor("Welcome, ALICE.")) << flood->received();
}

TEST_F(TelnetServiceTest, WrongPasswordsUntilTheBanWhileAnotherCallerStays) {
  // The failures count across connections: two on the first, which uses up its attempts, and the
  // third on the second connection, which brings the ban. The third connection is then closed
  // before it gets a prompt.
  TelnetOptions options;
  options.failuresBeforeBan = 3;
  options.caller.attemptsPerConnection = 2;
  options.maxSessionsPerAddress = 8;
  startService(options);
  auto bob = logOn("BOB");

  auto first = connect();
  ASSERT_TRUE(first->waitFor("User-ID: "));
  first->line("nobody");
  ASSERT_TRUE(first->waitFor("Password: "));
  first->line("x");
  ASSERT_TRUE(first->waitFor("Invalid user-id or password."));
  // The password follows without a wait, because "Password: " is still in the buffer from the
  // first attempt and would match at once.
  first->line("ALICE");
  first->line("wrong");
  ASSERT_TRUE(first->waitClosed());
  EXPECT_NE(first->received().find("Too many attempts; goodbye."),
            std::string::npos);

  auto second = connect();
  ASSERT_TRUE(second->waitFor("User-ID: "));
  second->line("ALICE");
  second->line("wrong again");
  ASSERT_TRUE(second->waitClosed());
  EXPECT_NE(second->received().find("Too many failed logons"),
            std::string::npos);

  auto third = connect();
  ASSERT_TRUE(third->waitClosed());
  EXPECT_NE(third->received().find("Too many failed logons"),
            std::string::npos);
  EXPECT_EQ(third->received().find("User-ID: "), std::string::npos);

  // BOB calls from the same address that is now banned; the ban turns away new connections but
  // leaves his session alone.
  bob->take();
  bob->line("M");
  ASSERT_TRUE(bob->waitFor("Your mailbox is empty."));
  EXPECT_NE(log_.find("127.0.0.1 banned after repeated failed logons"),
            std::string::npos);
}

TEST_F(TelnetServiceTest, OneCallersDeliveryDoesNotHoldUpAnother) {
  root_.root().storeMailing({.id = 100});
  startService();
  // BOB logs on before mailing 101 exists, so he has 100 already and his session has no big file
  // to copy.
  auto bob = logOn("BOB");
  auto bobsMail = mailbox(*host_, "BOB");
  ASSERT_EQ(bobsMail.size(), 1u);
  // A mailing BOB has not had, so its file is copied for ALICE alone.
  writeFile(root_.root().root() / "TORVSH" / "DATA" / "101.ATT",
            std::string(20000, 'q'));
  root_.root().storeMailing({.id = 101, .attachmentName = "BIG.BIN"});

  host_->mail().setCopyChunk(1);
  auto alice = connect();
  ASSERT_TRUE(alice->waitFor("User-ID: "));
  alice->line("ALICE");
  ASSERT_TRUE(alice->waitFor("Password: "));
  alice->line(kPassword);
  ASSERT_TRUE(alice->waitFor("Welcome, ALICE."));

  bob->take();
  bob->line("M");
  ASSERT_TRUE(bob->waitFor("X to leave: "));
  bob->line("X");
  ASSERT_TRUE(bob->waitFor("Your choice: "));
  // BOB was answered twice while ALICE's mail was still being copied.
  alice->poll();
  EXPECT_EQ(alice->received().find(" new mail"), std::string::npos);
  EXPECT_LT(mailbox(*host_, "ALICE").size(), 2u);

  ASSERT_TRUE(alice->waitFor("You have 2 new mails."));
}

TEST_F(TelnetServiceTest, ANewcomerTakesTheOldestWaitingPlace) {
  TelnetOptions options;
  options.maxWaitingPerAddress = 2;
  startService(options);
  auto one = connect();
  auto two = connect();
  ASSERT_TRUE(one->waitFor("User-ID: "));
  ASSERT_TRUE(two->waitFor("User-ID: "));
  // Both places of this address are taken, so the third caller gets the place of the first, who
  // has waited longest. The second must still be able to log on afterwards.
  auto three = connect();
  ASSERT_TRUE(three->waitFor("User-ID: "));
  ASSERT_TRUE(one->waitClosed());
  EXPECT_NE(one->received().find(
                "Too many callers are waiting to log on; please call again."),
            std::string::npos);
  ASSERT_TRUE(three->pumpUntil([&] { return service_->sessionCount() == 2; }));
  two->line("ALICE");
  ASSERT_TRUE(two->waitFor("Password: "));
  two->line(kPassword);
  ASSERT_TRUE(two->waitFor("Your choice: "));
}

TEST_F(TelnetServiceTest, LoggedOnPlacesKeepAReserveForTheOperator) {
  struct Case {
    const char* name;
    size_t maxSessions, perAddress, reserve;
    const char* refusal;
  };
  // In the first case 2 places less 1 in reserve leave one for callers: ALICE has it, BOB is
  // refused and SYSOP takes the reserved one. In the second ALICE fills the single place of the
  // address, which does not bind SYSOP.
  for (const Case& c : {
           Case{"reserve", 2, 8, 1,
                "All lines are busy; please call again later."},
           Case{"per address", 8, 1, 0,
                "Too many callers from your address are logged on."},
       }) {
    SCOPED_TRACE(c.name);
    TelnetOptions options;
    options.maxSessions = c.maxSessions;
    options.maxSessionsPerAddress = c.perAddress;
    options.operatorReserve = c.reserve;
    startService(options);
    auto alice = logOn("ALICE");
    auto bob = connect();
    ASSERT_TRUE(bob->waitFor("User-ID: "));
    bob->line("BOB");
    bob->line(kPassword);
    ASSERT_TRUE(bob->waitClosed());
    EXPECT_NE(bob->received().find(c.refusal), std::string::npos)
        << bob->received();
    EXPECT_EQ(bob->received().find("Welcome, BOB."), std::string::npos);
    auto op = logOn("SYSOP");
    EXPECT_NE(op->received().find("Welcome, SYSOP."), std::string::npos);
    // The next case starts a new service on the same host, so the sessions of this one are ended
    // first.
    service_->stop();
  }
}

TEST_F(TelnetServiceTest, TheOperatorIsNotCountedInTheAddressLimit) {
  TelnetOptions options;
  options.maxSessionsPerAddress = 3;
  startService(options);
  // The operator logs on first on purpose: were he counted, the limit of 3 would already refuse
  // the third caller in the loop. ALICE is in it twice, so one account may have two sessions.
  auto op = logOn("SYSOP");
  std::vector<std::unique_ptr<RawClient>> callers;
  for (const char* user : {"ALICE", "BOB", "ALICE"}) {
    callers.push_back(logOn(user));
    EXPECT_NE(callers.back()->received().find(std::string("Welcome, ") + user),
              std::string::npos)
        << callers.size() << "\n"
        << callers.back()->received();
  }
  auto fourth = connect();
  ASSERT_TRUE(fourth->waitFor("User-ID: "));
  fourth->line("BOB");
  fourth->line(kPassword);
  ASSERT_TRUE(fourth->waitClosed());
  EXPECT_NE(fourth->received().find(
                "Too many callers from your address are logged on."),
            std::string::npos)
      << fourth->received();
  EXPECT_EQ(fourth->received().find("Welcome, BOB."), std::string::npos);
}

TEST_F(TelnetServiceTest, IdleAndDrippingCallersCannotKeepTheOperatorOut) {
  TelnetOptions options;
  options.maxWaiting = 8;
  options.maxWaitingPerAddress = 8;
  // Long enough for SYSOP to log on below, short enough that the test can wait for the deadline of
  // the others.
  options.logonTimeout = std::chrono::milliseconds(1500);
  startService(options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(connect());
    ASSERT_TRUE(idle.back()->waitFor("User-ID: "));
  }
  // The eight idle callers fill all waiting places. The dripper therefore pushes out the oldest,
  // idle[0], and SYSOP's connection after it pushes out idle[1].
  auto dripper = connect();
  ASSERT_TRUE(dripper->waitFor("User-ID: "));
  ASSERT_TRUE(idle[0]->waitClosed());
  EXPECT_NE(idle[0]->received().find("Too many callers are waiting"),
            std::string::npos);

  auto op = logOn("SYSOP");
  ASSERT_TRUE(idle[1]->waitClosed());

  // One byte of a user-id now and then, never a whole line.
  auto lastDrip = std::chrono::steady_clock::now();
  int dripped = 0;
  ASSERT_TRUE(dripper->pumpUntil([&] {
    auto now = std::chrono::steady_clock::now();
    // A byte each 50 ms up to 200 bytes would last 10 seconds, while the deadline of 1.5 seconds
    // allows about 30. Reaching 200 would mean that each byte typed puts the deadline off.
    if (now - lastDrip >= std::chrono::milliseconds(50) && dripped < 200) {
      dripper->send("x");
      ++dripped;
      lastDrip = now;
    }
    return dripper->poll();
  }));
  EXPECT_LT(dripped, 200) << "the dripper outlived its deadline";
  EXPECT_NE(dripper->received().find("Time to log on is up; goodbye."),
            std::string::npos);
  for (size_t i = 2; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->waitClosed());
    EXPECT_NE(idle[i]->received().find("Time to log on is up; goodbye."),
              std::string::npos);
  }

  op->take();
  op->line("M");
  ASSERT_TRUE(op->waitFor("Your mailbox is empty.")) << op->received();
}

// Floods of callers who never log on, from many addresses of one /24 or of
// several /24s (fewer than half the waiting places), while a person logs
// on with pauses (before the user-id and before the password): the person
// gets in every time.
class TelnetFloodTest : public TelnetServiceTest {
 protected:
  void SetUp() override {
    TelnetServiceTest::SetUp();
    TelnetOptions options;
    options.maxWaiting = 8;
    options.maxSessionsPerAddress = 8;
    startService(options);
  }
  // Connects `count` callers that send nothing, each from its own address;
  // returns once the host has sent each something (its greeting, or why
  // it is turned away).
  void flood(int count, bool oneNetwork) {
    // sent_ runs on from one flood to the next, so each silent caller gets a new number for its
    // source address.
    for (int i = 0; i < count; ++i, ++sent_) {
      const std::string source = floodSource(sent_, oneNetwork);
      auto c = std::make_unique<RawClient>(*host_, service_->port(), source);
      ASSERT_TRUE(c->pumpUntil([&] {
        return c->poll() || !c->received().empty();
      })) << source;
      // The clients are kept because destroying one closes its socket, and the flood would then no
      // longer hold any waiting places.
      silent_.push_back(std::move(c));
    }
  }
  // Each flood of 12 is more than the 8 waiting places, and one comes before each of the person's
  // two answers. If the oldest caller simply gave way, the person would be thrown out.
  // waitForOpen() reports that at once instead of after 30 seconds.
  void personGetsIn(bool oneNetwork) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto person = connect();
      ASSERT_TRUE(person->waitForOpen("User-ID: "));
      flood(12, oneNetwork);
      person->line("ALICE");
      ASSERT_TRUE(person->waitForOpen("Password: ")) << person->received();
      flood(12, oneNetwork);
      person->line(kPassword);
      ASSERT_TRUE(person->waitForOpen("Your choice: ")) << person->received();
    }
  }

  std::vector<std::unique_ptr<RawClient>> silent_;
  int sent_ = 0;
};

TEST_F(TelnetFloodTest,
       FromOneNetworkThePersonGetsInAndTheNetworkIsTurnedAway) {
  personGetsIn(true);
  RawClient late(*host_, service_->port(), "127.0.5.251");
  ASSERT_TRUE(late.waitClosed());
  // The whole text is compared, so a caller turned away for its network gets this one line and no
  // telnet negotiation or greeting before it.
  EXPECT_EQ(late.received(),
            "Too many connections from your network did not log on; please "
            "call again later.\r\n");
  EXPECT_NE(log_.find("connection from 127.0.5.251 refused: its network is "
                      "under penalty"),
            std::string::npos);
}

TEST_F(TelnetFloodTest, FromSeveralNetworksThePersonGetsIn) {
  personGetsIn(false);
}

// The default budgets take a burst of callers logging on at once.
TEST_F(TelnetServiceTest, TwentyCallersLoggingOnAtOnceAllGetIn) {
  startService();
  for (bool oneNetwork : {true, false}) {
    SCOPED_TRACE(oneNetwork ? "one /24" : "20 /24s");
    std::vector<std::unique_ptr<RawClient>> callers;
    for (int i = 1; i <= 20; ++i) {
      const std::string source = burstSource(i, oneNetwork);
      callers.push_back(
          std::make_unique<RawClient>(*host_, service_->port(), source));
    }
    // The callers are waited for one after the other, but each wait runs the loop for all of them.
    // Every stage is sent to all twenty before the first wait, so the logons overlap.
    for (auto& c : callers) ASSERT_TRUE(c->waitFor("User-ID: "));
    for (auto& c : callers) c->line("BOB");
    for (auto& c : callers) ASSERT_TRUE(c->waitForOpen("Password: "));
    for (auto& c : callers) c->line(kPassword);
    for (auto& c : callers) {
      EXPECT_TRUE(c->waitForOpen("Your choice: ")) << c->received();
    }
  }
}

TEST_F(TelnetServiceTest, StopClosesSessionsAndTheirChannels) {
  startService();
  auto alice = logOn("ALICE");
  EXPECT_EQ(service_->sessionCount(), 1u);
  alice->take();
  service_->stop();
  // The count is checked before the loop runs again: the sessions are gone when stop() returns.
  // The farewell already sent can still be read by the client after that.
  EXPECT_EQ(service_->sessionCount(), 0u);
  EXPECT_TRUE(alice->waitClosed());
  EXPECT_NE(alice->received().find(
                "The host is shutting down now; please call again later."),
            std::string::npos)
      << alice->received();
  EXPECT_FALSE(host_->channelOpen(0));
  EXPECT_NE(log_.find("session from 127.0.0.1 ended: host shut-down"),
            std::string::npos)
      << log_;
}

TEST_F(TelnetServiceTest, IdleCallersAreWarnedThenClosedAndTheCauseLogged) {
  TelnetOptions options;
  options.idleTimeout = std::chrono::milliseconds(1000);
  startService(options);
  auto alice = logOn("ALICE");
  ASSERT_TRUE(alice->waitFor(
      "You have been idle; you will be logged off in 1 second(s) unless you "
      "type something."));
  ASSERT_TRUE(alice->waitClosed());
  EXPECT_NE(alice->received().find("You have been idle too long; goodbye."),
            std::string::npos);
  // BOB ends his session himself, so the log must tell two causes apart: the time-out of ALICE and
  // his own hanging up.
  auto bob = logOn("BOB");
  bob->close();
  ASSERT_TRUE(bob->pumpUntil([&] { return service_->sessionCount() == 0; }));
  for (const char* line :
       {"session from 127.0.0.1 ended: idle time-out",
        "session from 127.0.0.1 ended: the caller hung up"}) {
    EXPECT_NE(log_.find(line), std::string::npos) << line << "\n" << log_;
  }
}

TEST(TelnetOptionsTest, ReadFromTheConfiguration) {
  auto config = ConfigFile::parse(
      "[host]\ntelnet_listen = 127.0.0.1:4000\ndefault_class = GUEST\n"
      "[telnet]\nmax_per_address = 2\nlogon_delay_ms = 500\nsignup = no\n"
      "ban_failures = 7\nmax_line = 80\n",
      "bbshost.conf");
  ASSERT_TRUE(config.isOk());
  HostSettings settings;
  // fromConfig() takes the host's settings next to the parsed file, so the listen address is given
  // in both.
  settings.telnetListen = "127.0.0.1:4000";
  auto options = TelnetOptions::fromConfig(config.value(), settings);
  ASSERT_TRUE(options.isOk()) << options.status().message();
  EXPECT_EQ(options->listen, "127.0.0.1:4000");
  EXPECT_EQ(options->maxSessionsPerAddress, 2u);
  EXPECT_EQ(options->caller.failureDelay, std::chrono::milliseconds(500));
  EXPECT_FALSE(options->caller.signupAllowed);
  EXPECT_EQ(options->caller.signupClass, "GUEST");
  EXPECT_EQ(options->failuresBeforeBan, 7);
  EXPECT_EQ(options->maxLine, 80u);

  for (const char* bad :
       {"[telnet]\nlisten = localhost\n", "[telnet]\nlisten = 1.2.3.4:99999\n",
        "[telnet]\nmax_line = 5\n", "[telnet]\nsignup = perhaps\n",
        "[host]\ndefault_class = no good\n"}) {
    // Each of these is well formed as a file and parses; it is the values that fromConfig() must
    // refuse, such as a port above 65535.
    auto badConfig = ConfigFile::parse(bad, "bbshost.conf");
    ASSERT_TRUE(badConfig.isOk());
    auto refused = TelnetOptions::fromConfig(badConfig.value(), HostSettings{});
    EXPECT_FALSE(refused.isOk()) << bad;
  }
}

TEST(ListenAddressTest, Forms) {
  auto v4 = parseListenAddress("127.0.0.1:2323");
  ASSERT_TRUE(v4.isOk());
  EXPECT_EQ(v4->address, "127.0.0.1");
  EXPECT_EQ(v4->port, 2323);
  // The brackets keep the colons of an IPv6 address apart from the one before the port and are not
  // part of the result. Port 0 is a valid form, which startService() relies on.
  auto v6 = parseListenAddress("[::1]:0");
  ASSERT_TRUE(v6.isOk());
  EXPECT_EQ(v6->address, "::1");
  EXPECT_EQ(v6->port, 0);
  for (const char* bad : {"", ":23", "127.0.0.1", "127.0.0.1:", "[::1]23",
                          "host.example:23", "127.0.0.1:-1"}) {
    EXPECT_FALSE(parseListenAddress(bad).isOk()) << bad;
  }
}

TEST_F(TelnetServiceTest, StartRefusesAnAddressInUse) {
  startService();
  TelnetOptions options;
  // The first service still holds this port, so the second must report the failure as a Status
  // from start().
  options.listen = "127.0.0.1:" + std::to_string(service_->port());
  TelnetService second(options);
  Status status = second.start(*host_);
  EXPECT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("cannot listen"), std::string::npos);
}

}  // namespace
}  // namespace bbs::testing
