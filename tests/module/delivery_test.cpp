// The logon delivery cycle driven through the module's logon and status
// routines on a FakeHost: which mailings become mails, the bytes of each
// mail, the audit trail, the user's mark and the blocks of a cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "support/fake_host.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

using torvsh::MailingId;
using torvsh::MailingRecord;
using torvstest::FakeHost;

constexpr int16_t kChannel = 3;
const uint16_t kCreated = FakeHost::packDate(2024, 3, 1);
const uint16_t kCreatedAt = FakeHost::packTime(9, 15, 20);

std::unique_ptr<MailingRecord> newMailing(MailingId id,
                                          const std::string& text) {
  auto mailing = std::make_unique<MailingRecord>();
  mailing->active = 1;
  mailing->mailingId = id;
  mailing->sex = 2;
  mailing->createdDate = kCreated;
  mailing->createdTime = kCreatedAt;
  std::snprintf(mailing->fromUser, sizeof mailing->fromUser, "SYSOP");
  std::snprintf(mailing->topic, sizeof mailing->topic, "Topic %d", id);
  std::snprintf(mailing->distribution, sizeof mailing->distribution, "ALL");
  std::snprintf(mailing->text, sizeof mailing->text, "%s", text.c_str());
  return mailing;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure();
    torvsh::moduleStartup();
    host.serveChannel(kChannel);
    host.setUser("ALICE", 30, 'F', "MEMBER");
    baselineBlocks = host.liveBlocks();
  }
  void TearDown() override {
    EXPECT_TRUE(host.misuse.empty()) << host.misuse.front();
  }
  virtual void configure() {}

  void store(const MailingRecord& mailing) {
    host.mailings().put(&mailing, torvsh::storedLength(mailing));
  }
  void storeText(MailingId id, const std::string& text) {
    store(*newMailing(id, text));
  }
  void seedMark(const char* userId, int32_t lastId) {
    torvsh::UserMark mark{};
    std::snprintf(mark.userId, sizeof mark.userId, "%s", userId);
    std::snprintf(mark.moduleTag, sizeof mark.moduleTag, "TORVSH");
    mark.lastId = lastId;
    host.users().put(&mark, sizeof mark);
  }
  std::optional<int32_t> storedMark(const char* userId = "ALICE") {
    const auto* record = host.users().findTexts(userId, "TORVSH");
    if (record == nullptr || record->size() < sizeof(torvsh::UserMark)) {
      return std::nullopt;
    }
    int32_t lastId;
    std::memcpy(&lastId, record->data() + 55, sizeof lastId);
    return lastId;
  }

  int16_t& substate() { return host.channel(kChannel).record.substate; }

  // Delivers the status events the module injected, one call each, as the
  // host would; returns how many 240s were delivered.
  int deliver(int limit = 1000) {
    int events = 0;
    while (nextInjected < host.injected.size() && events < limit) {
      auto [channel, status] = host.injected[nextInjected++];
      if (status != torvsh::kStatusStep) continue;
      host.serveChannel(channel);
      host.statusValue = status;
      torvsh::statusRoutine();
      ++events;
    }
    return events;
  }
  int logonAndDeliver() {
    EXPECT_EQ(torvsh::logonRoutine(), 1);
    return deliver();
  }

  // A cycle that sends the mailing after the seeded mark and then only reads
  // the next one before it is abandoned.
  void abandonAfterOneMail(int32_t seeded) {
    seedMark("ALICE", seeded);
    storeText(seeded, "already had it");
    storeText(seeded + 1, "new one");
    storeText(seeded + 2, "another");
    EXPECT_EQ(torvsh::logonRoutine(), 1);
    deliver(3);  // the next one scanned and sent, the one after scanned
    EXPECT_EQ(host.mails.size(), 1u);
  }

  std::vector<std::string> sentTopics() const {
    std::vector<std::string> topics;
    for (const auto& mail : host.mails) topics.emplace_back(mail.header.topic);
    return topics;
  }

  FakeHost host;
  torvstest::ScopedTestHost installed{host};
  size_t nextInjected = 0;
  size_t baselineBlocks = 0;
};

