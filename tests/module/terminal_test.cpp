// The header form, the text editor hand-over and the attachment upload of
// the terminal menu on a FakeHost, which keeps the routines the module hands
// to its form engine, editor and upload service so that a test can answer
// for them: the answers the form opens with, the checks' verdicts and
// refusal texts, the stored mailing bytes, the prompts the channel gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "support/fake_host.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

using ::testing::ElementsAre;
using torvsh::MailingId;
using torvsh::MailingRecord;
using torvstest::FakeHost;

constexpr const char* kAgeRefusal =
    "The minum age must not be large then the maximum age!";
constexpr const char* kReceiptRefusal =
    "The message must be from you to receive a return receipt!";
constexpr const char* kTemplate =
    "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 AGE2 DAYS "
    "FROM RECEIPT DIST DONE(ALT=SAVE ALT=QUIT MULTICHOICE)";
const uint16_t kCreated = FakeHost::packDate(2024, 3, 1);

// The answers of a form the engine would hand back, field by field.
std::map<int16_t, std::string> answers(const std::vector<std::string>& fields) {
  std::map<int16_t, std::string> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    out[static_cast<int16_t>(i)] = fields[i];
  }
  return out;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.messages.set(7, "FEMALE");
    host.messages.set(5, "GOLD");
    torvsh::moduleStartup();
    moduleBlocks = host.liveBlocks();
    host.serveChannel(3);
    host.setUser("Sysop", 40, 'M', "STAFF");
    host.channelUser().moduleNumber = host.moduleNumberValue;
    host.channelUser().substate = 0;
    type("");
  }
  void TearDown() override {
    EXPECT_TRUE(host.misuse.empty()) << host.misuse.front();
    EXPECT_EQ(host.dataSelectionDepth(), 0u);
  }

  // One input line; what it sent to the channel.
  std::string type(const std::string& line) {
    host.setInput(line);
    const size_t before = channel().sent.size();
    EXPECT_EQ(torvsh::inputRoutine(), 1) << line;
    return channel().sent.substr(before);
  }
  torvstest::FakeChannel& channel() { return host.channel(3); }
  int16_t substate() { return host.channelUser().substate; }
  size_t buffersHeld() const { return host.liveBlocks() - moduleBlocks; }
  torvsh::ChannelWork& work() {
    return *static_cast<torvsh::ChannelWork*>(host.channelArea());
  }

  void store(MailingId id, int16_t sex = 0, int32_t days = 0) {
    MailingRecord mailing{};
    mailing.active = 1;
    mailing.mailingId = id;
    mailing.createdDate = kCreated;
    std::strcpy(mailing.fromUser, "SYSOP");
    std::strcpy(mailing.topic, "Old topic");
    std::strcpy(mailing.distribution, "Everyone");
    std::strcpy(mailing.userClass, "SILVER");
    std::strcpy(mailing.userKey, "KEY1");
    mailing.minAge = 21;
    mailing.maxAge = 60;
    mailing.sex = sex;
    mailing.returnReceipt = 1;
    mailing.daysActive = days;
    std::strcpy(mailing.text, "Old text");
    host.mailings().put(&mailing, torvsh::storedLength(mailing));
  }
  std::unique_ptr<MailingRecord> stored(MailingId id) {
    const auto* bytes = host.mailings().findInt32(id);
    if (bytes == nullptr) return nullptr;
    auto mailing = std::make_unique<MailingRecord>();
    std::memset(mailing.get(), 0, sizeof(MailingRecord));
    std::memcpy(mailing.get(), bytes->data(),
                std::min(bytes->size(), sizeof(MailingRecord)));
    return mailing;
  }
  void setCounter(int32_t lastId) {
    torvsh::UserMark counter{};
    std::strcpy(counter.userId, torvsh::kCounterUser);
    std::strcpy(counter.moduleTag, torvsh::kModuleTag);
    counter.lastId = lastId;
    host.users().put(&counter, sizeof counter);
  }

  // Opens the form of a new mailing (S) or of a stored one (pick, H).
  void openNewForm() {
    ASSERT_EQ(type("S"), "");
    ASSERT_EQ(host.startFormCount, 1);
  }
  void openStoredForm(MailingId id) {
    type("R");
    type(std::to_string(id));
    ASSERT_EQ(substate(), 22);
    ASSERT_EQ(type("H"), "");
    ASSERT_EQ(host.startFormCount, 1);
  }
  // The form engine ends the form.
  std::string finishForm(bool saved) {
    const size_t before = channel().sent.size();
    host.formDone(saved ? 1 : 0);
    EXPECT_EQ(channel().pending, "") << "left behind after the form";
    return channel().sent.substr(before);
  }

  FakeHost host;
  torvstest::ScopedTestHost installed{host};
  size_t moduleBlocks = 0;
};

