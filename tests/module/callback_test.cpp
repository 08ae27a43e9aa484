// The callback-session delivery cycle driven through callbackRoutine on a
// FakeHost: one step per call, its state in the session area, the end
// handed back with callbackDone, and no use of the channel or of status
// events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/channel_work.h"
#include "support/fake_host.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

using torvsh::MailingId;
using torvsh::MailingRecord;
using torvstest::FakeHost;

constexpr int kSession = 0;

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torvsh::moduleStartup();
    host.serveCallback(kSession);
    host.setUser("CAROL", 25, 'F', "MEMBER");
    baselineBlocks = host.liveBlocks();
  }
  void TearDown() override {
    EXPECT_TRUE(host.misuse.empty()) << host.misuse.front();
  }

  void storeMailing(MailingId id, const std::string& text, int16_t active = 1,
                    int16_t receipt = 0) {
    auto mailing = std::make_unique<MailingRecord>();
    mailing->active = active;
    mailing->mailingId = id;
    mailing->sex = 2;
    mailing->returnReceipt = receipt;
    mailing->createdDate = FakeHost::packDate(2024, 2, 29);
    std::snprintf(mailing->fromUser, sizeof mailing->fromUser, "SYSOP");
    std::snprintf(mailing->topic, sizeof mailing->topic, "Topic %d", id);
    std::snprintf(mailing->text, sizeof mailing->text, "%s", text.c_str());
    host.mailings().put(mailing.get(), torvsh::storedLength(*mailing));
  }
  std::optional<int32_t> storedMark() {
    const auto* record = host.users().findTexts("CAROL", "TORVSH");
    if (record == nullptr) return std::nullopt;
    int32_t lastId;
    std::memcpy(&lastId, record->data() + 55, sizeof lastId);
    return lastId;
  }
  int16_t sessionState() {
    int16_t value;
    std::memcpy(&value, host.callback(kSession).area.data(), sizeof value);
    return value;
  }
  void setSessionState(int16_t value) {
    host.callbackAreaPtr();
    std::memcpy(host.callback(kSession).area.data(), &value, sizeof value);
  }
  int doneCount() { return host.callback(kSession).doneCount; }

  // Calls the routine until it hands the session back; the number of calls.
  int runSession(int limit = 1000) {
    int calls = 0;
    while (doneCount() == 0 && calls < limit) {
      torvsh::callbackRoutine();
      ++calls;
    }
    return calls;
  }

  FakeHost host;
  torvstest::ScopedTestHost installed{host};
  size_t baselineBlocks = 0;
};

TEST_F(CallbackTest, TheFirstCallOnlyPreparesTheCycle) {
  storeMailing(100, "waiting");
  host.clearCalls();

  torvsh::callbackRoutine();

  EXPECT_EQ(sessionState(), torvsh::kStateScanning);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks + 2);
  EXPECT_EQ(storedMark(), 1);
  EXPECT_EQ(host.count("readByKey"), 1) << "only the user's mark is read";
  EXPECT_EQ(host.mailPrepareCount, 0);
  EXPECT_EQ(doneCount(), 0);
  // Blocks first, then the mark.
  auto firstAlloc =
      std::find(host.callLog.begin(), host.callLog.end(), "allocBlock");
  auto markRead =
      std::find(host.callLog.begin(), host.callLog.end(), "readByKey");
  EXPECT_LT(firstAlloc, markRead);
}

