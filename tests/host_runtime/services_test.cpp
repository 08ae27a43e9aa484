#include <gtest/gtest.h>

#include "bbshost/runtime/client_text.h"
#include "host_runtime/recorded_call.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    Status status = host_->startModules();
    ASSERT_TRUE(status.isOk()) << status.message();
  }
  std::vector<std::string> command(
      const std::string& text, const Account* account,
      ClientRoutine routine = ClientRoutine::command,
      std::vector<std::string> fields = {}) {
    RecordedCall call(text, std::move(fields), account);
    host_->runClientRoutine(call, 0, routine);
    return call.replies;
  }

  TestRoot root_;
  std::unique_ptr<Host> host_;
  Account operator_ = TestRoot::account("SYSOP", 40, 'M', "USER", {"SYSOP"});
  Account plain_ = TestRoot::account("ALICE");
};

TEST_F(ServicesTest, ClientCommandsNeedTheOperatorKey) {
  EXPECT_EQ(
      command("sa(c=p):torvsh_defaults", &operator_),
      (std::vector<std::string>{"text:SYSOP\t\t\t2\t0\t0\t30\tALL\t0\t"}));
  EXPECT_EQ(command("sa(c=p):torvsh_defaults", &plain_),
            (std::vector<std::string>{"rejected"}));
  EXPECT_EQ(command("sa(c=p):torvsh_defaults", nullptr),
            (std::vector<std::string>{"rejected"}));
  EXPECT_EQ(command("sa:torvsh_list", &operator_),
            (std::vector<std::string>{"rejected"}))
      << "an empty store is refused";
}

TEST_F(ServicesTest, AddCommandStoresAMailingThroughTheKeyedFile) {
  std::vector<std::string> fields = {"SYSOP", "Topic", "ALL",      "",   "",
                                     " 0",    " 0",    " 2",       "NO", " 0",
                                     "NO",    " ",     "Body text"};
  auto replies = command("sa:torvsh_add -1", &operator_,
                         ClientRoutine::fieldCommand, fields);
  ASSERT_EQ(replies.size(), 1u);
  int32_t id = 100;
  EXPECT_EQ(replies[0],
            "status 1:" + std::string(reinterpret_cast<char*>(&id), 4));
  ASSERT_TRUE(host_->commitWrites().isOk());
  EXPECT_EQ(root_.storedMailings(), (std::vector<int32_t>{100}));

  auto list = command("sa:torvsh_list", &operator_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].ends_with("\tTopic\tYES\t100\t")) << list[0];
}

TEST_F(ServicesTest, ServicesOutsideAnyContextAreHarmless) {
  host::HostServices& hs = host_->services();
  EXPECT_EQ(hs.userAccount().userId[0], '\0');
  EXPECT_NE(hs.channelArea(), nullptr);
  EXPECT_NE(hs.callbackAreaPtr(), nullptr);
  EXPECT_EQ(hs.channelNumber(), kNoChannel);
  EXPECT_EQ(hs.channelUser().moduleNumber, -1);
  int32_t key = 0;
  EXPECT_EQ(hs.readByKey(nullptr, 0, &key, 0, host::kReadGreater), 0);
  EXPECT_EQ(hs.insertRecord("x", 1), 0);
  EXPECT_EQ(hs.clientAccessCheck(""), 0);
  EXPECT_STREQ(hs.requestText(nullptr), "");
  hs.injectStatus(0, 240);
  hs.sendPrompt(3);
  host_->runUntilIdle();
  // A block taken outside any channel is the host's to free at shut-down.
  EXPECT_NE(hs.allocBlock(64, "test"), nullptr);
}

// The account walk makes each account current in user-id order, in steps,
// and puts the previous current user back.
TEST_F(ServicesTest, TheAccountWalkVisitsEachAccountInStepsAsTheCurrentUser) {
  for (const char* id : {"carol", "Bob", "DAN SMITH", "alice", "EVE"}) {
    TestRoot::addUser(
        *host_,
        TestRoot::account(id, 30, 'F', "USER",
                          {std::string(id) == "Bob" ? "GOLD" : "NONE"}));
  }
  host::HostServices& h = host_->services();
  struct Seen {
    host::HostServices* h;
    std::vector<std::string> ids;
  } seen{&h, {}};
  auto visit = [](void* context) {
    auto& s = *static_cast<Seen*>(context);
    std::string id = s.h->userAccount().userId;
    if (s.h->userHasKey("gold")) id += "+GOLD";
    s.ids.push_back(id);
  };
  char last[30];
  std::string after;
  std::vector<int32_t> steps;
  for (int round = 0; round < 10; ++round) {
    int32_t n =
        h.walkAccounts(after.c_str(), 2, visit, &seen, last, sizeof last);
    steps.push_back(n);
    if (last[0] == '\0') break;
    after = last;
  }
  EXPECT_EQ(steps, (std::vector<int32_t>{2, 2, 1}));
  EXPECT_EQ(seen.ids, (std::vector<std::string>{"alice", "Bob+GOLD", "carol",
                                                "DAN SMITH", "EVE"}));
  // Outside any call there is no current user before or after.
  EXPECT_STREQ(h.userAccount().userId, "");

  seen.ids.clear();
  EXPECT_EQ(h.visitAccount("dan smith", visit, &seen), 1);
  EXPECT_EQ(h.visitAccount("NOBODY", visit, &seen), 0);
  EXPECT_EQ(seen.ids, std::vector<std::string>{"DAN SMITH"});
  EXPECT_STREQ(h.userAccount().userId, "");

  // Unusable arguments.
  EXPECT_EQ(h.walkAccounts("", 0, visit, &seen, last, sizeof last), -1);
  EXPECT_EQ(h.walkAccounts("", host::kMaxAccountWalkStep + 1, visit, &seen,
                           last, sizeof last),
            -1);
  EXPECT_EQ(h.walkAccounts("", 2, nullptr, &seen, last, sizeof last), -1);
  EXPECT_EQ(h.walkAccounts("", 2, visit, &seen, last, 10), -1);
  EXPECT_EQ(h.visitAccount(nullptr, visit, &seen), 0);
  EXPECT_EQ(seen.ids.size(), 1u);
}

