// The callback-session delivery cycle driven by the real host's callback
// session: one step per call of the session routine, its state in the
// session area, the end handed back with callbackDone, and no use of the
// channel or of status events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/text/dates.h"
#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "module/real_host.h"
#include "support/host_wrapper.h"
#include "torvsh.h"

namespace {

using torvsh::MailingId;
using torvsh::MailingRecord;
using torvstest::RecordingHost;

// The mail engine as a test scripts it: refusals answer 0 without reaching
// the host, which leaves the engine buffer as it was.
class EngineScript : public torvstest::HostWrapper {
 public:
  explicit EngineScript(RecordingHost& recorder)
      : HostWrapper(static_cast<host::HostServices&>(recorder)) {}
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) override {
    ++attempts;
    if (refusals > 0) {
      --refusals;
      return 0;
    }
    return HostWrapper::mailSend(engineBuffer, header, body, attachmentPath);
  }
  int refusals = 0;  // the next this many sends are refused
  int attempts = 0;
};

// The module on the real host serving a callback session of CAROL (25,
// female, MEMBER); mails and audit entries are read from the host's stores.
class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.addUser(carol);
    baselineBlocks = host.calls().liveBlocks();
  }
  void TearDown() override {
    EXPECT_TRUE(host.calls().misuse.empty()) << host.calls().misuse.front();
  }

  void storeMailing(MailingId id, const std::string& text, int16_t active = 1,
                    int16_t receipt = 0) {
    auto mailing = std::make_unique<MailingRecord>();
    mailing->active = active;
    mailing->mailingId = id;
    mailing->sex = 2;
    mailing->returnReceipt = receipt;
    mailing->createdDate = bbs::packDate(2024, 2, 29);
    std::snprintf(mailing->fromUser, sizeof mailing->fromUser, "SYSOP");
    std::snprintf(mailing->topic, sizeof mailing->topic, "Topic %d", id);
    std::snprintf(mailing->text, sizeof mailing->text, "%s", text.c_str());
    host.erase(torvsh::state().dataFile, &id);
    host.put(torvsh::state().dataFile, mailing.get(),
             static_cast<size_t>(torvsh::storedLength(*mailing)));
  }
  std::optional<int32_t> storedMark(const char* userId = "CAROL") {
    torvsh::UserMark key{};
    std::snprintf(key.userId, sizeof key.userId, "%s", userId);
    std::snprintf(key.moduleTag, sizeof key.moduleTag, "TORVSH");
    const auto record = host.stored(bbs::kUserDatabaseName, &key);
    if (!record) return std::nullopt;
    int32_t lastId;
    std::memcpy(&lastId, record->data() + 55, sizeof lastId);
    return lastId;
  }
  int16_t sessionState() {
    int16_t value = 0;
    const std::vector<uint8_t>& area = host.calls().lastSessionArea;
    if (area.size() >= sizeof value) std::memcpy(&value, area.data(), 2);
    return value;
  }
  // The state the session's next step starts from.
  void setSessionState(int16_t value) {
    host.calls().beforeNextStep = [value](uint8_t* area, size_t) {
      std::memcpy(area, &value, sizeof value);
    };
  }
  // Whether the session was handed back, and a new session of the same user.
  // The session starts at its first step, so that what a test stores
  // before (which runs the host until it is idle) does not run it.
  bool done() {
    begin();
    return !host.host().callbackSessionActive(session);
  }
  void newSession(const bbs::Account& account) {
    user = account;
    session = bbs::kNoSession;
  }
  void newSession() { newSession(carol); }
  void begin() {
    if (session == bbs::kNoSession) session = host.startSession(user);
  }

  // One call of the session routine.
  void step() {
    begin();
    ASSERT_TRUE(host.step());
  }
  // Calls the routine until it hands the session back; the number of calls.
  int runSession(int limit = 1000) {
    begin();
    return host.runSession(session, limit);
  }
  std::vector<bbs::StoredMail> mails() { return host.mails("CAROL"); }
  std::vector<bbs::AuditRecord> audit() { return host.audit(); }

  const bbs::Account carol =
      bbs::testing::TestRoot::account("CAROL", 25, 'F', "MEMBER");
  EngineScript* engine = nullptr;  // set as host is built
  torvstest::ModuleHost host{[this](RecordingHost& recorder) {
    auto wrapper = std::make_unique<EngineScript>(recorder);
    engine = wrapper.get();
    return wrapper;
  }};
  bbs::Account user = carol;
  bbs::SessionId session = bbs::kNoSession;
  size_t baselineBlocks = 0;
};

