// The header form, the text editor hand-over and the attachment upload of
// the terminal menu on the real host. The form engine, the editor and the
// upload service are played by a wrapper on top of the host, which keeps
// the routines the module hands them so that a test can answer for them:
// the answers the form opens with, the checks' verdicts and refusal texts,
// the stored mailing bytes, the prompts the channel gets (the root's
// message file gives prompts 14..34 trace texts: "<N>", or "<N:%s|%s...>"
// for prompts with arguments).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bbshost/text/dates.h"
#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "module/real_host.h"
#include "support/host_wrapper.h"
#include "torvsh.h"

namespace {

using ::testing::ElementsAre;
using torvsh::MailingId;
using torvsh::MailingRecord;
using torvstest::RecordingHost;

// The refusal texts are compared character by character with what the module puts into the form's
// error buffer, so a change of wording there must be made here too.
constexpr const char* kAgeRefusal =
    "The minum age must not be large then the maximum age!";
constexpr const char* kReceiptRefusal =
    "The message must be from you to receive a return receipt!";
// The order of the names fixes the field numbers used throughout these tests: CLASS is 0, KEY 1,
// SEX 2, AGE1 3, AGE2 4, DAYS 5, FROM 6, RECEIPT 7, DIST 8 and DONE 9.
constexpr const char* kTemplate =
    "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 AGE2 DAYS "
    "FROM RECEIPT DIST DONE(ALT=SAVE ALT=QUIT MULTICHOICE)";
// The creation date of the stored mailings, two weeks before the fixture's clock. A stamp renewed
// by mistake would show up as 2024-03-15.
const uint16_t kCreated = bbs::packDate(2024, 3, 1);

// The answers of a form the engine would hand back, field by field.
std::map<int16_t, std::string> answers(const std::vector<std::string>& fields) {
  // The position in the list becomes the field number, so the first string answers CLASS. Fields
  // beyond the end of the list are absent and read as empty.
  std::map<int16_t, std::string> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    out[static_cast<int16_t>(i)] = fields[i];
  }
  return out;
}

// The form engine, the editor and the upload service in a test's hands, on
// top of the real host: the form is prepared and filled by the host, but
// started, answered and ended by the test; the editor and the upload are
// recorded and ended by the test.
class ScreenServices : public torvstest::HostWrapper {
 public:
  // The recorder sits beneath this wrapper, so calls that are forwarded from here still reach its
  // counts.
  explicit ScreenServices(RecordingHost& recorder)
      : HostWrapper(static_cast<host::HostServices&>(recorder)) {}

  struct PreparedForm {
    int16_t screenMessage;
    std::string fieldTemplate;
    int16_t mode;
  };
  // One call of setFormAnswers. The entries and bytes are copies made during the call; the answers
  // pointer is kept only to compare addresses, since the buffer behind it may be reused.
  struct FormAnswersCall {
    void* area;
    int16_t areaSize;
    std::vector<std::string> entries;  // NAME=value, up to the double NUL
    const char* answers;               // where the module put them
    std::string bytes;                 // the entries' bytes and both NULs
  };
  // The text and topic pointers lead into the module's own buffer. A test plays the editor by
  // writing through them and then calling done with an end code.
  struct EditorCall {
    size_t maxText;
    char* text;
    size_t maxTopic;
    char* topic;
    host::EditorDoneRoutine done;
    int16_t mode;
  };
  struct UploadCall {
    std::string path;
    std::string rest;
    host::UploadEventRoutine event;
  };