TEST_F(ServicesTest, FileNamesAreMappedUnderTheRootOrRefused) {
  host::HostServices& hs = host_->services();
  EXPECT_EQ(hs.fileExists("TORVSH.DAT"), 1);
  EXPECT_EQ(hs.fileExists("..\\host.db"), 0);
  EXPECT_EQ(hs.removeFile("..\\..\\etc\\passwd"), 0);
  writeFile(root_.root() / "TORVSH" / "DATA" / "1.ATT", "x");
  EXPECT_EQ(hs.renameFile("TORVSH\\DATA\\1.ATT", "TORVSH\\DATA\\2.ATT"), 1);
  EXPECT_TRUE(fs::exists(root_.root() / "TORVSH" / "DATA" / "2.ATT"));
  EXPECT_EQ(hs.makeDirectory("C:\\TEMP"), 0);
}

TEST_F(ServicesTest, AttachmentNamesAreUpperCasedAndKeptSafe) {
  struct Case {
    const char* given;
    const char* prepared;
  };
  for (const Case& c : std::vector<Case>{{"report.txt", "REPORT.TXT"},
                                         {"C:\\d\\a b.doc", "A_B.DOC"},
                                         {"averyveryl.txt", "AVERYVERYL.T"},
                                         {"..\\..\\x", "X"},
                                         {"..hidden", "HIDDEN"},
                                         {"catalo~1.zip", "CATALO~1.ZIP"},
                                         {"", ""}}) {
    char field[13] = {};
    std::strncpy(field, c.given, sizeof field - 1);
    host_->services().prepareAttachmentName(field);
    EXPECT_STREQ(field, c.prepared) << c.given;
  }
}

TEST_F(ServicesTest, TextResultsSurviveThreeFurtherCalls) {
  host::HostServices& hs = host_->services();
  const char* a = hs.longToText(-42);
  const char* b = hs.dateText(packDate(2024, 1, 2));
  const char* c = hs.formatText("%s-%d", "x", 7);
  hs.longToText(1);
  EXPECT_STREQ(a, "-42");
  EXPECT_STREQ(b, "01/02/24");
  EXPECT_STREQ(c, "x-7");
}

TEST_F(ServicesTest, FormatIntoKeepsTheNulsOfAnAnswerString) {
  host::HostServices& hs = host_->services();
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  int n = hs.formatInto(buffer, sizeof buffer, "A=%s%cB=%s%c", "1", 0, "22", 0);
  EXPECT_EQ(n, 9);
  // Both entries, each ended by its NUL, and the formatter's own NUL.
  EXPECT_EQ(std::string(buffer, 10), std::string("A=1\0B=22\0\0", 10));
  // Cut to the capacity, always terminated.
  char small[6];
  n = hs.formatInto(small, sizeof small, "A=%s%cB=%s%c", "1", 0, "22", 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(small, 6), std::string("A=1\0B\0", 6));
}

TEST(ClientText, CommandsMatchWithOptionsAndParameters) {
  EXPECT_TRUE(isClientCommand("sa:torvsh_list", "sa:torvsh_list", true));
  EXPECT_FALSE(isClientCommand("sa:torvsh_list", "sa:torvsh_list 5", true));
  EXPECT_TRUE(isClientCommand("sa:torvsh_get", "SA:TORVSH_GET 105", false));
  EXPECT_FALSE(isClientCommand("sa:torvsh_get", "sa:torvsh_getx 1", false));
  EXPECT_TRUE(
      isClientCommand("sa:torvsh_defaults", "sa(c=p):torvsh_defaults", false));
  EXPECT_FALSE(isClientCommand("sa:torvsh_add", "saf:torvsh_add", false));
  EXPECT_EQ(commandWord("saf:torvsh_addfile  131", 1, " "), "131");
  EXPECT_EQ(commandWord("saf:torvsh_addfile", 1, " "), "");
  EXPECT_EQ(commandWordCount("saf:torvsh_addfile 1 2", " "), 3);
  EXPECT_EQ(commandWordCount("", " "), 0);
}

}  // namespace
}  // namespace bbs::testing