// Mailings 100..108: held, empty, not fitting (male only), then fitting
// ones with every combination of attachment file and receipt.
class MixedStoreTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    auto held = newMailing(100, "held text");
    held->active = 0;
    store(*held);
    storeText(101, "");
    auto menOnly = newMailing(102, "for men");
    menOnly->sex = 0;
    store(*menOnly);
    storeText(103, "plain");
    auto receipt = newMailing(104, "with receipt");
    receipt->returnReceipt = 1;
    store(*receipt);
    auto file = newMailing(105, "with file");
    std::snprintf(file->attachmentName, sizeof file->attachmentName,
                  "REPORT.ZIP");
    store(*file);
    host.writeFile("TORVSH\\DATA\\105.ATT", "zip bytes");
    auto both = newMailing(106, "file and receipt");
    std::snprintf(both->attachmentName, sizeof both->attachmentName, "A.TXT");
    both->returnReceipt = 1;
    store(*both);
    host.writeFile("TORVSH\\DATA\\106.ATT", "a");
    auto lost = newMailing(107, "file missing");
    std::snprintf(lost->attachmentName, sizeof lost->attachmentName, "B.TXT");
    store(*lost);
    auto late = newMailing(108, "held at the top");
    late->active = 0;
    store(*late);
  }
};

TEST_F(MixedStoreTest, SendsExactlyTheFittingMailingsInOrderWithTheirFlags) {
  logonAndDeliver();

  ASSERT_EQ(sentTopics(),
            (std::vector<std::string>{"Topic 103", "Topic 104", "Topic 105",
                                      "Topic 106", "Topic 107"}));
  struct Expected {
    uint32_t flags;
    std::string path;
    std::string name;
    std::string body;
  };
  const Expected expected[] = {
      {0, "", "", "\rplain"},
      {16, "", "", "\rwith receipt"},
      {224, "TORVSH\\DATA\\105.ATT", "REPORT.ZIP", "\rwith file"},
      {240, "TORVSH\\DATA\\106.ATT", "A.TXT", "\rfile and receipt"},
      {0, "", "", "\rfile missing"},
  };
  for (size_t i = 0; i < host.mails.size(); ++i) {
    SCOPED_TRACE(host.mails[i].header.topic);
    EXPECT_EQ(host.mails[i].header.flags, expected[i].flags);
    EXPECT_EQ(host.mails[i].attachmentPath, expected[i].path);
    EXPECT_FALSE(host.mails[i].attachmentPathNull);
    EXPECT_STREQ(host.mails[i].header.attachmentName, expected[i].name.c_str());
    EXPECT_EQ(host.mails[i].body, expected[i].body);
  }
}

TEST_F(MixedStoreTest, EndsWithTheMarkAtTheHighestIdStatusThreeAndNoBlocks) {
  EXPECT_EQ(torvsh::logonRoutine(), 1);
  EXPECT_EQ(substate(), torvsh::kStateScanning);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks + 2);
  // A user without a mark gets one at once, before any mailing is read.
  EXPECT_EQ(storedMark(), 1);

  // Scan 100..103, then the mail of 103 is waiting. Passing over 100 moved
  // the mark into a new block of identifiers, which stored it.
  deliver(4);
  EXPECT_EQ(host.mails.size(), 0u);
  EXPECT_EQ(substate(), torvsh::kStateSending);
  EXPECT_EQ(storedMark(), 100);
  // Taken: the mark moves past it in the same block, not stored yet.
  deliver(1);
  EXPECT_EQ(host.mails.size(), 1u);
  EXPECT_EQ(storedMark(), 100);

  deliver();
  EXPECT_EQ(storedMark(), 108);
  ASSERT_FALSE(host.injected.empty());
  EXPECT_EQ(host.injected.back(),
            std::make_pair(kChannel, torvsh::kStatusDone));
  EXPECT_EQ(std::count(host.injected.begin(), host.injected.end(),
                       std::make_pair(kChannel, torvsh::kStatusDone)),
            1);
  EXPECT_EQ(substate(), torvsh::kStateScanning);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks) << "cycle blocks not released";
  EXPECT_EQ(host.dataSelectionDepth(), 0u);
}