TEST_F(CallbackTest, TheFirstCallOnlyPreparesTheCycle) {
  storeMailing(100, "waiting");
  host.calls().clearCalls();

  step();

  EXPECT_EQ(sessionState(), torvsh::kStateScanning);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks + 2);
  EXPECT_EQ(storedMark(), 1);
  EXPECT_EQ(host.calls().count("readByKey"), 1)
      << "only the user's mark is read";
  EXPECT_EQ(host.calls().count("mailPrepare"), 0);
  EXPECT_FALSE(done());
  // Blocks first, then the mark.
  const std::vector<std::string>& log = host.calls().callLog;
  auto firstAlloc = std::find(log.begin(), log.end(), "allocBlock");
  auto markRead = std::find(log.begin(), log.end(), "readByKey");
  EXPECT_LT(firstAlloc, markRead);
}

TEST_F(CallbackTest, AFullSessionDeliversLikeALogonAndEndsOnce) {
  storeMailing(100, "first");
  storeMailing(101, "held", 0);
  storeMailing(102, "second", 1, 1);

  // Start, scan+send 100, pass over 101, scan+send 102, final read.
  EXPECT_EQ(runSession(), 7);

  const auto mails = this->mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].topic, "Topic 100");
  EXPECT_EQ(mails[0].recipient, "CAROL");
  EXPECT_EQ(mails[0].body, "\rfirst");
  EXPECT_EQ(mails[0].flags, 0u);
  EXPECT_EQ(mails[1].topic, "Topic 102");
  EXPECT_EQ(mails[1].flags, 16u);
  const auto audit = this->audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].summary, "Pelmora Sent");
  EXPECT_EQ(audit[1].detail,
            "User-ID: CAROL -> Topic 102" + std::string(11, ' '));

  EXPECT_TRUE(done());
  EXPECT_EQ(host.calls().doneTexts, std::vector<std::string>{""});
  EXPECT_EQ(storedMark(), 102);
  EXPECT_EQ(sessionState(), torvsh::kStateScanning);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
  EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
  EXPECT_TRUE(host.calls().injected.empty());
  EXPECT_EQ(host.calls().count("selectMessageFile"), 0);
  EXPECT_EQ(host.calls().count("currentStatus"), 0);
}

TEST_F(CallbackTest, TheEndStoresTheMarkThenHandsBackThenRestores) {
  storeMailing(100, "one");
  for (int call = 0; call < 3; ++call) step();
  host.calls().clearCalls();

  step();

  std::vector<std::string> watched;
  for (const auto& call : host.calls().callLog) {
    if (call == "freeBlock" || call == "updateRecord" ||
        call == "callbackDone" || call == "restoreDataFile") {
      watched.push_back(call);
    }
  }
  EXPECT_EQ(watched,
            (std::vector<std::string>{"freeBlock", "freeBlock", "updateRecord",
                                      "restoreDataFile", "callbackDone",
                                      "restoreDataFile"}));
  EXPECT_TRUE(done());
}

TEST_F(CallbackTest, ASessionWithNothingNewTakesTwoCalls) {
  storeMailing(100, "old");
  torvsh::UserMark mark{};
  std::snprintf(mark.userId, sizeof mark.userId, "CAROL");
  std::snprintf(mark.moduleTag, sizeof mark.moduleTag, "TORVSH");
  mark.lastId = 100;
  host.put(host.userDatabase(), &mark, sizeof mark);

  EXPECT_EQ(runSession(), 2);
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(storedMark(), 100);
}

TEST_F(CallbackTest, ARefusedSendIsRepeatedAtTheNextCall) {
  storeMailing(100, "retry me");
  engine->refusals = 1;

  step();  // start
  step();  // scan
  step();  // refused
  EXPECT_EQ(sessionState(), torvsh::kStateSending);
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(storedMark(), 1);
  step();  // sent
  EXPECT_EQ(sessionState(), torvsh::kStateScanning);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(audit().size(), 1u);
  EXPECT_EQ(runSession(), 1);
  EXPECT_EQ(engine->attempts, 2);
}