  // The host really prepares the form. The size it returns is kept, so a test can check that the
  // module passes the same size on to setFormAnswers.
  int16_t prepareForm(int16_t screen, const char* fields,
                      int16_t mode) override {
    preparedForms.push_back({screen, fields, mode});
    formAreaSize = HostWrapper::prepareForm(screen, fields, mode);
    return formAreaSize;
  }
  // Splits the answer block into its entries. Each entry ends in a NUL and an empty entry ends the
  // block: "CLASS=GOLD", NUL, "KEY=", NUL, NUL gives two entries. The copy is made before the host
  // is called with the same buffer.
  void setFormAnswers(void* area, int16_t size, const char* given) override {
    FormAnswersCall call{area, size, {}, given, {}};
    for (const char* entry = given; entry != nullptr && *entry != '\0';
         entry += std::strlen(entry) + 1) {
      call.entries.emplace_back(entry);
      call.bytes += std::string(entry) + '\0';
    }
    // The loop stops at the closing NUL without taking it. Adding it here makes bytes the complete
    // block.
    call.bytes += '\0';
    formAnswerCalls.push_back(std::move(call));
    HostWrapper::setFormAnswers(area, size, given);
  }
  void setFormTitle(const char* title) override {
    formTitles.emplace_back(title != nullptr ? title : "");
    HostWrapper::setFormTitle(title);
  }
  void setFormScreen(const char* screen) override {
    formScreens.emplace_back(screen != nullptr ? screen : "");
    HostWrapper::setFormScreen(screen);
  }
  // Not forwarded, so no form really runs. The two routines are kept, and the form counts as open
  // until a test calls formDone.
  void startForm(host::FieldCheckRoutine check,
                 host::FormDoneRoutine done) override {
    ++startFormCount;
    formCheck = check;
    formDone = done;
  }
  // Answers from the map, with an empty string for a field the test didn't set. The answer is cut
  // to leave room for the NUL: a capacity of 16 turns "PLATINUM-MEMBERS-ONLY" into
  // "PLATINUM-MEMBER". With a capacity of 0 nothing is written, as not even the NUL would fit.
  void formAnswer(int16_t field, char* dest, size_t capacity) override {
    if (capacity == 0) return;
    auto it = formAnswers.find(field);
    std::string answer = it == formAnswers.end() ? "" : it->second;
    answer.resize(std::min(answer.size(), capacity - 1));
    std::memcpy(dest, answer.c_str(), answer.size() + 1);
  }
  // Hands out the wrapper's own buffer, where the module's check writes its refusal text for the
  // test to read.
  char* formErrorText() override { return formError; }
  // Records the question and returns the verdict the test preset, which shows whether the module
  // passed a field on to the engine.
  int16_t defaultFieldCheck(int16_t field, const char* answer) override {
    defaultFieldChecks.emplace_back(field, answer != nullptr ? answer : "");
    return defaultFieldVerdict;
  }
  // Remembers the address last handed out, so a test can check that the form's answers were built
  // in this buffer.
  char* workBuffer() override {
    work = HostWrapper::workBuffer();
    return work;
  }
  // Like the form, the editor is only recorded. Control returns to the module at once, and the
  // test calls done later.
  void startTextEditor(size_t maxText, char* text, size_t maxTopic, char* topic,
                       host::EditorDoneRoutine done, int16_t mode) override {
    editorCalls.push_back({maxText, text, maxTopic, topic, done, mode});
  }
  void startUpload(const char* path, const char* rest,
                   host::UploadEventRoutine event) override {
    uploadCalls.push_back(
        {path != nullptr ? path : "", rest != nullptr ? rest : "", event});
  }
  const char* transferFileName() override { return transferName.c_str(); }
  // The module writes the target path of an upload into this buffer, so it must be writable,
  // unlike the sender's file name above.
  char* transferFilePath() override { return transferPath; }

  std::vector<PreparedForm> preparedForms;
  int16_t formAreaSize = 0;
  std::vector<FormAnswersCall> formAnswerCalls;
  std::vector<std::string> formTitles, formScreens;
  int startFormCount = 0;
  host::FieldCheckRoutine formCheck = nullptr;
  host::FormDoneRoutine formDone = nullptr;
  std::map<int16_t, std::string> formAnswers;
  char formError[host::kFormErrorCapacity] = {};
  std::vector<std::pair<int16_t, std::string>> defaultFieldChecks;
  int16_t defaultFieldVerdict = 0;
  char* work = nullptr;
  std::vector<EditorCall> editorCalls;
  std::vector<UploadCall> uploadCalls;
  std::string transferName;
  char transferPath[host::kTransferPathCapacity] = {};
};

// The module on the real host (the clock at 2024-03-15, options 5 GOLD and
// 7 FEMALE, trace prompts), the operator Sysop (40, male, STAFF) at its
// main menu on a channel of his own.
class TerminalTest : public ::testing::Test {
 protected:
  // The block count is taken before the channel opens. buffersHeld then leaves out what the module
  // allocated at its start and shows only what came later. The empty line at the end brings the
  // operator to the main menu, and its output is dropped.
  void SetUp() override {
    host.calls().fixedToday = bbs::packDate(2024, 3, 15);
    moduleBlocks = host.calls().liveBlocks();
    channel = host.channel(
        bbs::testing::TestRoot::account("Sysop", 40, 'M', "STAFF"));
    type("");
  }
  void TearDown() override {
    // The message with front() is evaluated only when the check fails, so front() isn't called on
    // an empty list.
    EXPECT_TRUE(host.calls().misuse.empty()) << host.calls().misuse.front();
    EXPECT_EQ(host.calls().dataSelectionDepth(), 0u);
  }

