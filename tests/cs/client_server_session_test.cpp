// The client/server protocol of one connection, byte by byte and without a
// socket: the conversation, the login check and its refusal, commands,
// uploads into a temporary directory, closing and its reasons.
#include "bbshost/cs/client_server_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bbshost/access/logon_guard.h"
#include "support/temp_dir.h"

namespace bbs::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives one message as its raw frame. If encoding fails, the test is marked failed and an empty
// string comes back, so the caller goes on with no bytes instead of reading an empty result.
std::string bytesOf(const wire::Message& message) {
  auto frame = wire::encode(message);
  EXPECT_TRUE(frame.has_value());
  return frame ? std::string(frame->begin(), frame->end()) : std::string();
}

// The session's owner: frames and actions are recorded; a module is a
// function that answers the call it is given.
class Driver final : public ClientServerSession::Owner {
 public:
  using Module = std::function<void(ClientCall&, ClientRoutine)>;

  // The clock passed to the session reads now at each call, so a test moves time by changing that
  // field. The session calls back into this Driver, and the clock captures its address, so a
  // Driver must stay where it was built.
  explicit Driver(ClientServerLimits l = {}, int failuresBeforeBan = 3)
      : limits(l),
        guard(failuresBeforeBan, std::chrono::minutes(10)),
        session(
            *this, limits, guard, [this] { return now; }, "192.0.2.7") {}

  // Byte by byte, as a slow network hands them over.
  void feed(const wire::Message& message) {
    // The view covers only the local c and is valid for this one call. A frame of seven bytes
    // takes seven calls, so the session has to piece it together.
    for (char c : bytesOf(message)) session.receive(std::string_view(&c, 1));
  }
  // The frames sent since the last call, decoded.
  std::vector<wire::Message> frames() {
    // A fresh decoder is used each time, so the bytes gathered in out must begin at a frame
    // boundary and end at one. The pending check catches a frame that was only half sent.
    wire::Decoder decoder;
    decoder.feed(std::exchange(out, std::string()));
    std::vector<wire::Message> messages;
    while (auto m = decoder.next()) messages.push_back(std::move(*m));
    EXPECT_FALSE(decoder.failed()) << decoder.error();
    EXPECT_EQ(decoder.pending(), 0u);
    return messages;
  }
  // Empties the log as it hands it over, so each comparison covers only what happened since the
  // last call. A test that skips a call sees the older actions too.
  std::vector<std::string> takeActions() {
    return std::exchange(actions, std::vector<std::string>());
  }
  // Plays both client and host: Hello, Login, then the host's answer to the check. What this
  // produced is thrown away, so later checks start from nothing. The login is not asserted here,
  // and it needs placeFree to be true and an account the session lets in.
  void logIn(Account account = operatorAccount()) {
    feed(wire::Hello{wire::kProtocolVersion});
    feed(wire::Login{account.userId, "secret"});
    session.loginChecked(std::move(account));
    frames();
    takeActions();
  }
  // The key makes the session ask for an operator's place and run module commands. An account
  // without it, such as ALICE below, logs in but has its commands refused.
  static Account operatorAccount() {
    Account account;
    account.userId = "SYSOP";
    account.keys = {"OPERATOR"};
    return account;
  }