TEST_F(CallbackTest, AFullSessionDeliversLikeALogonAndEndsOnce) {
  storeMailing(100, "first");
  storeMailing(101, "held", 0);
  storeMailing(102, "second", 1, 1);

  // Start, scan+send 100, pass over 101, scan+send 102, final read.
  EXPECT_EQ(runSession(), 7);

  ASSERT_EQ(host.mails.size(), 2u);
  EXPECT_STREQ(host.mails[0].header.topic, "Topic 100");
  EXPECT_STREQ(host.mails[0].header.recipient, "CAROL");
  EXPECT_EQ(host.mails[0].body, "\rfirst");
  EXPECT_EQ(host.mails[0].header.flags, 0u);
  EXPECT_STREQ(host.mails[1].header.topic, "Topic 102");
  EXPECT_EQ(host.mails[1].header.flags, 16u);
  ASSERT_EQ(host.audit.size(), 2u);
  EXPECT_EQ(host.audit[1].summary, "Pelmora Sent");
  EXPECT_EQ(host.audit[1].detail,
            "User-ID: CAROL -> Topic 102" + std::string(11, ' '));

  EXPECT_EQ(doneCount(), 1);
  EXPECT_EQ(host.callback(kSession).doneText, "");
  EXPECT_EQ(storedMark(), 102);
  EXPECT_EQ(sessionState(), torvsh::kStateScanning);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
  EXPECT_EQ(host.dataSelectionDepth(), 0u);
  EXPECT_TRUE(host.injected.empty());
  EXPECT_EQ(host.count("selectMessageFile"), 0);
  EXPECT_EQ(host.count("currentStatus"), 0);
}

TEST_F(CallbackTest, TheEndStoresTheMarkThenHandsBackThenRestores) {
  storeMailing(100, "one");
  for (int call = 0; call < 3; ++call) torvsh::callbackRoutine();
  host.clearCalls();

  torvsh::callbackRoutine();

  std::vector<std::string> watched;
  for (const auto& call : host.callLog) {
    if (call == "freeBlock" || call == "updateRecord" ||
        call == "callbackDone" || call == "restoreDataFile") {
      watched.push_back(call);
    }
  }
  EXPECT_EQ(watched,
            (std::vector<std::string>{"freeBlock", "freeBlock", "updateRecord",
                                      "restoreDataFile", "callbackDone",
                                      "restoreDataFile"}));
  EXPECT_EQ(doneCount(), 1);
}

TEST_F(CallbackTest, ASessionWithNothingNewTakesTwoCalls) {
  storeMailing(100, "old");
  torvsh::UserMark mark{};
  std::snprintf(mark.userId, sizeof mark.userId, "CAROL");
  std::snprintf(mark.moduleTag, sizeof mark.moduleTag, "TORVSH");
  mark.lastId = 100;
  host.users().put(&mark, sizeof mark);

  EXPECT_EQ(runSession(), 2);
  EXPECT_TRUE(host.mails.empty());
  EXPECT_EQ(storedMark(), 100);
}

TEST_F(CallbackTest, ARefusedSendIsRepeatedAtTheNextCall) {
  storeMailing(100, "retry me");
  host.mailRefusals = 1;

  torvsh::callbackRoutine();  // start
  torvsh::callbackRoutine();  // scan
  torvsh::callbackRoutine();  // refused
  EXPECT_EQ(sessionState(), torvsh::kStateSending);
  EXPECT_TRUE(host.audit.empty());
  EXPECT_EQ(storedMark(), 1);
  torvsh::callbackRoutine();  // sent
  EXPECT_EQ(sessionState(), torvsh::kStateScanning);
  EXPECT_EQ(host.mails.size(), 1u);
  EXPECT_EQ(host.audit.size(), 1u);
  EXPECT_EQ(runSession(), 1);
  EXPECT_EQ(host.mailSendAttempts, 2);
}