  // One input line; what it sent to the channel.
  std::string type(const std::string& line) {
    // The input must be accepted, and the host then runs until it is idle, so that work started by
    // the line has finished before the output is taken.
    EXPECT_EQ(host.host().input(channel, line), 1) << line;
    host.host().runUntilIdle();
    return host.host().takeOutput(channel);
  }
  // Runs fn as a routine of the channel (as the engine calls the module's
  // routines); what was sent to the channel meanwhile.
  std::string routine(const std::function<void()>& fn) {
    host.onChannel(channel, fn);
    return host.host().takeOutput(channel);
  }
  // What waits in the channel's output queue (sent now to be seen).
  std::string pending() {
    return routine([&] {
      host::HostServices& h = host.calls().target();
      h.sendPrompt(h.channelNumber());
    });
  }
  int16_t substate() { return host.host().channelRecord(channel).substate; }
  int16_t moduleNumber() {
    return host.host().channelRecord(channel).moduleNumber;
  }
  // An unsigned difference: should the module hold fewer blocks than at the start, the result
  // wraps to a huge number and fails the comparison as well.
  size_t buffersHeld() { return host.calls().liveBlocks() - moduleBlocks; }
  // The area is asked for inside a routine of the channel, because channelArea refers to the
  // channel being served. The returned reference leads to the module's live data and not to a
  // copy.
  torvsh::ChannelWork& work() {
    void* area = nullptr;
    host.onChannel(
        channel, [&] { area = host.calls().target().channelArea(); }, false);
    return *static_cast<torvsh::ChannelWork*>(area);
  }

  // Stores a live mailing with values that differ from the defaults of a new form, such as SILVER
  // against GOLD and 21 to 60 against 0. A form that mixed up the two sources would show it. With
  // days 0 the menu shows NEVER as the end date.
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
    host.erase(torvsh::state().dataFile, &id);
    host.put(torvsh::state().dataFile, &mailing,
             static_cast<size_t>(torvsh::storedLength(mailing)));
  }
  // Returns null when the identifier isn't stored, so tests check the pointer before they use it.
  // The part behind the stored bytes stays zero.
  std::unique_ptr<MailingRecord> stored(MailingId id) {
    const auto bytes = host.stored("TORVSH.DAT", &id);
    if (!bytes) return nullptr;
    auto mailing = std::make_unique<MailingRecord>();
    std::memset(mailing.get(), 0, sizeof(MailingRecord));
    std::memcpy(mailing.get(), bytes->data(),
                std::min(bytes->size(), sizeof(MailingRecord)));
    return mailing;
  }
  std::vector<std::vector<uint8_t>> mailings() {
    return host.storedAll("TORVSH.DAT");
  }
  void clearStore() {
    for (const auto& bytes : mailings()) {
      // The identifier starts at offset 2 of the stored bytes, behind the two bytes of active, and
      // serves as the key.
      ASSERT_TRUE(host.erase(torvsh::state().dataFile, bytes.data() + 2));
    }
  }
  // Sets the last identifier given out, so setCounter(104) makes the next new mailing 105.
  void setCounter(int32_t lastId) {
    torvsh::UserMark counter{};
    std::strcpy(counter.userId, torvsh::kCounterUser);
    std::strcpy(counter.moduleTag, torvsh::kModuleTag);
    counter.lastId = lastId;
    const host::DataFileHandle users = host.userDatabase();
    host.erase(users, &counter);
    host.put(users, &counter, sizeof counter);
  }

  // Opens the form of a new mailing (S) or of a stored one (pick, H).
  void openNewForm() {
    ASSERT_EQ(type("S"), "");
    // The count must be exactly 1. A test that opens a second form has to set startFormCount back
    // to 0 first.
    ASSERT_EQ(screens->startFormCount, 1);
  }
  // R asks for a mailing, the number picks it and leads to its own menu, substate 22, and H opens
  // its header form.
  void openStoredForm(MailingId id) {
    type("R");
    type(std::to_string(id));
    ASSERT_EQ(substate(), 22);
    ASSERT_EQ(type("H"), "");
    ASSERT_EQ(screens->startFormCount, 1);
  }
  // The form engine ends the form, which had the channel meanwhile.
  std::string finishForm(bool saved, bool engineHadTheChannel = false) {
    const std::string sent = routine([&] {
      if (engineHadTheChannel) {
        // Puts a foreign module number on the channel, as if the engine owned it. The module must
        // set its own number again, or the next input would not come back to it.
        host.calls().target().channelUser().moduleNumber = 99;
      }
      screens->formDone(saved ? 1 : 0);
    });
    EXPECT_EQ(pending(), "") << "left behind after the form";
    return sent;
  }

  // Must stay declared before host. The factory below sets this pointer while host is being
  // constructed; declared after host, the null initializer would run later and wipe it. The
  // wrapper itself is owned by the host.
  ScreenServices* screens = nullptr;  // set as host is built
  torvstest::ModuleHost host{
      [this](RecordingHost& recorder) {
        auto wrapper = std::make_unique<ScreenServices>(recorder);
        screens = wrapper.get();
        return wrapper;
      },
      [](bbs::testing::TestRoot& root) {
        torvstest::ModuleHost::setMessage(root, 7, "FEMALE");
        torvstest::ModuleHost::setMessage(root, 5, "GOLD");
        // Each pair is a prompt number and its count of %s arguments. {14, 0} becomes "<14>", {21,
        // 1} becomes "<21:%s>" and {22, 7} gets seven places parted by bars. The expected outputs
        // in the tests follow from this, so a new prompt needs its pair here.
        static const std::pair<int, int> kPrompts[] = {
            {14, 0}, {15, 0}, {16, 0}, {18, 0}, {19, 7}, {20, 0}, {21, 1},
            {22, 7}, {23, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0}, {28, 1},
            {29, 0}, {30, 0}, {31, 0}, {32, 1}, {33, 1}, {34, 1}};
        for (const auto& [number, arguments] : kPrompts) {
          std::string text = "<" + std::to_string(number);
          for (int i = 0; i < arguments; ++i) text += i == 0 ? ":%s" : "|%s";
          torvstest::ModuleHost::setMessage(root, number, text + ">");
        }
      }};
  bbs::ChannelId channel = bbs::kNoChannel;
  size_t moduleBlocks = 0;
};

