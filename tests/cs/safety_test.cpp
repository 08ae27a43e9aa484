// What the service refuses: bad logons, users without the operator key,
// broken or out-of-order frames, too many sessions, idle sessions; and that
// the host goes on serving others afterwards with its store untouched.
#include <gtest/gtest.h>

#include <atomic>

#include "cs/cs_host.h"

namespace cstest {
namespace {

// Returns the encoded frame as a string, so that a test can join frames, cut one short or change a
// byte before handing it to sendBytes. The result of encode is dereferenced unchecked, so pass
// only messages that encode accepts.
std::string frameBytes(const wire::Message& message) {
  auto frame = wire::encode(message);
  return std::string(reinterpret_cast<const char*>(frame->data()),
                     frame->size());
}

// Builds a bare frame header by hand: the length as four bytes, highest first, then the type.
// Length 258 gives the bytes 0, 0, 1, 2, since each cast keeps only the low eight bits. No payload
// follows, so a test can announce a length or a type that it never backs with data.
std::string header(uint32_t length, uint8_t type) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(length >> 24);
  h[1] = static_cast<char>(length >> 16);
  h[2] = static_cast<char>(length >> 8);
  h[3] = static_cast<char>(length);
  h[4] = static_cast<char>(type);
  return h;
}

class Safety : public ::testing::Test {
 protected:
  // Options must be complete when they get here, because the host is built on them in this
  // constructor; derived fixtures therefore pass theirs up instead of changing them later. The
  // root is filled before the HostRunner is given it.
  explicit Safety(bbs::ClientServerOptions options = testOptions()) {
    makeRoot(dir_.path());
    runner_ = std::make_unique<HostRunner>(dir_.path(), std::move(options));
  }

  // Another operator session is served, and the store holds what it held.
  void expectServing(const std::string& listing) {
    // A login of its own, so the check also fails if older sessions still work but newcomers are
    // shut out.
    auto client = logIn(*runner_);
    EXPECT_EQ(client->sendCommand("sa:torvsh_list"), listing);
    EXPECT_EQ(client->sendCommand("sa(c=p):torvsh_defaults"),
              "SYSOP\t\t\t2\t18\t99\t30\tALL\t1\t");
  }
  // Returns the listing for a later expectServing to compare with. The tests name mailing 100 in
  // their commands, so this has to be the first mailing added to the fresh root.
  std::string storeMailing() {
    auto client = logIn(*runner_);
    EXPECT_EQ(add(*client, Mailing{}), 100);
    return client->sendCommand("sa:torvsh_list");
  }
  // Reads the session count through onLoop until it equals n exactly. The limit is a number of
  // rounds, not a time, and there is no sleep between them; false means the count was never seen
  // at n.
  bool sessionsDropTo(size_t n) {
    for (int round = 0; round < 100000; ++round) {
      if (runner_->onLoop(
              [this] { return runner_->service().sessionCount(); }) == n) {
        return true;
      }
    }
    return false;
  }