// A session whose engine keeps refusing a mail hands itself back after
// five offers in a row, with the mark before that mailing and the data
// file selections restored; the next session offers the mailing again.
TEST_F(CallbackTest, AMailTheEngineKeepsRefusingHandsTheSessionBack) {
  storeMailing(100, "first");
  storeMailing(101, "refused");
  step();  // start
  step();  // scan 100
  step();  // sent
  engine->refusals = 100;

  EXPECT_EQ(runSession(), 1 + 5);  // scan 101, five offers

  EXPECT_TRUE(done());
  EXPECT_EQ(engine->attempts, 1 + 5);
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_EQ(storedMark(), 100);
  const auto audit = this->audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].summary, "Pelmora Not Sent");
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
  EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
  EXPECT_TRUE(host.calls().injected.empty());

  engine->refusals = 0;
  newSession();
  runSession();
  const auto mails = this->mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].topic, "Topic 101");
  EXPECT_EQ(storedMark(), 101);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
}

TEST_F(CallbackTest, AnUnknownStateOnlyHandsTheSessionBack) {
  storeMailing(100, "untouched");
  for (int16_t state : {int16_t{5}, int16_t{1}, int16_t{203}, int16_t{-1}}) {
    SCOPED_TRACE(state);
    if (done()) newSession();
    setSessionState(state);
    host.calls().clearCalls();
    host.calls().doneTexts.clear();

    step();

    EXPECT_TRUE(done());
    EXPECT_EQ(host.calls().doneTexts, std::vector<std::string>{""});
    EXPECT_EQ(host.calls().callLog,
              (std::vector<std::string>{"callbackAreaPtr", "callbackDone"}));
    EXPECT_EQ(sessionState(), state);
  }
  EXPECT_TRUE(mails().empty());
  EXPECT_FALSE(storedMark().has_value());
}

TEST_F(CallbackTest, TheChannelRecordIsNeverConsulted) {
  const bbs::ChannelId channel = host.channel(carol);
  host.host().setChannelFlags(channel, host::kFlagNoLogonWork);
  host.onChannel(channel,
                 [&] { host.calls().target().channelUser().substate = 15; });
  storeMailing(100, "still delivered");
  host.calls().clearCalls();

  runSession();

  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(host.calls().count("channelUser"), 0);
  EXPECT_EQ(host.calls().count("channelArea"), 0);
  EXPECT_EQ(host.host().channelRecord(channel).substate, 15);
}

// The counter's pseudo-user is handed back at once, with no mark read or
// made and nothing sent.
TEST_F(CallbackTest, TheCounterPseudoUserIsHandedBackAtOnce) {
  storeMailing(100, "one");
  newSession(
      bbs::testing::TestRoot::account("Torvish_User_Name", 25, 'F', "MEMBER"));
  EXPECT_EQ(runSession(), 1);
  EXPECT_TRUE(mails().empty());
  EXPECT_FALSE(storedMark("Torvish_User_Name").has_value());
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
}

TEST_F(CallbackTest, ACallAfterTheSessionEndedTouchesNothing) {
  storeMailing(100, "once");
  runSession();
  // The host calls an ended session no more; a session whose area is the
  // one the ended session left stands for such a call.
  const std::vector<uint8_t> left = host.calls().lastSessionArea;
  newSession();
  host.calls().beforeNextStep = [&](uint8_t* area, size_t size) {
    std::memcpy(area, left.data(), std::min(size, left.size()));
  };
  host.calls().clearCalls();

  step();

  EXPECT_TRUE(done());
  EXPECT_EQ(host.calls().count("readByKey"), 0);
  EXPECT_EQ(host.calls().count("freeBlock"), 0);
  EXPECT_EQ(mails().size(), 1u);
}

// The first mail moves the mark into a new block of identifiers and so
// stores it: a session cut short resumes after it.
TEST_F(CallbackTest, AnInterruptedSessionHasStoredTheMarkOfWhatItSent) {
  storeMailing(100, "a");
  storeMailing(101, "b");
  for (int call = 0; call < 4; ++call) step();
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(storedMark(), 100);
  EXPECT_FALSE(done());
}

}  // namespace
