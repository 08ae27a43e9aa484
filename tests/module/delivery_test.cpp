// The logon delivery cycle driven by the real host's logon and status
// events: which mailings become mails, the bytes of each mail, the audit
// trail, the user's mark and the blocks of a cycle.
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

const uint16_t kCreated = bbs::packDate(2024, 3, 1);
const uint16_t kCreatedAt = bbs::packTime(9, 15, 20);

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

// A mail as the module handed it to the engine, once the engine took it.
struct HandedMail {
  std::vector<uint8_t> headerBytes;
  std::string body;
  std::string attachmentPath;  // empty when none was given
  bool attachmentPathNull = false;
};

// The mail engine as a test scripts it, on top of the real one: before it
// takes mails, 'r' answers 0 and leaves the engine buffer as it was; 'p'
// answers 0 and changes the buffer's last byte, as an engine does that
// copied a part of an attachment (the host's own context does not reach
// that byte). The maximum mail text may be made smaller than the host lets
// an operator configure.
class EngineScript : public torvstest::HostWrapper {
 public:
  explicit EngineScript(RecordingHost& recorder)
      : HostWrapper(static_cast<host::HostServices&>(recorder)) {}
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) override {
    ++attempts;
    if (!script.empty()) {
      const char next = script.front();
      script.erase(script.begin());
      if (next == 'p') ++static_cast<uint8_t*>(engineBuffer)[511];
      return 0;
    }
    const int result =
        HostWrapper::mailSend(engineBuffer, header, body, attachmentPath);
    if (result != 0) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
      handed.push_back({std::vector<uint8_t>(bytes, bytes + sizeof header),
                        body != nullptr ? body : "",
                        attachmentPath != nullptr ? attachmentPath : "",
                        attachmentPath == nullptr});
    }
    return result;
  }
  size_t maxMailText() override {
    const size_t configured = HostWrapper::maxMailText();
    return maxMailTextValue != 0 ? maxMailTextValue : configured;
  }
  std::string script;
  int attempts = 0;
  std::vector<HandedMail> handed;
  size_t maxMailTextValue = 0;  // 0: the host's own
};

// The module on the real host (max_mail_text 4000), ALICE (30, female,
// MEMBER) on a channel of her own; her logon starts the cycle, and the
// host delivers the status events the module injects.
class DeliveryTest : public ::testing::Test {
 protected:
  // maxMailText: the host's maximum mail text as the module is to see it.
  explicit DeliveryTest(size_t maxMailText = 4000)
      : maxMailText_(maxMailText) {}
  void SetUp() override {
    host.addUser(alice);
    channel = host.channel(alice);
    baselineBlocks = host.calls().liveBlocks();
  }
  void TearDown() override {
    EXPECT_TRUE(host.calls().misuse.empty()) << host.calls().misuse.front();
  }

  // Stores the mailing, replacing one stored under its identifier.
  void store(const MailingRecord& mailing) {
    host.erase(torvsh::state().dataFile, &mailing.mailingId);
    host.put(torvsh::state().dataFile, &mailing,
             static_cast<size_t>(torvsh::storedLength(mailing)));
  }
  void storeText(MailingId id, const std::string& text) {
    store(*newMailing(id, text));
  }
  void seedMark(const char* userId, int32_t lastId) {
    torvsh::UserMark mark{};
    std::snprintf(mark.userId, sizeof mark.userId, "%s", userId);
    std::snprintf(mark.moduleTag, sizeof mark.moduleTag, "TORVSH");
    mark.lastId = lastId;
    const host::DataFileHandle users = host.userDatabase();
    host.erase(users, &mark);
    host.put(users, &mark, sizeof mark);
  }
  std::optional<int32_t> storedMark(const char* userId = "ALICE") {
    torvsh::UserMark key{};
    std::snprintf(key.userId, sizeof key.userId, "%s", userId);
    std::snprintf(key.moduleTag, sizeof key.moduleTag, "TORVSH");
    const auto record = host.stored(bbs::kUserDatabaseName, &key);
    if (!record || record->size() < sizeof(torvsh::UserMark)) {
      return std::nullopt;
    }
    int32_t lastId;
    std::memcpy(&lastId, record->data() + 55, sizeof lastId);
    return lastId;
  }