TEST_F(MixedStoreTest, AuditsEverySentMailOnceWithTheTopicInTwentyColumns) {
  logonAndDeliver();
  ASSERT_EQ(host.audit.size(), 5u);
  for (const auto& entry : host.audit) {
    EXPECT_EQ(entry.summary, "Pelmora Sent");
  }
  EXPECT_EQ(host.audit[0].detail,
            "User-ID: ALICE -> Topic 103" + std::string(11, ' '));
  EXPECT_EQ(host.audit[4].detail,
            "User-ID: ALICE -> Topic 107" + std::string(11, ' '));
}

TEST_F(MixedStoreTest, ASecondLogonSendsNothingEvenForMailingsMadeLiveSince) {
  logonAndDeliver();
  auto nowLive = newMailing(100, "held text");
  store(*nowLive);
  host.mails.clear();
  host.audit.clear();
  substate() = 0;

  int events = logonAndDeliver();
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(host.mails.empty());
  EXPECT_TRUE(host.audit.empty());
  EXPECT_EQ(storedMark(), 108);
  EXPECT_EQ(host.injected.back(),
            std::make_pair(kChannel, torvsh::kStatusDone));
}

TEST_F(DeliveryTest, WritesTheHeaderBytesAtTheirOffsetsAndNothingElse) {
  auto mailing = newMailing(100, "hello");
  std::snprintf(mailing->fromUser, sizeof mailing->fromUser, "BOSS");
  std::snprintf(mailing->topic, sizeof mailing->topic, "News");
  std::snprintf(mailing->distribution, sizeof mailing->distribution,
                "EVERYONE");
  std::snprintf(mailing->attachmentName, sizeof mailing->attachmentName,
                "NOTE.TXT");
  mailing->returnReceipt = 1;
  store(*mailing);
  host.writeFile("TORVSH\\DATA\\100.ATT", "x");

  logonAndDeliver();

  ASSERT_EQ(host.mails.size(), 1u);
  std::vector<uint8_t> expected(669, 0);
  auto put = [&](size_t offset, const std::string& text) {
    std::memcpy(expected.data() + offset, text.data(), text.size());
  };
  put(18, "BOSS");
  put(274, "ALICE");
  put(530, "News");
  put(581, "EVERYONE");
  put(638, "NOTE.TXT");
  std::memcpy(expected.data() + 651, &kCreated, 2);
  std::memcpy(expected.data() + 653, &kCreatedAt, 2);
  expected[665] = 240;
  EXPECT_EQ(host.mails[0].headerBytes, expected);
  EXPECT_EQ(host.mails[0].body, "\rhello");
  EXPECT_EQ(host.mails[0].attachmentPath, "TORVSH\\DATA\\100.ATT");
  EXPECT_EQ(host.mailPrepareCount, 1);
}

TEST_F(DeliveryTest, TopicsInTheAuditDetailArePaddedOrCutToTwenty) {
  auto longTopic = newMailing(100, "a");
  std::snprintf(longTopic->topic, sizeof longTopic->topic,
                "This topic is much longer than20");
  store(*longTopic);
  auto shortTopic = newMailing(101, "b");
  std::snprintf(shortTopic->topic, sizeof shortTopic->topic, "Shop");
  store(*shortTopic);
  host.setUser("A_RATHER_LONG_USER_ID_29CHARS", 30, 'F', "MEMBER");

  logonAndDeliver();

  ASSERT_EQ(host.audit.size(), 2u);
  EXPECT_EQ(host.audit[0].detail,
            "User-ID: A_RATHER_LONG_USER_ID_29CHARS -> This topic is much l");
  EXPECT_EQ(
      host.audit[1].detail,
      "User-ID: A_RATHER_LONG_USER_ID_29CHARS -> Shop" + std::string(16, ' '));
  EXPECT_STREQ(host.mails[0].header.recipient, "A_RATHER_LONG_USER_ID_29CHARS");
}