// GOLD and FEMALE come from options 5 and 7 as set in the fixture, and the sender is the
// operator's name in upper case. The second recorded preparation is the one examined.
TEST_F(TerminalTest, NewMailingFormOpensWithTheConfiguredDefaults) {
  host.host().setChannelFlags(channel, 0);
  openNewForm();
  ASSERT_EQ(screens->preparedForms.size(), 2u);
  EXPECT_EQ(screens->preparedForms[1].screenMessage, 16);
  EXPECT_EQ(screens->preparedForms[1].fieldTemplate, kTemplate);
  EXPECT_EQ(screens->preparedForms[1].mode, 1);
  ASSERT_EQ(screens->formAnswerCalls.size(), 1u);
  const ScreenServices::FormAnswersCall& call = screens->formAnswerCalls[0];
  // The module must hand over the channel's own form area, with the size the host gave when the
  // form was prepared.
  EXPECT_EQ(call.area, work().formArea);
  EXPECT_EQ(call.areaSize, screens->formAreaSize);
  EXPECT_EQ(work().formArea[0], '\0');
  EXPECT_THAT(
      call.entries,
      ElementsAre("CLASS=GOLD", "KEY=", "SEX=FEMALE", "AGE1=0", "AGE2=0",
                  "DAYS=30", "FROM=SYSOP", "RECEIPT=NO", "DIST=ALL"));
  // The entries end in two NUL bytes, in the host's work buffer.
  std::string all;
  for (const std::string& entry : call.entries) all += entry + '\0';
  EXPECT_EQ(call.answers, screens->work);
  EXPECT_EQ(call.bytes, all + '\0');
  EXPECT_THAT(screens->formTitles, ElementsAre("Send / Edit a Message Header"));
  EXPECT_THAT(screens->formScreens, ElementsAre("<16>"));
  // The identifier -1 marks a mailing that isn't stored yet. Opening the form neither stores it
  // nor uses up a number.
  EXPECT_EQ(work().mailingBuffer->mailingId, -1);
  EXPECT_EQ(substate(), 15) << "the menu stays where S left it";
  EXPECT_EQ(buffersHeld(), 1u);
}