  int16_t substate(bbs::ChannelId on) {
    return host.host().channelRecord(on).substate;
  }
  int16_t substate() { return substate(channel); }
  void setSubstate(bbs::ChannelId on, int16_t value) {
    host.onChannel(
        on, [&] { host.calls().target().channelUser().substate = value; },
        false);
  }
  void setSubstate(int16_t value) { setSubstate(channel, value); }

  // Lets the host deliver the status events 240 the module injected, at
  // most limit; returns how many were delivered.
  int deliver(int limit = -1) { return host.deliverStatus(limit); }
  // A status event for the channel, queued as the module's own injection
  // would be (the recorder does not see it) and delivered by the host.
  void status(bbs::ChannelId on, int16_t value) {
    host.onChannel(
        on,
        [&] {
          host.calls().target().injectStatus(static_cast<int16_t>(on), value);
        },
        false);
    const int before = host.calls().statusCalls;
    while (host.calls().statusCalls == before && host.host().runOne()) {
    }
    EXPECT_EQ(host.calls().statusCalls, before + 1);
  }
  int logon(bbs::ChannelId on) { return host.logon(on); }
  int logonAndDeliver() {
    EXPECT_EQ(logon(channel), 1);
    return deliver();
  }

  std::vector<bbs::StoredMail> mails(const std::string& userId = "ALICE") {
    return host.mails(userId);
  }
  // A cycle that sends the mailing after the seeded mark and then only reads
  // the next one before it is abandoned.
  void abandonAfterOneMail(int32_t seeded) {
    seedMark("ALICE", seeded);
    storeText(seeded, "already had it");
    storeText(seeded + 1, "new one");
    storeText(seeded + 2, "another");
    EXPECT_EQ(logon(channel), 1);
    deliver(3);  // the next one scanned and sent, the one after scanned
    EXPECT_EQ(mails().size(), 1u);
  }
  std::vector<std::string> sentTopics() {
    std::vector<std::string> topics;
    for (const auto& mail : mails()) topics.push_back(mail.topic);
    return topics;
  }
  // The module's audit entries, oldest first.
  std::vector<bbs::AuditRecord> audit() { return host.audit(); }
  const std::vector<std::pair<int16_t, int16_t>>& injected() {
    return host.calls().injected;
  }
  std::pair<int16_t, int16_t> done() const {
    return {static_cast<int16_t>(channel), torvsh::kStatusDone};
  }

  const size_t maxMailText_;
  const bbs::Account alice =
      bbs::testing::TestRoot::account("ALICE", 30, 'F', "MEMBER");
  EngineScript* engine = nullptr;  // set as host is built
  torvstest::ModuleHost host{
      [this](RecordingHost& recorder) {
        auto wrapper = std::make_unique<EngineScript>(recorder);
        engine = wrapper.get();
        if (maxMailText_ < 256) engine->maxMailTextValue = maxMailText_;
        return wrapper;
      },
      [this](bbs::testing::TestRoot& root) {
        const size_t configured = std::max<size_t>(maxMailText_, 256);
        torvstest::ModuleHost::configure(
            root, "max_mail_text = " + std::to_string(configured) + "\n");
      }};
  bbs::ChannelId channel = bbs::kNoChannel;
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
  const auto mails = this->mails();
  ASSERT_EQ(engine->handed.size(), mails.size());
  for (size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(mails[i].topic);
    EXPECT_EQ(mails[i].flags, expected[i].flags);
    EXPECT_EQ(engine->handed[i].attachmentPath, expected[i].path);
    EXPECT_FALSE(engine->handed[i].attachmentPathNull);
    EXPECT_EQ(mails[i].attachmentName, expected[i].name);
    EXPECT_EQ(mails[i].body, expected[i].body);
  }
}