// A session whose engine keeps refusing a mail hands itself back after
// five offers in a row, with the mark before that mailing and the data
// file selections restored; the next session offers the mailing again.
TEST_F(CallbackTest, AMailTheEngineKeepsRefusingHandsTheSessionBack) {
  storeMailing(100, "first");
  storeMailing(101, "refused");
  torvsh::callbackRoutine();  // start
  torvsh::callbackRoutine();  // scan 100
  torvsh::callbackRoutine();  // sent
  host.mailScript = std::string(100, 'r');

  EXPECT_EQ(runSession(), 1 + 5);  // scan 101, five offers

  EXPECT_EQ(doneCount(), 1);
  EXPECT_EQ(host.mailSendAttempts, 1 + 5);
  ASSERT_EQ(host.mails.size(), 1u);
  EXPECT_EQ(storedMark(), 100);
  ASSERT_EQ(host.audit.size(), 2u);
  EXPECT_EQ(host.audit[1].summary, "Pelmora Not Sent");
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
  EXPECT_EQ(host.dataSelectionDepth(), 0u);
  EXPECT_TRUE(host.injected.empty());

  host.mailScript.clear();
  host.callback(kSession).doneCount = 0;
  setSessionState(0);
  runSession();
  ASSERT_EQ(host.mails.size(), 2u);
  EXPECT_STREQ(host.mails[1].header.topic, "Topic 101");
  EXPECT_EQ(storedMark(), 101);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
}

TEST_F(CallbackTest, AnUnknownStateOnlyHandsTheSessionBack) {
  for (int16_t state : {int16_t{5}, int16_t{1}, int16_t{203}, int16_t{-1}}) {
    SCOPED_TRACE(state);
    host.callback(kSession).doneCount = 0;
    setSessionState(state);
    storeMailing(100, "untouched");
    host.clearCalls();

    torvsh::callbackRoutine();

    EXPECT_EQ(doneCount(), 1);
    EXPECT_EQ(host.callback(kSession).doneText, "");
    EXPECT_EQ(host.callLog,
              (std::vector<std::string>{"callbackAreaPtr", "callbackDone"}));
    EXPECT_EQ(sessionState(), state);
  }
  EXPECT_TRUE(host.mails.empty());
  EXPECT_FALSE(storedMark().has_value());
}

TEST_F(CallbackTest, TheChannelRecordIsNeverConsulted) {
  host.channel(0).record.flags = host::kFlagNoLogonWork;
  host.channel(0).record.substate = 15;
  storeMailing(100, "still delivered");

  runSession();

  EXPECT_EQ(host.mails.size(), 1u);
  EXPECT_EQ(host.count("channelUser"), 0);
  EXPECT_EQ(host.count("channelArea"), 0);
  EXPECT_EQ(host.channel(0).record.substate, 15);
}

// The counter's pseudo-user is handed back at once, with no mark read or
// made and nothing sent.
TEST_F(CallbackTest, TheCounterPseudoUserIsHandedBackAtOnce) {
  storeMailing(100, "one");
  host.setUser("Torvish_User_Name", 25, 'F', "MEMBER");
  EXPECT_EQ(runSession(), 1);
  EXPECT_TRUE(host.mails.empty());
  EXPECT_EQ(host.users().findTexts("Torvish_User_Name", "TORVSH"), nullptr);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
}

TEST_F(CallbackTest, ACallAfterTheSessionEndedTouchesNothing) {
  storeMailing(100, "once");
  runSession();
  host.callback(kSession).doneCount = 0;
  host.clearCalls();

  torvsh::callbackRoutine();

  EXPECT_EQ(doneCount(), 1);
  EXPECT_EQ(host.count("readByKey"), 0);
  EXPECT_EQ(host.count("freeBlock"), 0);
  EXPECT_EQ(host.mails.size(), 1u);
}

// The first mail moves the mark into a new block of identifiers and so
// stores it: a session cut short resumes after it.
TEST_F(CallbackTest, AnInterruptedSessionHasStoredTheMarkOfWhatItSent) {
  storeMailing(100, "a");
  storeMailing(101, "b");
  for (int call = 0; call < 4; ++call) torvsh::callbackRoutine();
  EXPECT_EQ(host.mails.size(), 1u);
  EXPECT_EQ(storedMark(), 100);
  EXPECT_EQ(doneCount(), 0);
}

}  // namespace