// Shows the meaning of the stored sex values: 0 is MALE, 1 is FEMALE and 2 is N/A, the reverse of
// the order of choices in the template.
TEST_F(TerminalTest, StoredMailingFormOpensWithItsValues) {
  // Sex 7 (only a client can store it) opens with the configured default.
  for (const auto& [sex, shown] : std::vector<std::pair<int16_t, std::string>>{
           {0, "SEX=MALE"}, {2, "SEX=N/A"}, {7, "SEX=FEMALE"}}) {
    SCOPED_TRACE(sex);
    screens->formAnswerCalls.clear();
    // openStoredForm expects a count of 1, so each pass starts again from 0.
    screens->startFormCount = 0;
    store(100, sex);
    openStoredForm(100);
    ASSERT_EQ(screens->formAnswerCalls.size(), 1u);
    EXPECT_THAT(
        screens->formAnswerCalls[0].entries,
        ElementsAre("CLASS=SILVER", "KEY=KEY1", shown, "AGE1=21", "AGE2=60",
                    "DAYS=0", "FROM=SYSOP", "RECEIPT=YES", "DIST=Everyone"));
    finishForm(false);
    // X leaves the mailing's menu and gives the buffer back, which the check after the loop relies
    // on.
    type("X");
  }
  EXPECT_EQ(buffersHeld(), 0u);
}

// One answer given to the check routine, together with the answers the other fields hold at that
// moment. A null refusal means that the module has no objection and the engine decides.
struct CheckCase {
  const char* name;
  int16_t field;
  const char* answer;
  std::map<int16_t, std::string> others;  // current answers of other fields
  const char* refusal;                    // null: the engine's own verdict
};

// Equal ages pass, and an upper age of 0 is a real bound, not "no limit": 30 against 0 is refused.
// Ages are read as 16-bit numbers, so 70000 becomes 70000 - 65536 = 4464, and a word reads as 0.
// The sender is compared without regard to case. A receipt is checked when RECEIPT is answered,
// not when FROM changes.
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

// Calls the check as the engine would after one field. The verdict 7 and the text "untouched" are
// markers: they stay visible only if the module passes the engine's verdict through and leaves the
// error text alone.
TEST_P(HeaderChecks, RefuseOrPassToTheEngine) {
  const CheckCase& c = GetParam();
  openNewForm();
  screens->formAnswers = c.others;
  screens->defaultFieldVerdict = 7;
  std::strcpy(screens->formError, "untouched");
  host.calls().clearCalls();
  int16_t verdict = 0;
  routine([&] { verdict = screens->formCheck(c.field, c.answer); });
  if (c.refusal != nullptr) {
    // On a refusal the engine isn't asked at all, since the module's own verdict of -3 already
    // settles the field.
    EXPECT_EQ(verdict, -3);
    EXPECT_STREQ(screens->formError, c.refusal);
    EXPECT_TRUE(screens->defaultFieldChecks.empty());
  } else {
    EXPECT_EQ(verdict, 7) << "the engine's own verdict";
    EXPECT_STREQ(screens->formError, "untouched");
    ASSERT_EQ(screens->defaultFieldChecks.size(), 1u);
    EXPECT_EQ(screens->defaultFieldChecks[0].first, c.field);
    EXPECT_EQ(screens->defaultFieldChecks[0].second, c.answer);
    // Whatever message file the module selects during the check must be restored, as the engine
    // goes on with its own file. The counts cover the check alone, because they were cleared just
    // before it.
    EXPECT_EQ(host.calls().count("selectMessageFile"),
              host.calls().count("restoreMessageFile"))
        << "the engine's file is back";
  }
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, HeaderChecks, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });

// Answers that are too long or too large show what is stored. The class is cut to 15 characters
// and the sender to 29. The age 70000 becomes 4464, and 40000 days become 40000 - 65536 = -25536.
// The form is ended without its checks, so a minimum above the maximum gets through here.
TEST_F(TerminalTest, SavedNewHeaderIsStoredHeldAndTheEditorOpens) {
  setCounter(104);
  openNewForm();
  const std::string from40(40, 'F');
  screens->formAnswers =
      answers({"PLATINUM-MEMBERS-ONLY", "KEY2", "MALE", "70000", "200", "40000",
               from40, "YES", "Members of the club"});
  EXPECT_EQ(finishForm(true), "");
  auto mailing = stored(105);
  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(mailings().size(), 1u);
  // The header is stored before there is a text, so the mailing is held and can't go out half
  // finished.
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
  EXPECT_EQ(mailing->createdDate, bbs::packDate(2024, 3, 15));
  EXPECT_EQ(moduleNumber(), torvsh::state().moduleNumber);
  // The editor works in the channel's buffer, with the fixed limits.
  ASSERT_EQ(screens->editorCalls.size(), 1u);
  const ScreenServices::EditorCall& editor = screens->editorCalls[0];
  EXPECT_EQ(editor.maxText, 15000u);
  EXPECT_EQ(editor.maxTopic, 51u);
  // The editor gets pointers into the channel's buffer, so that buffer must stay allocated until
  // the editor ends.
  EXPECT_EQ(editor.text, work().mailingBuffer->text);
  EXPECT_EQ(editor.topic, work().mailingBuffer->topic);
  EXPECT_EQ(editor.mode, 12);
  EXPECT_EQ(buffersHeld(), 1u);
}

// Quitting drops the answers and gives the buffer back. The output is the main menu, and the
// channel belongs to the module again although the form engine had it.
TEST_F(TerminalTest, QuitOnNewHeaderStoresNothing) {
  openNewForm();
  screens->formAnswers = answers({"GOLD", "", "MALE", "1", "2", "3", "SYSOP"});
  EXPECT_EQ(finishForm(false, /*engineHadTheChannel=*/true), "<14><15>");
  EXPECT_EQ(mailings().size(), 0u);
  EXPECT_TRUE(screens->editorCalls.empty());
  EXPECT_EQ(moduleNumber(), torvsh::state().moduleNumber);
  EXPECT_EQ(substate(), 15);
  EXPECT_EQ(buffersHeld(), 0u);
}

// Quitting shows the old values again, and the stored bytes are unchanged. Saving shows the new
// ones without the confirmation prompt 25: created 03/01/24 plus 7 days gives 03/08/24 as the end
// date. No editor follows, unlike with a new mailing.
TEST_F(TerminalTest, StoredHeaderSavesSilentlyOrQuitsUnchanged) {
  store(100, 1, 0);
  const auto before = mailings();
  openStoredForm(100);
  screens->formAnswers =
      answers({"BRONZE", "K9", "N/A", "5", "50", "0", "BOB", "NO", "Some"});
  EXPECT_EQ(finishForm(false),
            "<22:YES|03/01/24|NEVER|SYSOP|SILVER|Old topic|KEY1>");
  EXPECT_EQ(mailings(), before);

  screens->startFormCount = 0;
  ASSERT_EQ(type("H"), "");
  // A SEX answer that is no choice leaves the stored one.
  screens->formAnswers =
      answers({"BRONZE", "K9", "ANY", "5", "50", "7", "BOB", "NO", "Some"});
  EXPECT_EQ(finishForm(true),
            "<22:YES|03/01/24|03/08/24|BOB|BRONZE|Old topic|K9>");
  auto mailing = stored(100);
  ASSERT_NE(mailing, nullptr);
  // The answer "ANY" matches none of the three choices, so the value 1 stored at the start
  // remains.
  EXPECT_EQ(mailing->sex, 1);
  EXPECT_EQ(mailing->daysActive, 7);
  EXPECT_EQ(mailing->returnReceipt, 0);
  EXPECT_STREQ(mailing->text, "Old text");
  EXPECT_EQ(mailing->createdDate, kCreated);
  EXPECT_EQ(substate(), 22);
  // The operator is still in the mailing's menu, so its buffer is kept for the next command.
  EXPECT_EQ(buffersHeld(), 1u);
  EXPECT_TRUE(screens->editorCalls.empty());
}