TEST_F(MixedStoreTest, EndsWithTheMarkAtTheHighestIdStatusThreeAndNoBlocks) {
  EXPECT_EQ(logon(channel), 1);
  EXPECT_EQ(substate(), torvsh::kStateScanning);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks + 2);
  // A user without a mark gets one at once, before any mailing is read.
  EXPECT_EQ(storedMark(), 1);

  // Scan 100..103, then the mail of 103 is waiting. Passing over 100 moved
  // the mark into a new block of identifiers, which stored it.
  deliver(4);
  EXPECT_EQ(mails().size(), 0u);
  EXPECT_EQ(substate(), torvsh::kStateSending);
  EXPECT_EQ(storedMark(), 100);
  // Taken: the mark moves past it in the same block, not stored yet.
  deliver(1);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(storedMark(), 100);

  deliver();
  EXPECT_EQ(storedMark(), 108);
  ASSERT_FALSE(injected().empty());
  EXPECT_EQ(injected().back(), done());
  EXPECT_EQ(std::count(injected().begin(), injected().end(), done()), 1);
  EXPECT_EQ(substate(), torvsh::kStateScanning);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks)
      << "cycle blocks not released";
  EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
}

TEST_F(MixedStoreTest, AuditsEverySentMailOnceWithTheTopicInTwentyColumns) {
  logonAndDeliver();
  const auto audit = this->audit();
  ASSERT_EQ(audit.size(), 5u);
  for (const auto& entry : audit) {
    EXPECT_EQ(entry.summary, "Pelmora Sent");
  }
  EXPECT_EQ(audit[0].detail,
            "User-ID: ALICE -> Topic 103" + std::string(11, ' '));
  EXPECT_EQ(audit[4].detail,
            "User-ID: ALICE -> Topic 107" + std::string(11, ' '));
}

TEST_F(MixedStoreTest, ASecondLogonSendsNothingEvenForMailingsMadeLiveSince) {
  logonAndDeliver();
  auto nowLive = newMailing(100, "held text");
  store(*nowLive);
  const size_t mailsBefore = mails().size();
  const size_t auditBefore = audit().size();

  int events = logonAndDeliver();  // the host's logon sets the substate 0
  EXPECT_EQ(events, 1);
  EXPECT_EQ(mails().size(), mailsBefore) << "no new mail";
  EXPECT_EQ(audit().size(), auditBefore) << "no new audit entry";
  EXPECT_EQ(storedMark(), 108);
  EXPECT_EQ(injected().back(), done());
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

  ASSERT_EQ(engine->handed.size(), 1u);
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
  EXPECT_EQ(engine->handed[0].headerBytes, expected);
  EXPECT_EQ(engine->handed[0].body, "\rhello");
  EXPECT_EQ(engine->handed[0].attachmentPath, "TORVSH\\DATA\\100.ATT");
  EXPECT_EQ(host.calls().count("mailPrepare"), 1);
  // What the user holds.
  const auto mails = this->mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].sender, "BOSS");
  EXPECT_EQ(mails[0].topic, "News");
  EXPECT_EQ(mails[0].body, "\rhello");
  EXPECT_EQ(mails[0].attachmentName, "NOTE.TXT");
  EXPECT_EQ(mails[0].flags, 240u);
}

TEST_F(DeliveryTest, TopicsInTheAuditDetailArePaddedOrCutToTwenty) {
  auto longTopic = newMailing(100, "a");
  std::snprintf(longTopic->topic, sizeof longTopic->topic,
                "This topic is much longer than20");
  store(*longTopic);
  auto shortTopic = newMailing(101, "b");
  std::snprintf(shortTopic->topic, sizeof shortTopic->topic, "Shop");
  store(*shortTopic);
  const bbs::Account user = bbs::testing::TestRoot::account(
      "A_RATHER_LONG_USER_ID_29CHARS", 30, 'F', "MEMBER");
  host.addUser(user);
  host.setUser(channel, user);

  logonAndDeliver();

  const auto audit = this->audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].detail,
            "User-ID: A_RATHER_LONG_USER_ID_29CHARS -> This topic is much l");
  EXPECT_EQ(audit[1].detail, "User-ID: A_RATHER_LONG_USER_ID_29CHARS -> Shop" +
                                 std::string(16, ' '));
  const auto mails = this->mails("A_RATHER_LONG_USER_ID_29CHARS");
  ASSERT_FALSE(mails.empty());
  EXPECT_EQ(mails[0].recipient, "A_RATHER_LONG_USER_ID_29CHARS");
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
  host.calls().clearCalls();
  EXPECT_EQ(logon(channel), 1);
  EXPECT_EQ(
      only(host.calls().callLog, watched),
      (std::vector<std::string>{"readByKey", "insertRecord", "restoreDataFile",
                                "allocBlock", "allocBlock", "injectStatus"}));

  deliver(2);
  host.calls().clearCalls();
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(
      only(host.calls().callLog, watched),
      (std::vector<std::string>{"readByKey", "freeBlock", "freeBlock",
                                "readByKey", "updateRecord", "restoreDataFile",
                                "injectStatus", "restoreDataFile"}));
  EXPECT_EQ(injected().back(), done());
}