  // Declared before runner_ and so destroyed after it: the directory has to outlast the host that
  // works in it.
  TempDir dir_;
  std::unique_ptr<HostRunner> runner_;
};

// A wrong password, an unknown id and another account's password all get the same text, so the
// answer does not tell whether an id exists.
TEST_F(Safety, BadLogonsGetOneAnswerAndMayTryAgain) {
  const std::string listing = storeMailing();
  struct Case {
    const char* user;
    const char* password;
  };
  // Successes do not clear the failure count, so the four failures from one address add up over
  // this loop; testOptions must leave room for them before a ban. In the last case the id differs
  // only in case from the one accepted below, so it is the password that is refused.
  for (const Case& c :
       {Case{kOperator, "wrong"}, Case{"NOBODY", kOperatorPassword},
        Case{kUser, kOperatorPassword}, Case{"sysop", "OP-SECRET-1"}}) {
    RawClient raw(runner_->port());
    raw.send(wire::Hello{});
    ASSERT_EQ(raw.next(), wire::Message(wire::Hello{}));
    raw.send(wire::Login{c.user, c.password});
    EXPECT_EQ(raw.next(),
              wire::Message(wire::LoginRefused{"invalid user-id or password"}))
        << c.user;
    // Sent on the same connection without a second Hello: a refused login leaves the connection
    // open and past the greeting.
    raw.send(wire::Login{"Sysop", kOperatorPassword});  // ids ignore case
    EXPECT_EQ(raw.next(), wire::Message(wire::LoginOk{}));
  }
  expectServing(listing);
}

TEST_F(Safety, AUserWithoutTheOperatorKeyIsLoggedInButRefusedEverything) {
  const std::string listing = storeMailing();
  auto alice = logIn(*runner_, kUser, kUserPassword);
  // Mailing 100 exists, so a refusal here cannot come from a missing record, and the listing
  // compared at the end shows that neither delete took effect.
  for (const char* command :
       {"sa:torvsh_list", "sa:torvsh_get 100", "sa:torvsh_del 100",
        "sa:torvsh_truedel 100", "sa(c=p):torvsh_defaults"}) {
    kit::Reply reply = alice->request(command);
    EXPECT_EQ(reply.kind, kit::Reply::Kind::kRefused) << command;
    EXPECT_EQ(reply.reason, "this account lacks the operator key") << command;
  }
  EXPECT_EQ(alice->request("sa:torvsh_add 100", Mailing{}.fields()).kind,
            kit::Reply::Kind::kRefused);
  TempDir files;
  writeFile(files.path() / "f", "data");
  EXPECT_EQ(
      alice->uploadFile("saf:torvsh_addfile 100", (files.path() / "f").string())
          .kind,
      kit::Reply::Kind::kRefused);
  EXPECT_TRUE(alice->connected());
  // The listing alone might not show a stray attachment, so the disk is checked as well.
  EXPECT_FALSE(fs::exists(dir_.path() / "TORVSH" / "DATA" / "100.ATT"));
  expectServing(listing);
}

TEST_F(Safety, RefusalsCarryTheirReasonToClientsOfTheSecondVersionOnly) {
  struct Case {
    uint16_t version;
    const char* user;
    const char* password;
    const char* command;
    wire::Message reply;
  };
  // The first two cases differ only in version, which isolates its effect on the reason. The last
  // one uses version 2 and still expects an empty reason, because the refusal comes from the
  // module and not from the host.
  const Case cases[] = {
      {2, kUser, kUserPassword, "sa:torvsh_list",
       wire::ReplyRefused{"this account lacks the operator key"}},
      {1, kUser, kUserPassword, "sa:torvsh_list", wire::ReplyRefused{}},
      {2, kOperator, kOperatorPassword, "sa:other_list",
       wire::ReplyRefused{"no module serves this command"}},
      // The module's own refusals are passed on as they are.
      {2, kOperator, kOperatorPassword, "sa:torvsh_get 999",
       wire::ReplyRefused{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RawClient raw(runner_->port());
    raw.send(wire::Hello{c.version});
    ASSERT_EQ(raw.next(), wire::Message(wire::Hello{c.version}));
    raw.send(wire::Login{c.user, c.password});
    ASSERT_EQ(raw.next(), wire::Message(wire::LoginOk{}));
    raw.send(wire::Command{c.command, std::nullopt});
    EXPECT_EQ(raw.next(), c.reply);
  }
}

TEST_F(Safety, BadFramesAreAnsweredWithErrorAndClosed) {
  struct Case {
    const char* what;
    bool loggedIn;
    std::string bytes;
    std::string error;  // empty: any reason
  };
  // A command without data ends in its has-data byte, so overwriting the last byte spoils that
  // flag alone and leaves the frame length correct.
  std::string badData =
      frameBytes(wire::Command{"sa:torvsh_list", std::nullopt});
  badData[badData.size() - 1] = 2;  // has-data must be 0 or 1
  // Versions 1 and 2 are served, so 0 and 3 are the nearest ones outside the range. The garbage,
  // read as a header, announces 1195725856 bytes of type 0x2f. The oversized case sends a header
  // only, so the host has to answer from the announced length without waiting for a payload.
  const Case cases[] = {
      {"garbage", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"command before Hello", false,
       frameBytes(wire::Command{"sa:torvsh_list", std::nullopt}),
       "Hello expected"},
      {"wrong version", false, frameBytes(wire::Hello{3}),
       "unsupported protocol version 3"},
      {"version 0", false, frameBytes(wire::Hello{0}),
       "unsupported protocol version 0"},
      {"command before login", false,
       frameBytes(wire::Hello{}) +
           frameBytes(wire::Command{"sa:torvsh_list", std::nullopt}),
       "log in first"},
      {"oversized frame", true, header(wire::kMaxPayload + 1, 0x10), ""},
      {"unknown type", true, header(0, 0x7f), ""},
      {"malformed command", true, badData, ""},
      {"chunk outside an upload", true, frameBytes(wire::UploadChunk{"x"}),
       "no upload in progress"},
      {"host frame", true, frameBytes(wire::ReplyText{"hi"}),
       "ReplyText is not sent by clients"},
      {"second login", true, frameBytes(wire::Login{kOperator, "x"}),
       "already logged in"},
  };
  for (const Case& c : cases) {
    RawClient raw(runner_->port());
    if (c.loggedIn) {
      ASSERT_TRUE(raw.logIn(kOperator, kOperatorPassword)) << c.what;
    }
    raw.sendBytes(c.bytes);
    auto reply = raw.next();
    // The command before login case sends a valid Hello first, so the host's Hello arrives ahead
    // of the error and is skipped. Logged-in cases have had theirs during logIn.
    if (reply && std::holds_alternative<wire::Hello>(*reply))
      reply = raw.next();
    ASSERT_TRUE(reply) << c.what;
    auto* error = std::get_if<wire::Error>(&*reply);
    ASSERT_NE(error, nullptr) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(error->text, c.error) << c.what;
    }
    EXPECT_FALSE(error->text.empty()) << c.what;
    EXPECT_TRUE(raw.closedByHost()) << c.what;
  }
  expectServing("");
}

TEST_F(Safety, ATruncatedFrameThenCloseChangesNothing) {
  const std::string listing = storeMailing();
  {
    // The inner scope destroys the client right after the partial send, which closes the
    // connection with the last three bytes of the delete still missing.
    RawClient raw(runner_->port());
    ASSERT_TRUE(raw.logIn(kOperator, kOperatorPassword));
    std::string del =
        frameBytes(wire::Command{"sa:torvsh_truedel 100", std::nullopt});
    raw.sendBytes(del.substr(0, del.size() - 3));
  }
  // Wait until the host has dropped the session; otherwise the listing could be compared before
  // the host has dealt with the cut frame.
  ASSERT_TRUE(sessionsDropTo(0));
  expectServing(listing);
}

TEST_F(Safety, AClientErrorFrameEndsTheSessionQuietly) {
  RawClient raw(runner_->port());
  ASSERT_TRUE(raw.logIn(kOperator, kOperatorPassword));
  raw.send(wire::Error{"bye"});
  EXPECT_TRUE(raw.closedByHost());
}

class Bans : public Safety {
 protected:
  static bbs::ClientServerOptions banOptions(std::atomic<int>* minutes) {
    bbs::ClientServerOptions o = testOptions();
    o.failuresBeforeBan = 3;
    o.banDuration = std::chrono::minutes(10);
    // The host's clock is real time plus an offset that the test sets, so a ten-minute ban can run
    // out without waiting. The offset is read through the pointer at each call, so a later store
    // takes effect at once.
    o.clock = [minutes] {
      return std::chrono::steady_clock::now() +
             std::chrono::minutes(minutes->load());
    };
    return o;
  }
  Bans() : Safety(banOptions(&minutes_)) {}

  // One failed logon on a connection of its own; the frames that came.
  std::vector<wire::Message> failOnce() {
    // Reads until no frame comes, which suits only the failure that triggers the ban, since the
    // host then closes the connection.
    RawClient raw(runner_->port());
    raw.send(wire::Hello{});
    raw.send(wire::Login{kOperator, "wrong"});
    std::vector<wire::Message> got;
    while (auto m = raw.next()) got.push_back(*m);
    return got;
  }
  // For failures below the limit: the host keeps such a connection open for another try, so this
  // reads just the Hello and the refusal and then leaves.
  std::vector<wire::Message> failOnceThenLeave() {
    RawClient raw(runner_->port());
    raw.send(wire::Hello{});
    raw.send(wire::Login{kOperator, "wrong"});
    std::vector<wire::Message> got;
    for (int i = 0; i < 2; ++i) {
      if (auto m = raw.next()) got.push_back(*m);
    }
    return got;
  }

  // Static because the base constructor starts the host with a clock that uses it, before members
  // of Bans would be initialized. The tests share it, so each sets it to 0 first; left at 10, the
  // later step to 10 would move no time and the ban would stand.
  static inline std::atomic<int> minutes_{0};
};

TEST_F(Bans, RepeatedFailuresBanTheAddressForAWhile) {
  minutes_ = 0;
  const wire::Message hello = wire::Hello{};
  const wire::Message refused =
      wire::LoginRefused{"invalid user-id or password"};
  const wire::Message banned =
      wire::Error{"too many failed logons; try again in 10 minutes"};
  EXPECT_EQ(failOnceThenLeave(), (std::vector<wire::Message>{hello, refused}));
  EXPECT_EQ(failOnceThenLeave(), (std::vector<wire::Message>{hello, refused}));
  EXPECT_EQ(failOnce(), (std::vector<wire::Message>{hello, refused, banned}));

  // The ban is announced on connecting, before the client sends anything.
  RawClient raw(runner_->port());
  EXPECT_EQ(raw.next(), banned);
  EXPECT_TRUE(raw.closedByHost());
  kit::ClientKit kit;
  EXPECT_FALSE(kit.connectTo("127.0.0.1", runner_->port(), kOperator,
                             kOperatorPassword));
  EXPECT_NE(kit.lastError().find("too many failed logons"), std::string::npos)
      << kit.lastError();

  // Real time is added to the offset, so at least the full ten minutes have passed since the ban,
  // and the same address may log in again.
  minutes_ = 10;
  expectServing("");
}

TEST_F(Bans, ASuccessfulLogonDoesNotClearTheCount) {
  // Logging on to an account of one's own between guesses must not reset
  // the count of guesses at another account's password.
  minutes_ = 0;
  // Two failures, a successful logon, then a third failure: the ban arrives only if the count went
  // from 2 to 3. Had the logon cleared it, failOnce would be failure number one.
  failOnceThenLeave();
  failOnceThenLeave();
  logIn(*runner_);
  const wire::Message hello = wire::Hello{};
  const wire::Message refused =
      wire::LoginRefused{"invalid user-id or password"};
  const wire::Message banned =
      wire::Error{"too many failed logons; try again in 10 minutes"};
  EXPECT_EQ(failOnce(), (std::vector<wire::Message>{hello, refused, banned}));

  minutes_ = 10;
  expectServing("");
}

class Limits : public Safety {
 protected:
  // Static, as it supplies the base constructor's argument before this object's own part exists.
  static bbs::ClientServerOptions limited() {
    bbs::ClientServerOptions o = testOptions();
    o.maxWaitingPerAddress = 2;
    o.maxSessionsPerAddress = 1;
    return o;
  }
  Limits() : Safety(limited()) {}
};

TEST_F(Limits, ANewcomerFromABusyAddressTakesTheOldestWaitingPlace) {
  RawClient first(runner_->port());
  RawClient second(runner_->port());
  // Both Hellos are answered before the third client connects, so the two waiting places are
  // certainly taken by then.
  for (RawClient* raw : {&first, &second}) {
    raw->send(wire::Hello{});
    ASSERT_EQ(raw->next(), wire::Message(wire::Hello{}));
  }
  // Connecting is enough to push out the oldest; the third client has sent nothing yet.
  RawClient third(runner_->port());
  EXPECT_EQ(first.next(),
            wire::Message(wire::Error{
                "closed to make room for a newer connection; log in sooner"}));
  EXPECT_TRUE(first.closedByHost());
  ASSERT_TRUE(third.logIn(kUser, kUserPassword));

  // One logged-in session per address, except for the operator key.
  second.send(wire::Login{kUser, kUserPassword});
  EXPECT_EQ(second.next(),
            wire::Message(wire::Error{"too many sessions; try later"}));
  EXPECT_TRUE(second.closedByHost());
  // The address is still at its limit of one through the third client, so this login gets in only
  // because operators are exempt.
  expectServing("");
}

TEST_F(Limits, TheOperatorIsNotCountedInTheAddressLimit) {
  RawClient op(runner_->port());
  ASSERT_TRUE(op.logIn(kOperator, kOperatorPassword));
  // Admitted although the limit is one and the operator is already on from this address; the next
  // user login is the one over the limit.
  RawClient caller(runner_->port());
  ASSERT_TRUE(caller.logIn(kUser, kUserPassword));
  RawClient another(runner_->port());
  another.send(wire::Hello{});
  ASSERT_EQ(another.next(), wire::Message(wire::Hello{}));
  another.send(wire::Login{kUser, kUserPassword});
  EXPECT_EQ(another.next(),
            wire::Message(wire::Error{"too many sessions; try later"}));
  EXPECT_TRUE(another.closedByHost());
  expectServing("");
}

class Idle : public Safety {
 protected:
  static bbs::ClientServerOptions quick(bool beforeLogon) {
    bbs::ClientServerOptions o = testOptions();
    // Without beforeLogon the login deadline stays as testOptions has it, so a test has time to
    // log in and only the idle limit is short.
    if (beforeLogon) o.loginTimeout = std::chrono::milliseconds(20);
    o.idleTimeout = std::chrono::milliseconds(20);
    return o;
  }
  explicit Idle(bool beforeLogon = true) : Safety(quick(beforeLogon)) {}
};

TEST_F(Idle, ASilentConnectionIsClosed) {
  RawClient silent(runner_->port());
  // Both limits are 20 ms here, yet a connection that has not logged in is told about the login
  // time, not the idle timeout.
  EXPECT_EQ(silent.next(), wire::Message(wire::Error{"login time is up"}));
  EXPECT_TRUE(silent.closedByHost());
}

// TEST_F builds its fixture without arguments, so choosing the other timeouts takes a class of its
// own.
class IdleAfterLogon : public Idle {
 protected:
  IdleAfterLogon() : Idle(false) {}
};

TEST_F(IdleAfterLogon, AnIdleSessionIsClosed) {
  RawClient idle(runner_->port());
  ASSERT_TRUE(idle.logIn(kOperator, kOperatorPassword));
  EXPECT_EQ(idle.next(), wire::Message(wire::Error{"idle timeout"}));
  EXPECT_TRUE(idle.closedByHost());
}

}  // namespace
}  // namespace cstest