  void sendFrame(std::string_view frame) override { out.append(frame); }
  // Reports the number a test sets, not the size of out, so a backlog can be simulated without
  // producing one.
  size_t queuedBytes() const override { return queued; }
  // Keeps the callback without running it, so a test can look at the state before the writes are
  // durable and then decide the outcome itself.
  void afterDurable(std::function<void(bool)> fn) override {
    actions.push_back("afterDurable");
    durable.push_back(std::move(fn));
  }
  void readMore() override { ++reads; }
  // Shares out with sendFrame, so frames() decodes both. The logged action is what tells a test
  // which way a frame went.
  void sendPastGate(std::string_view frame) override {
    actions.push_back("sendPastGate");
    out.append(frame);
  }
  // Only records the request. The test answers later through loginChecked, which leaves room to
  // feed frames while the check is still open.
  void checkLogin(const std::string& userId, std::string password) override {
    actions.push_back("checkLogin " + userId + " " + password);
  }
  bool accessAllowed(const Account* account) override {
    return account != nullptr && !account->keys.empty();
  }
  // Logged before the answer is known, so a refused place shows up in the actions as well.
  bool takeSessionPlace(bool isOperator) override {
    actions.push_back(std::string("takeSessionPlace ") +
                      (isOperator ? "operator" : "user"));
    return placeFree;
  }
  void loggedIn(const Account& account) override {
    actions.push_back("loggedIn " + account.userId);
  }
  void loginFailed() override { actions.push_back("loginFailed"); }
  void delayRefusal(std::chrono::milliseconds delay) override {
    actions.push_back("delayRefusal " + std::to_string(delay.count()));
  }
  // Knows a single application at index 3, which is the first number in the logged "run" lines.
  // Other names find nothing.
  std::optional<size_t> findClientApp(const std::string& name) override {
    if (name == "torvsh") return 3;
    return std::nullopt;
  }
  // Logs the call before the module sees it, so the line shows what the session handed over, not
  // what the module did. The routine is printed as its number: 1 for a field command, 2 for
  // uploadDone.
  void runRoutine(ClientCall& call, size_t index,
                  ClientRoutine routine) override {
    std::ostringstream line;
    line << "run " << index << " " << static_cast<int>(routine) << " \""
         << call.requestText() << "\"";
    for (size_t i = 0; i < call.fieldCount(); ++i) {
      line << " [" << call.field(i) << "]";
    }
    if (routine == ClientRoutine::uploadDone) {
      line << " outcome " << call.transferOutcome();
    }
    actions.push_back(line.str());
    // Calling an empty std::function would throw. Skipping it also gives the case of a module that
    // returns without answering.
    if (module) module(call, routine);
  }
  // Holds the upload until the test calls finish() and reports back with uploadFinished, so the
  // time in between can be examined.
  void finishUpload(std::shared_ptr<UploadWriter> upload) override {
    actions.push_back("finishUpload");
    finishing = std::move(upload);
  }
  void closed() override { actions.push_back("closed"); }

  // Members are built in this order, whatever the initialiser list says: limits, guard and now
  // must stand before session, which is built from them. The recording fields come after it, so
  // the session's constructor must not call the owner.
  ClientServerLimits limits;
  LogonGuard guard;
  Clock::time_point now = Clock::now();
  ClientServerSession session;
  std::string out;
  std::vector<std::string> actions;
  std::vector<std::function<void(bool)>> durable;
  std::shared_ptr<UploadWriter> finishing;
  Module module;
  size_t queued = 0;
  int reads = 0;
  bool placeFree = true;
};

using Messages = std::vector<wire::Message>;
using Actions = std::vector<std::string>;

TEST(ClientServerSession, GreetsChecksTheLoginAndRunsWhatWasTypedAhead) {
  Driver d;
  ASSERT_TRUE(d.session.start());
  // The expected answer has a four-byte length of 2, the type byte 1 and the version as 0, 2; the
  // length leaves out the type byte. The explicit size 7 is needed because a plain literal would
  // stop at its first zero byte.
  d.feed(wire::Hello{2});
  // The version the client speaks comes back, byte for byte.
  EXPECT_EQ(d.out, std::string("\0\0\0\2\1\0\2", 7));
  d.frames();
  d.feed(wire::Login{"SYSOP", "secret"});
  EXPECT_EQ(d.takeActions(), Actions{"checkLogin SYSOP secret"});
  EXPECT_TRUE(d.session.checking());
  // A command sent before the answer waits for it.
  d.feed(wire::Command{"sa:torvsh_list", std::nullopt});
  EXPECT_TRUE(d.frames().empty());
  EXPECT_TRUE(d.takeActions().empty());
  EXPECT_EQ(d.session.doing(), "logon");

  // Must be set before loginChecked, because the waiting command runs inside that call.
  d.module = [](ClientCall& call, ClientRoutine) { call.replyText("one"); };
  d.session.loginChecked(Driver::operatorAccount());
  EXPECT_FALSE(d.session.checking());
  EXPECT_TRUE(d.session.loggedIn());
  // The place is taken before the login is announced, and the held command runs last. The frames
  // keep the same order: LoginOk, then the command's reply.
  EXPECT_EQ(d.takeActions(),
            (Actions{"takeSessionPlace operator", "loggedIn SYSOP",
                     "run 3 0 \"sa:torvsh_list\""}));
  EXPECT_EQ(d.frames(), (Messages{wire::LoginOk{}, wire::ReplyText{"one"}}));
  EXPECT_EQ(d.session.doing(), "client");
}