TEST_F(DeliveryTest, ThreeMatchingMailingsTakeSevenEvents) {
  storeText(100, "one");
  storeText(101, "two");
  storeText(102, "three");
  EXPECT_EQ(logonAndDeliver(), 7);
  EXPECT_EQ(mails().size(), 3u);
  EXPECT_EQ(host.calls().count("mailSend"), 3);
}

TEST_F(DeliveryTest, AMailTheEngineRefusesIsOfferedAgainAndAuditedOnce) {
  storeText(100, "persistent");
  engine->script = "rr";

  EXPECT_EQ(logon(channel), 1);
  deliver(2);  // scan, first attempt
  EXPECT_EQ(substate(), torvsh::kStateSending);
  deliver(1);  // second attempt
  EXPECT_EQ(substate(), torvsh::kStateSending);
  EXPECT_TRUE(audit().empty());
  deliver();

  EXPECT_EQ(engine->attempts, 3);
  const auto mails = this->mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].body, "\rpersistent");
  EXPECT_EQ(audit().size(), 1u);
  EXPECT_EQ(host.calls().count("mailPrepare"), 1);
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

  EXPECT_EQ(logon(channel), 1);
  deliver(2);  // 100 scanned and sent
  ASSERT_EQ(mails().size(), 1u);
  engine->script = std::string(100, 'r');
  EXPECT_EQ(deliver(), 2 + 5);  // 101 passed, 102 scanned, five offers

  EXPECT_EQ(engine->attempts, 1 + 5);
  EXPECT_EQ(sentTopics(), (std::vector<std::string>{"Topic 100"}));
  EXPECT_EQ(storedMark(), 101);
  EXPECT_EQ(injected().back(), done());
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
  const auto audit = this->audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].summary, "Pelmora Sent");
  EXPECT_EQ(audit[1].summary, "Pelmora Not Sent");
  EXPECT_EQ(audit[1].detail,
            "User-ID: ALICE -> Topic 102            refused by the mail "
            "engine 5 times; offered again in the next delivery");
  EXPECT_EQ(substate(), torvsh::kStateScanning);

  engine->script.clear();
  logonAndDeliver();  // a new logon
  EXPECT_EQ(sentTopics(),
            (std::vector<std::string>{"Topic 100", "Topic 102", "Topic 103"}));
  EXPECT_EQ(storedMark(), 103);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
}

// Only refusals in a row count, and an answer that changed the engine's
// context (a part of an attachment copied) is progress, not a refusal:
// however many such answers a mail takes, it is delivered once. Each case
// on a fresh root: a mail once delivered stays in the user's box.
struct RefusalCase {
  const char* script;
  bool delivered;
};

class RefusalRunTest : public DeliveryTest,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalRunTest, OnlyRefusalsInARowWithoutProgressEndTheCycle) {
  const RefusalCase& c = GetParam();
  seedMark("ALICE", 99);
  storeText(100, "one");
  engine->script = c.script;

  logonAndDeliver();

  const int offers = static_cast<int>(std::strlen(c.script));
  EXPECT_EQ(engine->attempts, c.delivered ? offers + 1 : offers);
  EXPECT_EQ(mails().size(), c.delivered ? 1u : 0u);
  EXPECT_EQ(storedMark(), c.delivered ? 100 : 99);
  const auto audit = this->audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].summary,
            c.delivered ? "Pelmora Sent" : "Pelmora Not Sent");
  EXPECT_EQ(injected().back(), done());
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RefusalRunTest,
    ::testing::Values(RefusalCase{"rrrr", true}, RefusalCase{"rrrrr", false},
                      RefusalCase{"rrrrprrrrprrrr", true},
                      RefusalCase{"pppppppppppppppppppppppppppppp", true},
                      RefusalCase{"pppprrrrr", false}));