std::vector<std::string> only(const std::vector<std::string>& calls,
                              const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& call : calls) {
    if (std::find(names.begin(), names.end(), call) != names.end()) {
      kept.push_back(call);
    }
  }
  return kept;
}

TEST_F(DeliveryTest, TheMarkIsReadBeforeTheBlocksAndStoredBeforeStatusThree) {
  storeText(100, "one");
  const std::vector<std::string> watched = {
      "readByKey", "insertRecord", "updateRecord",   "allocBlock",
      "freeBlock", "injectStatus", "restoreDataFile"};
  host.clearCalls();
  EXPECT_EQ(torvsh::logonRoutine(), 1);
  EXPECT_EQ(
      only(host.callLog, watched),
      (std::vector<std::string>{"readByKey", "insertRecord", "restoreDataFile",
                                "allocBlock", "allocBlock", "injectStatus"}));

  deliver(2);
  host.clearCalls();
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(
      only(host.callLog, watched),
      (std::vector<std::string>{"readByKey", "freeBlock", "freeBlock",
                                "readByKey", "updateRecord", "restoreDataFile",
                                "injectStatus", "restoreDataFile"}));
  EXPECT_EQ(host.injected.back(),
            std::make_pair(kChannel, torvsh::kStatusDone));
}

TEST_F(DeliveryTest, ThreeMatchingMailingsTakeSevenEvents) {
  storeText(100, "one");
  storeText(101, "two");
  storeText(102, "three");
  EXPECT_EQ(logonAndDeliver(), 7);
  EXPECT_EQ(host.mails.size(), 3u);
  EXPECT_EQ(host.count("mailSend"), 3);
}

TEST_F(DeliveryTest, AMailTheEngineRefusesIsOfferedAgainAndAuditedOnce) {
  storeText(100, "persistent");
  host.mailRefusals = 2;

  EXPECT_EQ(torvsh::logonRoutine(), 1);
  deliver(2);  // scan, first attempt
  EXPECT_EQ(substate(), torvsh::kStateSending);
  deliver(1);  // second attempt
  EXPECT_EQ(substate(), torvsh::kStateSending);
  EXPECT_TRUE(host.audit.empty());
  deliver();

  EXPECT_EQ(host.mailSendAttempts, 3);
  ASSERT_EQ(host.mails.size(), 1u);
  EXPECT_EQ(host.mails[0].body, "\rpersistent");
  EXPECT_EQ(host.audit.size(), 1u);
  EXPECT_EQ(host.mailPrepareCount, 1);
  EXPECT_EQ(storedMark(), 100);
}

// An engine that keeps refusing a mail ends the cycle after five offers
// in a row: status 3 as at a normal end, the blocks released, the mark
// before the refused mailing (past the held one before it), and an audit
// entry that says why. The next logon offers the mailing again.
TEST_F(DeliveryTest, AMailTheEngineKeepsRefusingEndsTheCycleBeforeIt) {
  storeText(100, "delivered");
  auto held = newMailing(101, "held");
  held->active = 0;
  store(*held);
  storeText(102, "refused");
  storeText(103, "after it");

  EXPECT_EQ(torvsh::logonRoutine(), 1);
  deliver(2);  // 100 scanned and sent
  ASSERT_EQ(host.mails.size(), 1u);
  host.mailScript = std::string(100, 'r');
  EXPECT_EQ(deliver(), 2 + 5);  // 101 passed, 102 scanned, five offers

  EXPECT_EQ(host.mailSendAttempts, 1 + 5);
  EXPECT_EQ(sentTopics(), (std::vector<std::string>{"Topic 100"}));
  EXPECT_EQ(storedMark(), 101);
  EXPECT_EQ(host.injected.back(),
            std::make_pair(kChannel, torvsh::kStatusDone));
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
  ASSERT_EQ(host.audit.size(), 2u);
  EXPECT_EQ(host.audit[0].summary, "Pelmora Sent");
  EXPECT_EQ(host.audit[1].summary, "Pelmora Not Sent");
  EXPECT_EQ(host.audit[1].detail,
            "User-ID: ALICE -> Topic 102            refused by the mail "
            "engine 5 times; offered again in the next delivery");
  EXPECT_EQ(host.channel(kChannel).record.substate, torvsh::kStateScanning);

  host.mailScript.clear();
  substate() = 0;  // a new logon
  logonAndDeliver();
  EXPECT_EQ(sentTopics(),
            (std::vector<std::string>{"Topic 100", "Topic 102", "Topic 103"}));
  EXPECT_EQ(storedMark(), 103);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
}