TEST_F(TerminalTest, NewMailingFormOpensWithTheConfiguredDefaults) {
  channel().record.flags = 0;
  openNewForm();
  ASSERT_EQ(host.preparedForms.size(), 2u);
  EXPECT_EQ(host.preparedForms[1].screenMessage, 16);
  EXPECT_EQ(host.preparedForms[1].fieldTemplate, kTemplate);
  EXPECT_EQ(host.preparedForms[1].mode, 1);
  ASSERT_EQ(host.formAnswerCalls.size(), 1u);
  const torvstest::FormAnswersCall& call = host.formAnswerCalls[0];
  EXPECT_EQ(call.area, work().formArea);
  EXPECT_EQ(call.areaSize, host.formAreaSizeValue);
  EXPECT_EQ(work().formArea[0], '\0');
  EXPECT_THAT(
      call.entries,
      ElementsAre("CLASS=GOLD", "KEY=", "SEX=FEMALE", "AGE1=0", "AGE2=0",
                  "DAYS=30", "FROM=SYSOP", "RECEIPT=NO", "DIST=ALL"));
  // The entries end in two NUL bytes.
  std::string all;
  for (const std::string& entry : call.entries) all += entry + '\0';
  EXPECT_EQ(std::memcmp(host.work, all.data(), all.size()), 0);
  EXPECT_EQ(host.work[all.size()], '\0');
  EXPECT_THAT(host.formTitles, ElementsAre("Send / Edit a Message Header"));
  EXPECT_THAT(host.formScreens, ElementsAre(host.messages.entries[16]));
  EXPECT_EQ(work().mailingBuffer->mailingId, -1);
  EXPECT_EQ(substate(), 15) << "the menu stays where S left it";
  EXPECT_EQ(buffersHeld(), 1u);
}

TEST_F(TerminalTest, StoredMailingFormOpensWithItsValues) {
  // Sex 7 (only a client can store it) opens with the configured default.
  for (const auto& [sex, shown] : std::vector<std::pair<int16_t, std::string>>{
           {0, "SEX=MALE"}, {2, "SEX=N/A"}, {7, "SEX=FEMALE"}}) {
    SCOPED_TRACE(sex);
    host.formAnswerCalls.clear();
    host.startFormCount = 0;
    store(100, sex);
    openStoredForm(100);
    ASSERT_EQ(host.formAnswerCalls.size(), 1u);
    EXPECT_THAT(
        host.formAnswerCalls[0].entries,
        ElementsAre("CLASS=SILVER", "KEY=KEY1", shown, "AGE1=21", "AGE2=60",
                    "DAYS=0", "FROM=SYSOP", "RECEIPT=YES", "DIST=Everyone"));
    finishForm(false);
    type("X");
  }
  EXPECT_EQ(buffersHeld(), 0u);
}

struct CheckCase {
  const char* name;
  int16_t field;
  const char* answer;
  std::map<int16_t, std::string> others;  // current answers of other fields
  const char* refusal;                    // null: the engine's own verdict
};

const CheckCase kChecks[] = {
    {"age1_below_age2", 3, "18", {{4, "65"}}, nullptr},
    {"age1_above_age2", 3, "65", {{4, "18"}}, kAgeRefusal},
    {"age2_below_age1", 4, "18", {{3, "65"}}, kAgeRefusal},
    {"age2_above_age1", 4, "65", {{3, "18"}}, nullptr},
    {"ages_equal_from_age1", 3, "40", {{4, "40"}}, nullptr},
    {"ages_equal_from_age2", 4, "40", {{3, "40"}}, nullptr},
    {"age2_zero_is_a_bound", 3, "30", {{4, "0"}}, kAgeRefusal},
    {"age1_70000_reads_4464", 3, "70000", {{4, "4464"}}, nullptr},
    {"age1_70000_above_4463", 3, "70000", {{4, "4463"}}, kAgeRefusal},
    {"age2_70000_reads_4464", 4, "70000", {{3, "4465"}}, kAgeRefusal},
    {"age1_not_a_number", 3, "old", {{4, "5"}}, nullptr},
    {"receipt_from_self", 7, "YES", {{6, "sysop"}}, nullptr},
    {"receipt_from_other", 7, "YES", {{6, "BOB"}}, kReceiptRefusal},
    {"receipt_lower_case_from_other", 7, "yes", {{6, "BOB"}}, kReceiptRefusal},
    {"receipt_no_from_other", 7, "NO", {{6, "BOB"}}, nullptr},
    {"from_not_checked", 6, "BOB", {{7, "YES"}}, nullptr},
};