// Every mail names its mailing as its source before it is sent. A mail the
// host answers as already delivered (a mark left behind by a crash) gets
// no second audit entry, and the mark still moves past it.
TEST_F(DeliveryTest, AMailTheUserAlreadyHoldsIsPassedWithoutAnAuditEntry) {
  storeText(100, "had it");
  storeText(101, "new");
  // An earlier delivery of mailing 100, whose mark was lost.
  host.run(
      [&] {
        host::HostServices& h = host.calls().target();
        void* engineBuffer = h.allocBlock(512, "earlier delivery");
        h.mailPrepare(engineBuffer);
        EXPECT_EQ(h.mailSource(engineBuffer, "TORVSH", 100), 1);
        host::MailHeader header{};
        std::snprintf(header.sender, sizeof header.sender, "SYSOP");
        std::snprintf(header.recipient, sizeof header.recipient, "ALICE");
        std::snprintf(header.topic, sizeof header.topic, "Earlier");
        EXPECT_NE(h.mailSend(engineBuffer, header, "\rhad it", nullptr), 0);
        h.freeBlock(engineBuffer);
      },
      false);
  ASSERT_EQ(mails().size(), 1u);
  host.calls().clearCalls();

  logonAndDeliver();

  EXPECT_EQ(sentTopics(), (std::vector<std::string>{"Earlier", "Topic 101"}));
  const auto mails = this->mails();
  EXPECT_EQ(mails[1].sourceModule, "TORVSH");
  EXPECT_EQ(mails[1].sourceId, 101);
  const auto audit = this->audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].detail, "User-ID: ALICE -> Topic 101           ");
  EXPECT_EQ(engine->attempts, 2);
  EXPECT_EQ(storedMark(), 101);
  std::vector<std::string> engineCalls;
  for (const std::string& call : host.calls().callLog) {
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
    host.setUser(channel,
                 bbs::testing::TestRoot::account(id, 30, 'F', "MEMBER"));
    EXPECT_EQ(logon(channel), 0);
    EXPECT_TRUE(injected().empty());
    EXPECT_EQ(substate(), 0);
  }
  EXPECT_TRUE(mails("TORVISH_USER_NAME").empty());
  EXPECT_EQ(storedMark("TORVISH_USER_NAME"), 100);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
}

TEST_F(DeliveryTest, AMailingStoredAboveTheMarkMidCycleArrivesInTheSameCycle) {
  storeText(100, "first");
  EXPECT_EQ(logon(channel), 1);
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
  EXPECT_EQ(host.calls().count("updateRecord"), 0);
}

TEST_F(DeliveryTest, AnAbandonedCycleHasStoredTheMarkOfItsBlockCrossingMail) {
  abandonAfterOneMail(127);
  EXPECT_EQ(storedMark(), 128);
  EXPECT_EQ(host.calls().count("updateRecord"), 1);
}

TEST_F(DeliveryTest, AMarkAtTheTopEndsAtTheFirstEventAndIsWrittenBack) {
  storeText(100, "old");
  storeText(101, "old too");
  seedMark("ALICE", 101);

  EXPECT_EQ(logonAndDeliver(), 1);
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(storedMark(), 101);
  EXPECT_EQ(injected().back(), done());
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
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
  // The host's logon sets the substates 0 before it calls the routine; the
  // routine is called here as a routine of the channel, with the channel's
  // flags and substate as a case sets them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.substate);
    host.host().setChannelFlags(channel, c.flags);
    setSubstate(c.substate);
    host.calls().clearCalls();

    EXPECT_EQ(host.call([] { return torvsh::logonRoutine(); }, channel), 0);
    EXPECT_EQ(substate(), c.substate);
    EXPECT_TRUE(injected().empty());
    EXPECT_EQ(host.calls().count("allocBlock"), 0);
    EXPECT_EQ(host.calls().count("readByKey"), 0);
    EXPECT_EQ(storedMark(), 42);
  }
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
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
    // A channel of its own each: after a 3 the host drops further 240s.
    const bbs::ChannelId on = host.channel(alice);
    setSubstate(on, c.substate);
    host.calls().clearCalls();

    status(on, c.status);

    EXPECT_EQ(host.calls().count("defaultStatusHandler"), 1);
    EXPECT_EQ(host.calls().count("selectMessageFile"),
              c.messageFileSelected ? 1 : 0);
    EXPECT_EQ(host.calls().count("readByKey"), 0);
    EXPECT_EQ(host.calls().count("mailSend"), 0);
    EXPECT_EQ(substate(on), c.substate);
    for (host::MessageFileHandle selected : host.calls().messageSelections) {
      EXPECT_EQ(selected, torvsh::state().messageFile);
    }
  }
  EXPECT_TRUE(injected().empty());
}