// Only refusals in a row count, and an answer that changed the engine's
// context (a part of an attachment copied) is progress, not a refusal:
// however many such answers a mail takes, it is delivered once.
TEST_F(DeliveryTest, OnlyRefusalsInARowWithoutProgressEndTheCycle) {
  struct Case {
    const char* script;
    bool delivered;
  };
  const Case cases[] = {
      {"rrrr", true},           {"rrrrr", false},
      {"rrrrprrrrprrrr", true}, {"pppppppppppppppppppppppppppppp", true},
      {"pppprrrrr", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    host.mails.clear();
    host.audit.clear();
    host.mailSendAttempts = 0;
    seedMark("ALICE", 99);
    storeText(100, "one");
    substate() = 0;
    host.mailScript = c.script;

    logonAndDeliver();

    const int offers = static_cast<int>(std::strlen(c.script));
    EXPECT_EQ(host.mailSendAttempts, c.delivered ? offers + 1 : offers);
    EXPECT_EQ(host.mails.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(storedMark(), c.delivered ? 100 : 99);
    ASSERT_EQ(host.audit.size(), 1u);
    EXPECT_EQ(host.audit[0].summary,
              c.delivered ? "Pelmora Sent" : "Pelmora Not Sent");
    EXPECT_EQ(host.injected.back(),
              std::make_pair(kChannel, torvsh::kStatusDone));
    EXPECT_EQ(host.liveBlocks(), baselineBlocks);
  }
}

// Every mail names its mailing as its source before it is sent. A mail the
// host answers as already delivered (a mark left behind by a crash) gets
// no second audit entry, and the mark still moves past it.
TEST_F(DeliveryTest, AMailTheUserAlreadyHoldsIsPassedWithoutAnAuditEntry) {
  storeText(100, "had it");
  storeText(101, "new");
  torvstest::SentMail earlier{};
  std::snprintf(earlier.header.recipient, sizeof earlier.header.recipient,
                "ALICE");
  std::snprintf(earlier.header.topic, sizeof earlier.header.topic, "Earlier");
  earlier.sourceModule = "TORVSH";
  earlier.sourceId = 100;
  host.mails.push_back(earlier);

  logonAndDeliver();

  EXPECT_EQ(sentTopics(), (std::vector<std::string>{"Earlier", "Topic 101"}));
  EXPECT_EQ(host.mails[1].sourceModule, "TORVSH");
  EXPECT_EQ(host.mails[1].sourceId, 101);
  ASSERT_EQ(host.audit.size(), 1u);
  EXPECT_EQ(host.audit[0].detail, "User-ID: ALICE -> Topic 101           ");
  EXPECT_EQ(host.mailSendAttempts, 2);
  EXPECT_EQ(storedMark(), 101);
  std::vector<std::string> engineCalls;
  for (const std::string& call : host.callLog) {
    if (call.starts_with("mail")) engineCalls.push_back(call);
  }
  EXPECT_EQ(engineCalls, (std::vector<std::string>{"mailPrepare", "mailSource",
                                                   "mailSend", "mailPrepare",
                                                   "mailSource", "mailSend"}));
}

// An account under the counter's pseudo-user name (made before the name
// was reserved) gets no cycle: its mark would be the identifier counter.
TEST_F(DeliveryTest, TheCounterPseudoUserGetsNoCycle) {
  storeText(100, "one");
  seedMark("TORVISH_USER_NAME", 100);
  for (const char* id : {"TORVISH_USER_NAME", "torvish_user_name"}) {
    SCOPED_TRACE(id);
    host.setUser(id, 30, 'F', "MEMBER");
    EXPECT_EQ(torvsh::logonRoutine(), 0);
    EXPECT_TRUE(host.injected.empty());
    EXPECT_EQ(substate(), 0);
  }
  EXPECT_TRUE(host.mails.empty());
  EXPECT_EQ(storedMark("TORVISH_USER_NAME"), 100);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
}

TEST_F(DeliveryTest, AMailingStoredAboveTheMarkMidCycleArrivesInTheSameCycle) {
  storeText(100, "first");
  EXPECT_EQ(torvsh::logonRoutine(), 1);
  deliver(2);  // 100 scanned and sent
  storeText(105, "late arrival");
  deliver();

  EXPECT_EQ(sentTopics(), (std::vector<std::string>{"Topic 100", "Topic 105"}));
  EXPECT_EQ(storedMark(), 105);
}

// An abandoned cycle has stored its mark when a mail moved it into a new
// block of 64 identifiers, and never the mark of a mailing it had only read:
// within one block the stored mark stays where it was (the host refuses the
// repeats when the next cycle offers them again).
TEST_F(DeliveryTest, AnAbandonedCycleWithinOneBlockLeavesTheStoredMark) {
  abandonAfterOneMail(100);
  EXPECT_EQ(storedMark(), 100);
  EXPECT_EQ(host.users().updateCount, 0);
}

TEST_F(DeliveryTest, AnAbandonedCycleHasStoredTheMarkOfItsBlockCrossingMail) {
  abandonAfterOneMail(127);
  EXPECT_EQ(storedMark(), 128);
  EXPECT_EQ(host.users().updateCount, 1);
}

TEST_F(DeliveryTest, AMarkAtTheTopEndsAtTheFirstEventAndIsWrittenBack) {
  storeText(100, "old");
  storeText(101, "old too");
  seedMark("ALICE", 101);

  EXPECT_EQ(logonAndDeliver(), 1);
  EXPECT_TRUE(host.mails.empty());
  EXPECT_EQ(storedMark(), 101);
  EXPECT_EQ(host.injected.back(),
            std::make_pair(kChannel, torvsh::kStatusDone));
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
}

TEST_F(DeliveryTest, LogonStartsNothingOnAFlaggedOrBusyChannel) {
  struct Case {
    uint32_t flags;
    int16_t substate;
  };
  const Case cases[] = {{host::kFlagNoLogonWork, 0},
                        {host::kFlagNoLogonWork | 0x5u, 0},
                        {0, 7},
                        {0, torvsh::kStateScanning},
                        {host::kFlagNoLogonWork, 15}};
  storeText(100, "waiting");
  seedMark("ALICE", 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.substate);
    host.channel(kChannel).record.flags = c.flags;
    substate() = c.substate;
    host.clearCalls();

    EXPECT_EQ(torvsh::logonRoutine(), 0);
    EXPECT_EQ(substate(), c.substate);
    EXPECT_TRUE(host.injected.empty());
    EXPECT_EQ(host.count("allocBlock"), 0);
    EXPECT_EQ(host.count("readByKey"), 0);
    EXPECT_EQ(storedMark(), 42);
  }
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
}

TEST_F(DeliveryTest, OtherStatusesAndStray240sGoToTheHostsDefaultHandling) {
  struct Case {
    int16_t status;
    int16_t substate;
    bool messageFileSelected;
  };
  const Case cases[] = {{3, torvsh::kStateScanning, false},
                        {0, torvsh::kStateSending, false},
                        {5, 0, false},
                        {torvsh::kStatusStep, 0, true},
                        {torvsh::kStatusStep, 20, true},
                        {torvsh::kStatusStep, 203, true}};
  storeText(100, "never read");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << "/" << c.substate);
    substate() = c.substate;
    host.statusValue = c.status;
    host.clearCalls();

    torvsh::statusRoutine();

    EXPECT_EQ(host.count("defaultStatusHandler"), 1);
    EXPECT_EQ(host.count("selectMessageFile"), c.messageFileSelected ? 1 : 0);
    EXPECT_EQ(host.count("readByKey"), 0);
    EXPECT_EQ(host.count("mailSend"), 0);
    EXPECT_EQ(substate(), c.substate);
  }
  EXPECT_TRUE(host.injected.empty());
  EXPECT_EQ(host.currentMessageFile(), torvsh::state().messageFile);
}