class HeaderChecks : public TerminalTest,
                     public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HeaderChecks, RefuseOrPassToTheEngine) {
  const CheckCase& c = GetParam();
  openNewForm();
  host.formAnswers = c.others;
  host.defaultFieldVerdict = 7;
  std::strcpy(host.formError, "untouched");
  host.setCurrentMessageFile(0);
  const int16_t verdict = host.formCheck(c.field, c.answer);
  if (c.refusal != nullptr) {
    EXPECT_EQ(verdict, -3);
    EXPECT_STREQ(host.formError, c.refusal);
    EXPECT_TRUE(host.defaultFieldChecks.empty());
  } else {
    EXPECT_EQ(verdict, 7) << "the engine's own verdict";
    EXPECT_STREQ(host.formError, "untouched");
    ASSERT_EQ(host.defaultFieldChecks.size(), 1u);
    EXPECT_EQ(host.defaultFieldChecks[0].first, c.field);
    EXPECT_EQ(host.defaultFieldChecks[0].second, c.answer);
    EXPECT_EQ(host.currentMessageFile(), 0) << "the engine's file is back";
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, HeaderChecks, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TerminalTest, SavedNewHeaderIsStoredHeldAndTheEditorOpens) {
  setCounter(104);
  openNewForm();
  const std::string from40(40, 'F');
  host.formAnswers =
      answers({"PLATINUM-MEMBERS-ONLY", "KEY2", "MALE", "70000", "200", "40000",
               from40, "YES", "Members of the club"});
  EXPECT_EQ(finishForm(true), "");
  auto mailing = stored(105);
  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(host.mailings().size(), 1u);
  EXPECT_EQ(mailing->active, 0);
  EXPECT_STREQ(mailing->userClass, "PLATINUM-MEMBER");
  EXPECT_STREQ(mailing->userKey, "KEY2");
  EXPECT_EQ(mailing->sex, 0);
  EXPECT_EQ(mailing->minAge, 4464);
  EXPECT_EQ(mailing->maxAge, 200);
  EXPECT_EQ(mailing->daysActive, -25536);
  EXPECT_EQ(std::string(mailing->fromUser), from40.substr(0, 29));
  EXPECT_EQ(mailing->returnReceipt, 1);
  EXPECT_STREQ(mailing->distribution, "Members of the club");
  EXPECT_STREQ(mailing->text, "");
  EXPECT_EQ(mailing->createdDate, host.todayValue);
  EXPECT_EQ(host.channelUser().moduleNumber, host.moduleNumberValue);
  // The editor works in the channel's buffer, with the fixed limits.
  ASSERT_EQ(host.editorCalls.size(), 1u);
  const torvstest::EditorCall& editor = host.editorCalls[0];
  EXPECT_EQ(editor.maxText, 15000u);
  EXPECT_EQ(editor.maxTopic, 51u);
  EXPECT_EQ(editor.text, work().mailingBuffer->text);
  EXPECT_EQ(editor.topic, work().mailingBuffer->topic);
  EXPECT_EQ(editor.mode, 12);
  EXPECT_EQ(buffersHeld(), 1u);
}

TEST_F(TerminalTest, QuitOnNewHeaderStoresNothing) {
  openNewForm();
  host.formAnswers = answers({"GOLD", "", "MALE", "1", "2", "3", "SYSOP"});
  host.channelUser().moduleNumber = 99;  // the engine had the channel
  EXPECT_EQ(finishForm(false), "<14><15>");
  EXPECT_EQ(host.mailings().size(), 0u);
  EXPECT_TRUE(host.editorCalls.empty());
  EXPECT_EQ(host.channelUser().moduleNumber, host.moduleNumberValue);
  EXPECT_EQ(substate(), 15);
  EXPECT_EQ(buffersHeld(), 0u);
}

TEST_F(TerminalTest, StoredHeaderSavesSilentlyOrQuitsUnchanged) {
  store(100, 1, 0);
  const auto before = host.mailings().all();
  openStoredForm(100);
  host.formAnswers =
      answers({"BRONZE", "K9", "N/A", "5", "50", "0", "BOB", "NO", "Some"});
  EXPECT_EQ(finishForm(false),
            "<22:YES|03/01/24|NEVER|SYSOP|SILVER|Old topic|KEY1>");
  EXPECT_EQ(host.mailings().all(), before);

  host.startFormCount = 0;
  ASSERT_EQ(type("H"), "");
  // A SEX answer that is no choice leaves the stored one.
  host.formAnswers =
      answers({"BRONZE", "K9", "ANY", "5", "50", "7", "BOB", "NO", "Some"});
  EXPECT_EQ(finishForm(true),
            "<22:YES|03/01/24|03/08/24|BOB|BRONZE|Old topic|K9>");
  auto mailing = stored(100);
  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(mailing->sex, 1);
  EXPECT_EQ(mailing->daysActive, 7);
  EXPECT_EQ(mailing->returnReceipt, 0);
  EXPECT_STREQ(mailing->text, "Old text");
  EXPECT_EQ(mailing->createdDate, kCreated);
  EXPECT_EQ(substate(), 22);
  EXPECT_EQ(buffersHeld(), 1u);
  EXPECT_TRUE(host.editorCalls.empty());
}

TEST_F(TerminalTest, StoredSexSevenIsSavedAsTheDefaultChoice) {
  store(100, 7);
  openStoredForm(100);
  // The engine hands back the answer it opened with.
  host.formAnswers = answers({"SILVER", "KEY1", "FEMALE", "21", "60", "0",
                              "SYSOP", "YES", "Everyone"});
  finishForm(true);
  EXPECT_EQ(stored(100)->sex, 1);
}

// --- The editor and the attachment ---

class TextEntryTest : public TerminalTest {
 protected:
  // A new mailing whose header was saved; the editor has the channel.
  void newMailingInEditor() {
    setCounter(104);
    openNewForm();
    host.formAnswers =
        answers({"", "", "N/A", "0", "0", "30", "SYSOP", "NO", "ALL"});
    finishForm(true);
    ASSERT_EQ(host.editorCalls.size(), 1u);
    std::strcpy(host.editorCalls[0].topic, "New topic");
    std::strcpy(host.editorCalls[0].text, "New text\r");
  }
  std::string finishEditor(int16_t code) {
    const size_t before = channel().sent.size();
    host.channelUser().moduleNumber = 99;  // the editor had the channel
    EXPECT_EQ(host.editorCalls.back().done(code), 1);
    EXPECT_EQ(host.channelUser().moduleNumber, host.moduleNumberValue);
    return channel().sent.substr(before);
  }
  std::string uploadEvent(int16_t code, int16_t result) {
    const size_t before = channel().sent.size();
    EXPECT_EQ(host.uploadCalls.back().event(code), result) << code;
    return channel().sent.substr(before);
  }
};

TEST_F(TextEntryTest, AcceptedNewTextAsksForAnAttachment) {
  newMailingInEditor();
  EXPECT_EQ(finishEditor(0), "<24>");
  EXPECT_EQ(substate(), 24);
  EXPECT_STREQ(stored(105)->text, "") << "the text waits for the answer";
  EXPECT_EQ(buffersHeld(), 1u);
}

TEST_F(TextEntryTest, AbandonedNewTextLeavesTheHeldHeader) {
  newMailingInEditor();
  // The sysop is told the number it was left under.
  EXPECT_EQ(finishEditor(1), "<33:105><14><15>");
  auto mailing = stored(105);
  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(mailing->active, 0);
  EXPECT_STREQ(mailing->topic, "");
  EXPECT_EQ(buffersHeld(), 0u);
}

TEST_F(TextEntryTest, AnyAnswerButYActivatesAndStores) {
  for (const char* answer : {"N", "YES", "", "no"}) {
    SCOPED_TRACE(answer);
    host.editorCalls.clear();
    host.startFormCount = 0;
    host.mailings().records.clear();
    newMailingInEditor();
    finishEditor(0);
    EXPECT_EQ(type(answer), "<25><14><15>");
    auto mailing = stored(105);
    ASSERT_NE(mailing, nullptr);
    EXPECT_EQ(mailing->active, 1);
    EXPECT_STREQ(mailing->topic, "New topic");
    EXPECT_STREQ(mailing->text, "New text\r");
    EXPECT_TRUE(host.uploadCalls.empty());
    EXPECT_EQ(buffersHeld(), 0u);
  }
}

TEST_F(TextEntryTest, UploadStoresUnderTheMailingsPath) {
  newMailingInEditor();
  finishEditor(0);
  EXPECT_EQ(type("y zmodem now"), "");
  ASSERT_EQ(host.uploadCalls.size(), 1u);
  EXPECT_EQ(host.uploadCalls[0].path, "TORVSH\\DATA\\105.ATT");
  EXPECT_EQ(host.uploadCalls[0].rest, "zmodem now");
  EXPECT_EQ(substate(), 24);

  // Code 6 names the path only.
  std::memset(host.transferPath, 0, sizeof host.transferPath);
  EXPECT_EQ(uploadEvent(6, 1), "");
  EXPECT_STREQ(host.transferPath, "TORVSH\\DATA\\105.ATT");
  EXPECT_STREQ(work().mailingBuffer->attachmentName, "");
  // Code 5 takes the sender's name too, upper case; a longer one in its
  // 8.3 form, the extension kept.
  host.transferName = "price-list-2024.txt";
  std::memset(host.transferPath, 0, sizeof host.transferPath);
  EXPECT_EQ(uploadEvent(5, 1), "");
  EXPECT_STREQ(host.transferPath, "TORVSH\\DATA\\105.ATT");
  EXPECT_STREQ(work().mailingBuffer->attachmentName, "PRICE-~1.TXT");
  // Code 7 removes what arrived; nothing else changes.
  host.writeFile("TORVSH\\DATA\\105.ATT", "partial");
  EXPECT_EQ(uploadEvent(7, 0), "");
  EXPECT_FALSE(host.readFile("TORVSH\\DATA\\105.ATT").has_value());
  EXPECT_EQ(stored(105)->active, 0);
  EXPECT_STREQ(work().mailingBuffer->attachmentName, "PRICE-~1.TXT");
  EXPECT_EQ(uploadEvent(9, 0), "");
  // Code 8 tells the stored name, activates and stores; the main menu
  // waits in the queue.
  host.channelUser().moduleNumber = 99;
  EXPECT_EQ(uploadEvent(8, 1), "<28:PRICE-~1.TXT><25>");
  EXPECT_EQ(channel().pending, "<14><15>");
  EXPECT_EQ(host.channelUser().moduleNumber, host.moduleNumberValue);
  auto mailing = stored(105);
  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(mailing->active, 1);
  EXPECT_STREQ(mailing->attachmentName, "PRICE-~1.TXT");
  EXPECT_STREQ(mailing->text, "New text\r");
  EXPECT_EQ(buffersHeld(), 0u);
  // A stray event after the end finds no mailing.
  EXPECT_EQ(uploadEvent(6, 0), "");
}

TEST_F(TextEntryTest, StoredTextIsSavedOnAcceptanceOnly) {
  store(100, 2, 0);
  type("R");
  type("100");
  EXPECT_EQ(type("T rest"), "");
  ASSERT_EQ(host.editorCalls.size(), 1u);
  EXPECT_EQ(host.editorCalls[0].mode, 0);
  EXPECT_EQ(host.editorCalls[0].maxText, 15000u);
  EXPECT_EQ(host.editorCalls[0].maxTopic, 51u);
  std::strcpy(host.editorCalls[0].text, "Changed");
  const std::string menu =
      "<22:YES|03/01/24|NEVER|SYSOP|SILVER|Old topic|KEY1>";
  EXPECT_EQ(finishEditor(3), menu);
  EXPECT_STREQ(stored(100)->text, "Old text");
  EXPECT_EQ(substate(), 22);

  EXPECT_EQ(type("T"), "");
  std::strcpy(host.editorCalls.back().topic, "New topic");
  std::strcpy(host.editorCalls.back().text, "Changed");
  EXPECT_EQ(finishEditor(0),
            "<25><22:YES|03/01/24|NEVER|SYSOP|SILVER|New topic|KEY1>");
  EXPECT_STREQ(stored(100)->text, "Changed");
  EXPECT_EQ(buffersHeld(), 1u);
}

TEST_F(TextEntryTest, AttachingToAStoredMailingTargetsItsPath) {
  store(100, 2, 0);
  type("R");
  type("100");
  EXPECT_EQ(type("A"), "<24>");
  EXPECT_EQ(type("Y"), "");
  ASSERT_EQ(host.uploadCalls.size(), 1u);
  EXPECT_EQ(host.uploadCalls[0].path, "TORVSH\\DATA\\100.ATT");
  EXPECT_EQ(host.uploadCalls[0].rest, "");
}

}  // namespace