TEST_F(DeliveryTest, A240AfterTheCycleEndedIsLeftToTheHost) {
  storeText(100, "one");
  logonAndDeliver();
  ASSERT_EQ(substate(), torvsh::kStateScanning);
  // The host drops the module's 240s on this channel until the next logon;
  // a channel in the state the cycle left stands for a stray one.
  const bbs::ChannelId on = host.channel(alice);
  setSubstate(on, substate());
  host.calls().clearCalls();

  status(on, torvsh::kStatusStep);

  EXPECT_EQ(host.calls().count("defaultStatusHandler"), 1);
  EXPECT_EQ(host.calls().count("readByKey"), 0);
  EXPECT_EQ(host.calls().count("freeBlock"), 0);
  EXPECT_EQ(mails().size(), 1u);
}

TEST_F(DeliveryTest, CyclesOnTwoChannelsInterleaveWithTheirOwnMarks) {
  storeText(100, "for all");
  const bbs::Account bob =
      bbs::testing::TestRoot::account("BOB", 40, 'M', "MEMBER");
  host.addUser(bob);
  const bbs::ChannelId bobs = host.channel(bob);
  seedMark("BOB", 100);
  storeText(101, "second");

  EXPECT_EQ(logon(channel), 1);
  EXPECT_EQ(logon(bobs), 1);
  deliver();

  std::vector<bbs::StoredMail> all = mails("ALICE");
  for (const auto& mail : mails("BOB")) all.push_back(mail);
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& mail : all) sent.emplace_back(mail.recipient, mail.topic);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"ALICE", "Topic 100"},
                      {"BOB", "Topic 101"},
                      {"ALICE", "Topic 101"}}));
  EXPECT_EQ(storedMark("ALICE"), 101);
  EXPECT_EQ(storedMark("BOB"), 101);
  EXPECT_EQ(host.calls().liveBlocks(), baselineBlocks);
}

TEST_F(DeliveryTest, BodiesAreTheTextBehindACarriageReturn) {
  storeText(100, "12345");
  storeText(101, std::string(torvsh::kMaxTextLength, 'x'));
  logonAndDeliver();

  const auto mails = this->mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].body, "\r12345");
  // Carriage return, text and NUL within the engine's 4000 bytes.
  EXPECT_EQ(mails[1].body, "\r" + std::string(3998, 'x'));
}

class LargeMailTextTest : public DeliveryTest {
 protected:
  LargeMailTextTest() : DeliveryTest(20000) {}
};

// Carriage return, text and NUL must also fit the 15001-byte text field.
TEST_F(LargeMailTextTest, AFullTextLosesOnlyItsLastCharacter) {
  storeText(100, std::string(torvsh::kMaxTextLength - 1, 'y'));
  storeText(101, std::string(torvsh::kMaxTextLength, 'z'));
  logonAndDeliver();

  const auto mails = this->mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].body, "\r" + std::string(torvsh::kMaxTextLength - 1, 'y'));
  EXPECT_EQ(mails[1].body, "\r" + std::string(torvsh::kMaxTextLength - 1, 'z'));
}

// 8 is below what the host lets an operator configure: the engine script
// answers it in the host's place.
class TinyMailTextTest : public DeliveryTest {
 protected:
  TinyMailTextTest() : DeliveryTest(8) {}
};

TEST_F(TinyMailTextTest, TheBodyIsCutToTheEnginesLimit) {
  storeText(100, "abcdefghijkl");
  storeText(101, "abc");
  logonAndDeliver();

  const auto mails = this->mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].body, "\rabcdef");
  EXPECT_EQ(mails[1].body, "\rabc");
}

}  // namespace