TEST_F(DeliveryTest, A240AfterTheCycleEndedIsLeftToTheHost) {
  storeText(100, "one");
  logonAndDeliver();
  ASSERT_EQ(substate(), torvsh::kStateScanning);
  host.clearCalls();

  host.statusValue = torvsh::kStatusStep;
  torvsh::statusRoutine();

  EXPECT_EQ(host.count("defaultStatusHandler"), 1);
  EXPECT_EQ(host.count("readByKey"), 0);
  EXPECT_EQ(host.count("freeBlock"), 0);
  EXPECT_EQ(host.mails.size(), 1u);
}

TEST_F(DeliveryTest, CyclesOnTwoChannelsInterleaveWithTheirOwnMarks) {
  storeText(100, "for all");
  host.serveChannel(4);
  host.setUser("BOB", 40, 'M', "MEMBER");
  seedMark("BOB", 100);
  storeText(101, "second");

  host.serveChannel(kChannel);
  EXPECT_EQ(torvsh::logonRoutine(), 1);
  host.serveChannel(4);
  EXPECT_EQ(torvsh::logonRoutine(), 1);
  deliver();

  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& mail : host.mails) {
    sent.emplace_back(mail.header.recipient, mail.header.topic);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"ALICE", "Topic 100"},
                      {"BOB", "Topic 101"},
                      {"ALICE", "Topic 101"}}));
  EXPECT_EQ(storedMark("ALICE"), 101);
  EXPECT_EQ(storedMark("BOB"), 101);
  EXPECT_EQ(host.liveBlocks(), baselineBlocks);
}