TEST(ClientServerSession, ARefusalWaitsForTheDelayAndTheThirdOneBans) {
  Driver d(ClientServerLimits{}, 3);
  d.feed(wire::Hello{2});
  d.frames();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    d.feed(wire::Login{"SYSOP", "wrong"});
    // An empty optional is the host's answer for a failed check. A new Login is accepted
    // afterwards without another Hello.
    d.session.loginChecked(std::nullopt);
    EXPECT_EQ(d.takeActions(), (Actions{"checkLogin SYSOP wrong", "loginFailed",
                                        "delayRefusal 1000"}));
    // Nothing is said before the delay is over, and nothing is read.
    EXPECT_TRUE(d.frames().empty());
    d.session.refusalDelayed();
    // The third refusal is checked after the loop, since the ban's error follows it in the same
    // batch of frames.
    if (attempt < 3) {
      EXPECT_EQ(d.frames(),
                (Messages{wire::LoginRefused{"invalid user-id or password"}}));
      EXPECT_FALSE(d.session.closing());
    }
  }
  EXPECT_EQ(d.frames(),
            (Messages{wire::LoginRefused{"invalid user-id or password"},
                      wire::Error{"too many failed logons; try again in 10 "
                                  "minutes"}}));
  EXPECT_EQ(d.takeActions(), Actions{"closed"});
  EXPECT_TRUE(d.session.closing());

  // The next connection from the address is told at once, a minute
  // rounded up.
  d.now += std::chrono::seconds(9 * 60 + 30);
  // The ban lives in the guard both sessions share, under the same address. Of its 10 minutes,
  // 9:30 have passed; the 30 seconds left are reported as 1 minute. This session writes into d.out
  // too.
  ClientServerSession next(
      d, d.limits, d.guard, [&d] { return d.now; }, "192.0.2.7");
  EXPECT_FALSE(next.start());
  EXPECT_EQ(d.frames(),
            (Messages{wire::Error{"too many failed logons; try again in 1 "
                                  "minute"}}));
}

TEST(ClientServerSession, AFullHouseRefusesTheLogin) {
  Driver d;
  // The password check succeeds here; it is the missing place that ends the login, so an Error is
  // sent where LoginOk would have been.
  d.placeFree = false;
  d.feed(wire::Hello{2});
  d.feed(wire::Login{"SYSOP", "secret"});
  d.session.loginChecked(Driver::operatorAccount());
  EXPECT_EQ(
      d.frames(),
      (Messages{wire::Hello{2}, wire::Error{"too many sessions; try later"}}));
  EXPECT_FALSE(d.session.loggedIn());
  EXPECT_TRUE(d.session.closing());
}