// A stored value outside 0 to 2 doesn't survive a save: the form shows it as FEMALE, and that
// answer is stored as 1, even though the operator changed nothing.
TEST_F(TerminalTest, StoredSexSevenIsSavedAsTheDefaultChoice) {
  store(100, 7);
  openStoredForm(100);
  // The engine hands back the answer it opened with.
  screens->formAnswers = answers({"SILVER", "KEY1", "FEMALE", "21", "60", "0",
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
    screens->formAnswers =
        answers({"", "", "N/A", "0", "0", "30", "SYSOP", "NO", "ALL"});
    finishForm(true);
    ASSERT_EQ(screens->editorCalls.size(), 1u);
    // Written through the pointers the module gave the editor, so the changes are in the channel's
    // buffer and not yet in the store.
    std::strcpy(screens->editorCalls[0].topic, "New topic");
    std::strcpy(screens->editorCalls[0].text, "New text\r");
  }
  // The editor ends; it had the channel meanwhile.
  std::string finishEditor(int16_t code) {
    int16_t result = 0;
    const std::string sent = routine([&] {
      host.calls().target().channelUser().moduleNumber = 99;
      result = screens->editorCalls.back().done(code);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(moduleNumber(), torvsh::state().moduleNumber);
    return sent;
  }
  // Sends one event to the latest upload. The expected result is passed in because it differs by
  // code: 1 for the events the module handles, 0 for a removed partial file, an unknown code or an
  // event without a mailing.
  std::string uploadEvent(int16_t code, int16_t expected,
                          bool serviceHadTheChannel = false) {
    int16_t result = 0;
    const std::string sent = routine([&] {
      if (serviceHadTheChannel) {
        host.calls().target().channelUser().moduleNumber = 99;
      }
      result = screens->uploadCalls.back().event(code);
    });
    EXPECT_EQ(result, expected) << code;
    return sent;
  }
};

// Accepting the text doesn't store it yet. It stays in the buffer while prompt 24 asks about an
// attachment, so the buffer has to live on until the answer comes.
TEST_F(TextEntryTest, AcceptedNewTextAsksForAnAttachment) {
  newMailingInEditor();
  EXPECT_EQ(finishEditor(0), "<24>");
  EXPECT_EQ(substate(), 24);
  EXPECT_STREQ(stored(105)->text, "") << "the text waits for the answer";
  EXPECT_EQ(buffersHeld(), 1u);
}

// The header was stored before the editor opened, so it remains as a held mailing under 105. The
// topic typed in the editor is lost with the buffer.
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

// Only the single letter Y starts an upload, so even "YES" counts as no. Each pass empties the
// store and sets the counter back, which makes every mailing 105 again.
TEST_F(TextEntryTest, AnyAnswerButYActivatesAndStores) {
  for (const char* answer : {"N", "YES", "", "no"}) {
    SCOPED_TRACE(answer);
    screens->editorCalls.clear();
    screens->startFormCount = 0;
    clearStore();
    newMailingInEditor();
    finishEditor(0);
    EXPECT_EQ(type(answer), "<25><14><15>");
    auto mailing = stored(105);
    ASSERT_NE(mailing, nullptr);
    // Without an attachment nothing is left to wait for, so the mailing goes live in the same save
    // that stores its topic and text.
    EXPECT_EQ(mailing->active, 1);
    EXPECT_STREQ(mailing->topic, "New topic");
    EXPECT_STREQ(mailing->text, "New text\r");
    EXPECT_TRUE(screens->uploadCalls.empty());
    EXPECT_EQ(buffersHeld(), 0u);
  }
}

// Follows one upload through its events. The first word of the answer decides, in either case, and
// the rest of the line goes to the upload service as it stands.
TEST_F(TextEntryTest, UploadStoresUnderTheMailingsPath) {
  newMailingInEditor();
  finishEditor(0);
  EXPECT_EQ(type("y zmodem now"), "");
  ASSERT_EQ(screens->uploadCalls.size(), 1u);
  EXPECT_EQ(screens->uploadCalls[0].path, "TORVSH\\DATA\\105.ATT");
  EXPECT_EQ(screens->uploadCalls[0].rest, "zmodem now");
  EXPECT_EQ(substate(), 24);

  // Code 6 names the path only.
  std::memset(screens->transferPath, 0, sizeof screens->transferPath);
  EXPECT_EQ(uploadEvent(6, 1), "");
  // The path was cleared just before the event, so a correct value can only come from this call.
  // The same is done again for code 5.
  EXPECT_STREQ(screens->transferPath, "TORVSH\\DATA\\105.ATT");
  EXPECT_STREQ(work().mailingBuffer->attachmentName, "");
  // Code 5 takes the sender's name too, upper case; a longer one in its
  // 8.3 form, the extension kept.
  screens->transferName = "price-list-2024.txt";
  std::memset(screens->transferPath, 0, sizeof screens->transferPath);
  EXPECT_EQ(uploadEvent(5, 1), "");
  EXPECT_STREQ(screens->transferPath, "TORVSH\\DATA\\105.ATT");
  // The name is cut to its first six characters plus "~1", and the extension is kept:
  // "price-list-2024.txt" becomes "PRICE-~1.TXT".
  EXPECT_STREQ(work().mailingBuffer->attachmentName, "PRICE-~1.TXT");
  // Code 7 removes what arrived; nothing else changes.
  host.writeFile("TORVSH\\DATA\\105.ATT", "partial");
  EXPECT_EQ(uploadEvent(7, 0), "");
  EXPECT_FALSE(host.readFile("TORVSH\\DATA\\105.ATT").has_value());
  // A failed transfer doesn't end the dialogue: the mailing stays held and its buffer stays in
  // use, so a later event can still complete it.
  EXPECT_EQ(stored(105)->active, 0);
  EXPECT_STREQ(work().mailingBuffer->attachmentName, "PRICE-~1.TXT");
  // A code the module doesn't know is answered with 0 and sends nothing.
  EXPECT_EQ(uploadEvent(9, 0), "");
  // Code 8 tells the stored name, activates and stores; the main menu
  // waits in the queue.
  EXPECT_EQ(uploadEvent(8, 1, /*serviceHadTheChannel=*/true),
            "<28:PRICE-~1.TXT><25>");
  // The menu isn't sent by the event itself. It waits in the queue until the channel is next told
  // to send, which pending does here.
  EXPECT_EQ(pending(), "<14><15>");
  EXPECT_EQ(moduleNumber(), torvsh::state().moduleNumber);
  auto mailing = stored(105);
  ASSERT_NE(mailing, nullptr);
  EXPECT_EQ(mailing->active, 1);
  EXPECT_STREQ(mailing->attachmentName, "PRICE-~1.TXT");
  EXPECT_STREQ(mailing->text, "New text\r");
  EXPECT_EQ(buffersHeld(), 0u);
  // A stray event after the end finds no mailing.
  EXPECT_EQ(uploadEvent(6, 0), "");
}

// Editing the text of a stored mailing. The word after T is ignored, the editor runs in mode 0
// where a new mailing uses 12, and no attachment question follows.
TEST_F(TextEntryTest, StoredTextIsSavedOnAcceptanceOnly) {
  store(100, 2, 0);
  type("R");
  type("100");
  EXPECT_EQ(type("T rest"), "");
  ASSERT_EQ(screens->editorCalls.size(), 1u);
  EXPECT_EQ(screens->editorCalls[0].mode, 0);
  EXPECT_EQ(screens->editorCalls[0].maxText, 15000u);
  EXPECT_EQ(screens->editorCalls[0].maxTopic, 51u);
  std::strcpy(screens->editorCalls[0].text, "Changed");
  const std::string menu =
      "<22:YES|03/01/24|NEVER|SYSOP|SILVER|Old topic|KEY1>";
  // Code 3 discards the edit: the buffer was already changed through the editor's pointer, but the
  // stored text stays.
  EXPECT_EQ(finishEditor(3), menu);
  EXPECT_STREQ(stored(100)->text, "Old text");
  EXPECT_EQ(substate(), 22);

  EXPECT_EQ(type("T"), "");
  std::strcpy(screens->editorCalls.back().topic, "New topic");
  std::strcpy(screens->editorCalls.back().text, "Changed");
  // Accepting stores at once and confirms with prompt 25. The menu that follows already shows the
  // new topic.
  EXPECT_EQ(finishEditor(0),
            "<25><22:YES|03/01/24|NEVER|SYSOP|SILVER|New topic|KEY1>");
  EXPECT_STREQ(stored(100)->text, "Changed");
  EXPECT_EQ(buffersHeld(), 1u);
}

// A reaches the same question as a new mailing does, and the upload path is made from the picked
// identifier. A bare Y leaves nothing to pass on, so the rest is empty.
TEST_F(TextEntryTest, AttachingToAStoredMailingTargetsItsPath) {
  store(100, 2, 0);
  type("R");
  type("100");
  EXPECT_EQ(type("A"), "<24>");
  EXPECT_EQ(type("Y"), "");
  ASSERT_EQ(screens->uploadCalls.size(), 1u);
  EXPECT_EQ(screens->uploadCalls[0].path, "TORVSH\\DATA\\100.ATT");
  EXPECT_EQ(screens->uploadCalls[0].rest, "");
}

}  // namespace