TEST_F(DeliveryTest, BodiesAreTheTextBehindACarriageReturn) {
  storeText(100, "12345");
  storeText(101, std::string(torvsh::kMaxTextLength, 'x'));
  logonAndDeliver();

  ASSERT_EQ(host.mails.size(), 2u);
  EXPECT_EQ(host.mails[0].body, "\r12345");
  // Carriage return, text and NUL within the engine's 4000 bytes.
  EXPECT_EQ(host.mails[1].body, "\r" + std::string(3998, 'x'));
}

class LargeMailTextTest : public DeliveryTest {
 protected:
  void configure() override { host.maxMailTextValue = 20000; }
};

// Carriage return, text and NUL must also fit the 15001-byte text field.
TEST_F(LargeMailTextTest, AFullTextLosesOnlyItsLastCharacter) {
  storeText(100, std::string(torvsh::kMaxTextLength - 1, 'y'));
  storeText(101, std::string(torvsh::kMaxTextLength, 'z'));
  logonAndDeliver();

  ASSERT_EQ(host.mails.size(), 2u);
  EXPECT_EQ(host.mails[0].body,
            "\r" + std::string(torvsh::kMaxTextLength - 1, 'y'));
  EXPECT_EQ(host.mails[1].body,
            "\r" + std::string(torvsh::kMaxTextLength - 1, 'z'));
}

class TinyMailTextTest : public DeliveryTest {
 protected:
  void configure() override { host.maxMailTextValue = 8; }
};

TEST_F(TinyMailTextTest, TheBodyIsCutToTheEnginesLimit) {
  storeText(100, "abcdefghijkl");
  storeText(101, "abc");
  logonAndDeliver();

  ASSERT_EQ(host.mails.size(), 2u);
  EXPECT_EQ(host.mails[0].body, "\rabcdef");
  EXPECT_EQ(host.mails[1].body, "\rabc");
}

}  // namespace