TEST(ClientServerSession, UnexpectedFramesCloseWithTheirReason) {
  // The bytes are kept raw so that a case can hold several frames, or one with a type that has no
  // message.
  struct Case {
    bool loggedIn;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {false, bytesOf(wire::Command{"sa:torvsh_list", std::nullopt}),
       "Hello expected"},
      {false, bytesOf(wire::Hello{9}), "unsupported protocol version 9"},
      {false, bytesOf(wire::Hello{2}) + bytesOf(wire::Command{"x", {}}),
       "log in first"},
      {false, bytesOf(wire::LoginOk{}), "LoginOk is not sent by clients"},
      {false, std::string("\0\0\0\0\x7f", 5), "frame type 0x7f unknown"},
      {true, bytesOf(wire::UploadChunk{"abc"}), "no upload in progress"},
      {true, bytesOf(wire::UploadEnd{}), "no upload in progress"},
      {true, bytesOf(wire::Login{"SYSOP", "secret"}), "already logged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Driver d;
    if (c.loggedIn) d.logIn();
    for (char ch : c.bytes) d.session.receive(std::string_view(&ch, 1));
    Messages frames = d.frames();
    ASSERT_FALSE(frames.empty());
    // Only the last frame is compared, because a case that begins with a valid Hello gets its
    // answer before the error.
    EXPECT_EQ(frames.back(), wire::Message(wire::Error{c.error}));
    EXPECT_EQ(d.takeActions(), Actions{"closed"});
    EXPECT_TRUE(d.session.closing());
    // Nothing more is read or answered.
    d.feed(wire::Hello{2});
    EXPECT_TRUE(d.frames().empty());
  }
}

TEST(ClientServerSession, AnErrorFromTheClientClosesWithoutAnswer) {
  Driver d;
  // This holds even as the very first frame, where another message would be answered with "Hello
  // expected".
  d.feed(wire::Error{"bye"});
  EXPECT_TRUE(d.frames().empty());
  EXPECT_EQ(d.takeActions(), Actions{"closed"});
}

TEST(ClientServerSession, EveryCommandGetsOneReply) {
  ClientServerLimits limits;
  // With a limit of 2, "a\tb\tc" is refused: the unended c counts as a third field. "a\tb\t" is
  // two fields, as the last TAB ends b and starts nothing new.
  limits.maxFields = 2;
  struct Case {
    std::string name;
    Account account;
    wire::Command command;
    Driver::Module module;
    Messages replies;
    Actions actions;
  };
  Account plain;
  plain.userId = "ALICE";
  // An empty action list proves that the module was never run: these commands are answered by the
  // session itself. None of the refusals closes the connection.
  const Case cases[] = {
      {"the host's limits",
       Driver::operatorAccount(),
       wire::Command{"host:limits", std::nullopt},
       nullptr,
       {wire::ReplyText{"max_upload_bytes\t16777216\t"}},
       {}},
      {"no operator key",
       plain,
       wire::Command{"sa:torvsh_list", std::nullopt},
       nullptr,
       {wire::ReplyRefused{wire::kReasonNoOperatorKey}},
       {}},
      {"limits without the key",
       plain,
       wire::Command{"host:limits", std::nullopt},
       nullptr,
       {wire::ReplyRefused{wire::kReasonNoOperatorKey}},
       {}},
      {"unknown application",
       Driver::operatorAccount(),
       wire::Command{"sa:other_list", std::nullopt},
       nullptr,
       {wire::ReplyRefused{wire::kReasonUnknownCommand}},
       {}},
      {"too many fields",
       Driver::operatorAccount(),
       wire::Command{"sa:torvsh_add", std::string("a\tb\tc")},
       nullptr,
       {wire::ReplyRefused{"more than 2 fields"}},
       {}},
      {"fields to the field command",
       Driver::operatorAccount(),
       wire::Command{"sa:torvsh_add", std::string("a\tb\t")},
       [](ClientCall& call, ClientRoutine) {
         // The status carries the flag back to the test: it is 1 because the data ended with a
         // TAB.
         call.replyStatus(call.lastFieldEnded() ? 1 : 0, "ok");
       },
       {wire::ReplyStatus{1, "ok"}},
       {"run 3 1 \"sa:torvsh_add\" [a] [b]"}},
      {"a second answer is dropped",
       Driver::operatorAccount(),
       wire::Command{"sa:torvsh_list", std::nullopt},
       [](ClientCall& call, ClientRoutine) {
         // The first answer wins, so the client sees the refusal and the later text is lost.
         call.reject();
         call.replyText("late");
       },
       {wire::ReplyRefused{}},
       {"run 3 0 \"sa:torvsh_list\""}},
      {"no answer is a refusal",
       Driver::operatorAccount(),
       wire::Command{"saf:torvsh_addfile 5", std::nullopt},
       nullptr,
       {wire::ReplyRefused{}},
       {"run 3 1 \"saf:torvsh_addfile 5\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(limits);
    d.logIn(c.account);
    d.module = c.module;
    d.feed(c.command);
    EXPECT_EQ(d.frames(), c.replies);
    EXPECT_EQ(d.takeActions(), c.actions);
    EXPECT_FALSE(d.session.closing());
  }
}

TEST(ClientServerSession, AFirstVersionClientGetsRefusalsWithoutAReason) {
  Driver d;
  d.feed(wire::Hello{1});
  d.feed(wire::Login{"SYSOP", "secret"});
  d.session.loginChecked(Driver::operatorAccount());
  d.frames();
  // A version 2 client gets a reason for this same command. The check compares raw bytes, so
  // anything added to the bare refusal would show.
  d.feed(wire::Command{"sa:other_list", std::nullopt});
  EXPECT_EQ(d.out, bytesOf(wire::ReplyRefused{}));
}

TEST(ClientServerSession, ReadingPausesWhileRepliesWaitToBeWritten) {
  Driver d;
  d.logIn();
  d.module = [](ClientCall& call, ClientRoutine) { call.replyText("r"); };
  // One byte over the limit is enough to hold back the next command. It is kept, not dropped, and
  // resume() answers it without further input.
  d.queued = d.limits.maxQueuedOutput + 1;
  d.feed(wire::Command{"sa:torvsh_list", std::nullopt});
  EXPECT_TRUE(d.frames().empty());
  EXPECT_FALSE(d.session.mayResume(d.queued));
  d.queued = 0;
  ASSERT_TRUE(d.session.mayResume(d.queued));
  d.session.resume();
  EXPECT_EQ(d.frames(), Messages{wire::ReplyText{"r"}});
}

TEST(ClientServerSession, TimeUpClosesWithTheDeadlinesReason) {
  Driver before;
  // Before login the deadline is the login's, and only this case sets timedOut(). After login the
  // same call means an idle client.
  before.session.timeUp();
  EXPECT_EQ(before.frames(), Messages{wire::Error{"login time is up"}});
  EXPECT_TRUE(before.session.timedOut());

  Driver after;
  after.logIn();
  after.session.timeUp();
  EXPECT_EQ(after.frames(), Messages{wire::Error{"idle timeout"}});
  EXPECT_FALSE(after.session.timedOut());
  EXPECT_EQ(after.takeActions(), Actions{"closed"});
}

// Output dropped for writes that failed: the reason is written past what
// is still held, once, and the session closes.
TEST(ClientServerSession, WithheldOutputClosesWithTheReasonPastTheGate) {
  Driver d;
  d.logIn();
  // The second call must add nothing: one frame and one "closed" are expected for both.
  d.session.withheld();
  d.session.withheld();
  EXPECT_EQ(d.takeActions(), (Actions{"sendPastGate", "closed"}));
  EXPECT_EQ(d.frames(),
            Messages{wire::Error{"the host could not store its work"}});
  EXPECT_EQ(d.session.doing(), "closing");
}

TEST(ClientServerSession, ALostPeerIsToldNothing) {
  Driver d;
  d.logIn();
  // Returns true only for the call that ends the session, so a repeated report can be told apart.
  // A later close() sends no frame and does not report "closed".
  EXPECT_TRUE(d.session.lost());
  EXPECT_FALSE(d.session.lost());
  d.session.close(wire::Error{"gone"});
  EXPECT_TRUE(d.frames().empty());
  EXPECT_TRUE(d.takeActions().empty());
  EXPECT_EQ(d.session.doing(), "closing");
}

class SessionUpload : public ::testing::Test {
 protected:
  std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Directory order is unspecified, hence the sort. Since every entry is listed, a leftover
  // temporary file fails the comparison as well.
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // Installs a module that takes the file at the field command and, at uploadDone, answers 1 for a
  // nonzero outcome and 0 otherwise. The lambda uses the fixture's target, so the fixture must
  // outlive its use.
  void accept(Driver& d) {
    d.module = [this](ClientCall& call, ClientRoutine routine) {
      if (routine == ClientRoutine::fieldCommand) {
        call.acceptUpload(target);
      } else if (routine == ClientRoutine::uploadDone) {
        call.replyStatus(call.transferOutcome() != 0 ? 1 : 0, "");
      }
    };
  }

  // Must be declared before target, whose initialiser reads its path.
  TempDir dir;
  fs::path target = dir.path() / "100.ATT";
};

TEST_F(SessionUpload, AWholeUploadIsPlacedOnceTheModuleTookIt) {
  Driver d;
  d.logIn();
  accept(d);
  // Announces 6 bytes, which the two chunks of 3 fill exactly; finishUpload is reached only
  // because the sizes match.
  d.feed(wire::UploadBegin{"saf:torvsh_addfile 100", 6});
  EXPECT_EQ(d.session.doing(), "transfer");
  d.feed(wire::UploadChunk{"abc"});
  d.feed(wire::UploadChunk{"def"});
  d.feed(wire::UploadEnd{});
  // The file is finished away from the session; frames wait meanwhile.
  d.feed(wire::Command{"host:limits", std::nullopt});
  EXPECT_TRUE(d.frames().empty());
  EXPECT_EQ(d.takeActions(),
            (Actions{"run 3 1 \"saf:torvsh_addfile 100\"", "finishUpload"}));
  ASSERT_NE(d.finishing, nullptr);
  const bool inPlace = d.finishing->finish();
  ASSERT_TRUE(inPlace);
  // The exchange leaves the Driver without a hold on the upload and hands it to the session along
  // with the result of finish().
  d.session.uploadFinished(std::exchange(d.finishing, nullptr), inPlace);
  EXPECT_EQ(d.takeActions(),
            (Actions{"run 3 2 \"\" outcome 1", "afterDurable"}));
  // The upload is answered first, then the command that waited behind it, so replies keep the
  // order of the requests.
  EXPECT_EQ(d.frames(),
            (Messages{wire::ReplyStatus{1, ""},
                      wire::ReplyText{"max_upload_bytes\t16777216\t"}}));
  // The unfinished name goes at the module's success, before its writes
  // are durable: a host that dies once they are on disk keeps the file.
  EXPECT_EQ(names(), std::vector<std::string>{"100.ATT"});
  ASSERT_EQ(d.durable.size(), 1u);
  d.durable.front()(true);
  EXPECT_EQ(names(), std::vector<std::string>{"100.ATT"});
  EXPECT_EQ(read(target), "abcdef");
}

TEST_F(SessionUpload, ShortOrOversizedUploadsLeaveNoFile) {
  {
    SCOPED_TRACE("short");
    Driver d;
    d.logIn();
    accept(d);
    d.feed(wire::UploadBegin{"saf:torvsh_addfile 100", 6});
    d.feed(wire::UploadChunk{"abc"});
    // Ends after 3 of 6 bytes. The module is told at once, without finishUpload, and its status 0
    // is the reply; the session stays open.
    d.feed(wire::UploadEnd{});
    EXPECT_EQ(d.frames(), (Messages{wire::ReplyStatus{0, ""}}));
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(d.session.closing());
  }
  {
    SCOPED_TRACE("larger than announced");
    Driver d;
    d.logIn();
    accept(d);
    // Here the chunk of 3 bytes passes the announced 2, which is an error of the protocol and
    // closes the connection.
    d.feed(wire::UploadBegin{"saf:torvsh_addfile 100", 2});
    d.feed(wire::UploadChunk{"abc"});
    EXPECT_EQ(d.frames(),
              Messages{wire::Error{"upload larger than announced"}});
    // The connection's clean-up ends the upload: file gone, module told.
    d.takeActions();
    // The module still gets its uploadDone call, with outcome 0, but its reply is not sent because
    // the session is already closing.
    d.session.abandon();
    EXPECT_EQ(d.takeActions(), Actions{"run 3 2 \"\" outcome 0"});
    EXPECT_TRUE(d.frames().empty());
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(SessionUpload, AnUploadOverTheLimitIsRefusedAndItsChunksDropped) {
  ClientServerLimits limits;
  // Announcing 5 bytes against a limit of 4 is refused at once. The client may already have sent
  // its chunks, so they are skipped up to UploadEnd and the next command is read normally.
  limits.maxUploadBytes = 4;
  Driver d(limits);
  d.logIn();
  accept(d);
  d.feed(wire::UploadBegin{"saf:torvsh_addfile 100", 5});
  d.feed(wire::UploadChunk{"abcde"});
  d.feed(wire::UploadEnd{});
  d.feed(wire::Command{"host:limits", std::nullopt});
  EXPECT_EQ(d.frames(),
            (Messages{wire::ReplyRefused{std::string(wire::kReasonUploadLimit) +
                                         "4 bytes"},
                      wire::ReplyText{"max_upload_bytes\t4\t"}}));
  // The module accepted the file before the limit was applied, so it must also hear that the
  // upload failed. Its status 0 is not sent, as the refusal was already the one reply.
  EXPECT_EQ(d.takeActions(), (Actions{"run 3 1 \"saf:torvsh_addfile 100\"",
                                      "run 3 2 \"\" outcome 0"}));
  EXPECT_TRUE(names().empty());
}

TEST_F(SessionUpload, AFileTheModuleDidNotTakeGoesAndTheEarlierComesBack) {
  { std::ofstream(target) << "earlier"; }
  Driver d;
  d.logIn();
  accept(d);
  d.feed(wire::UploadBegin{"saf:torvsh_addfile 100", 3});
  d.feed(wire::UploadChunk{"new"});
  d.feed(wire::UploadEnd{});
  // Puts the new content under the target name while the earlier file can still be brought back;
  // the module's answer decides which one stays.
  const bool inPlace = d.finishing->finish();
  ASSERT_TRUE(inPlace);
  EXPECT_EQ(read(target), "new");
  // Answers 0 although the file arrived whole. The module's status, not the transfer's outcome,
  // decides whether the file is kept.
  d.module = [](ClientCall& call, ClientRoutine) { call.replyStatus(0, ""); };
  d.session.uploadFinished(std::exchange(d.finishing, nullptr), inPlace);
  d.frames();
  // A single name shows that neither the new file nor a set-aside copy of the earlier one remains.
  EXPECT_EQ(names(), std::vector<std::string>{"100.ATT"});
  EXPECT_EQ(read(target), "earlier");
}

// The rename is durable only once the directory is synced; a sync that
// fails leaves the upload not in place, and the client is told so.
TEST_F(SessionUpload, AFailedDirectorySyncIsAFailedUpload) {
  // The new-file pass goes first and must leave the directory empty, so the second pass starts
  // with just the file it writes.
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "replacing a file" : "a new file");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the upload starts.
    if (earlier) std::ofstream(target) << "earlier";
    Driver d;
    d.logIn();
    accept(d);
    d.feed(wire::UploadBegin{"saf:torvsh_addfile 100", 3});
    d.feed(wire::UploadChunk{"new"});
    d.feed(wire::UploadEnd{});
    ASSERT_NE(d.finishing, nullptr);
    std::vector<fs::path> synced;
    // Replaces the directory sync with one that notes its argument and reports failure. Only the
    // first path is checked, so further syncs while undoing the rename are allowed.
    d.finishing->setDirectorySync([&](const fs::path& directory) {
      synced.push_back(directory);
      return false;
    });
    const bool inPlace = d.finishing->finish();
    EXPECT_FALSE(inPlace);
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.front(), dir.path());
    d.takeActions();
    d.session.uploadFinished(std::exchange(d.finishing, nullptr), inPlace);
    // No afterDurable follows here, unlike after a successful upload: the module hears outcome 0
    // and nothing is left to wait for.
    EXPECT_EQ(d.takeActions(), Actions{"run 3 2 \"\" outcome 0"});
    EXPECT_EQ(d.frames(), (Messages{wire::ReplyStatus{0, ""}}));
    if (earlier) {
      EXPECT_EQ(names(), std::vector<std::string>{"100.ATT"});
      EXPECT_EQ(read(target), "earlier");
    } else {
      EXPECT_TRUE(names().empty());
    }
  }
}

}  // namespace
}  // namespace bbs::testing
