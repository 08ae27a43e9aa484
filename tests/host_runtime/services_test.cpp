/*
 * Starts a host with its modules on a fresh root and drives it from two sides: client commands,
 * whose answers a RecordedCall collects, and direct calls on the host's services. What a command
 * writes is committed first and then read back through a separate file handle, so the order of
 * those steps matters. The service tests run outside any channel or session and look at the
 * neutral results, the mapping of file names and the life of returned text. The command text
 * functions are tested last and need no host.
 */
#include <gtest/gtest.h>

#include "bbshost/runtime/client_text.h"
#include "host_runtime/recorded_call.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

// gtest makes a new fixture object for each test, so each one gets its own root and host, and
// mailing numbers start again at 100.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = root_.open();
    Status status = host_->startModules();
    ASSERT_TRUE(status.isOk()) << status.message();
  }
  // Runs one request to its end and returns the answers in the order they were given. The call
  // object, and the client session in it, last for this one request.
  std::vector<std::string> command(
      const std::string& text, const Account* account,
      ClientRoutine routine = ClientRoutine::command,
      std::vector<std::string> fields = {}) {
    RecordedCall call(text, std::move(fields), account);
    host_->runClientRoutine(call, 0, routine);
    return call.replies;
  }

  // Members are destroyed in reverse order, so the host goes before the directory it works in.
  TestRoot root_;
  std::unique_ptr<Host> host_;
  // The key list is what sets this account apart for the module: plain_ has no keys, and its class
  // is the same.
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
  // Rejected in spite of the key, so a client can't tell an empty list from a missing right by the
  // answer alone.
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
  // The answer carries the identifier as four raw bytes in the machine's order. The length is
  // given because 100 contains zero bytes, which would end a C string early.
  EXPECT_EQ(replies[0],
            "status 1:" + std::string(reinterpret_cast<char*>(&id), 4));
  // storedMailings opens the data file by itself and would not see the new record before the
  // commit.
  ASSERT_TRUE(host_->commitWrites().isOk());
  EXPECT_EQ(root_.storedMailings(), (std::vector<int32_t>{100}));

  auto list = command("sa:torvsh_list", &operator_);
  ASSERT_EQ(list.size(), 1u);
  // Only the end of the line is compared; the columns before the topic are left open.
  EXPECT_TRUE(list[0].ends_with("\tTopic\tYES\t100\t")) << list[0];
}

TEST_F(ServicesTest, ServicesOutsideAnyContextAreHarmless) {
  host::HostServices& hs = host_->services();
  // Without a current user, channel or call, lookups give empty text, kNoChannel, -1 or 0, while
  // the two area pointers are still usable.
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
  // Lets the loop run whatever the two calls before it may have queued, so that a failure there
  // shows up inside this test.
  host_->runUntilIdle();
  // A block taken outside any channel is the host's to free at shut-down.
  EXPECT_NE(hs.allocBlock(64, "test"), nullptr);
}

TEST_F(ServicesTest, FileNamesAreMappedUnderTheRootOrRefused) {
  host::HostServices& hs = host_->services();
  EXPECT_EQ(hs.fileExists("TORVSH.DAT"), 1);
  // Modules separate directories with backslashes. A name that climbs out of the root gives 0, the
  // same answer as for a file that isn't there.
  EXPECT_EQ(hs.fileExists("..\\host.db"), 0);
  EXPECT_EQ(hs.removeFile("..\\..\\etc\\passwd"), 0);
  // Written by its real path, to show that the module's backslash name below reaches the same
  // file.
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
  // The path is dropped, letters become upper case, a blank becomes an underscore and leading dots
  // go: "C:\d\a b.doc" gives "A_B.DOC".
  for (const Case& c : std::vector<Case>{{"report.txt", "REPORT.TXT"},
                                         {"C:\\d\\a b.doc", "A_B.DOC"},
                                         {"averyveryl.txt", "AVERYVERYL.T"},
                                         {"..\\..\\x", "X"},
                                         {"..hidden", "HIDDEN"},
                                         {"catalo~1.zip", "CATALO~1.ZIP"},
                                         {"", ""}}) {
    char field[13] = {};
    // The field holds 12 characters and a terminator, so "averyveryl.txt" is already cut to
    // "averyveryl.t" before the service sees it.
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
  // The third call after a was returned. If the services shared fewer than four result buffers in
  // turn, this one would overwrite the "-42".
  hs.longToText(1);
  EXPECT_STREQ(a, "-42");
  EXPECT_STREQ(b, "01/02/24");
  EXPECT_STREQ(c, "x-7");
}

TEST(ClientText, CommandsMatchWithOptionsAndParameters) {
  // With true the command must be the whole text; with false parameters may follow after a blank.
  // Case and options in brackets don't count, but a longer name such as "torvsh_getx" or another
  // prefix such as "saf" is a different command.
  EXPECT_TRUE(isClientCommand("sa:torvsh_list", "sa:torvsh_list", true));
  EXPECT_FALSE(isClientCommand("sa:torvsh_list", "sa:torvsh_list 5", true));
  EXPECT_TRUE(isClientCommand("sa:torvsh_get", "SA:TORVSH_GET 105", false));
  EXPECT_FALSE(isClientCommand("sa:torvsh_get", "sa:torvsh_getx 1", false));
  EXPECT_TRUE(
      isClientCommand("sa:torvsh_defaults", "sa(c=p):torvsh_defaults", false));
  EXPECT_FALSE(isClientCommand("sa:torvsh_add", "saf:torvsh_add", false));
  // Word 0 is the command itself, so 1 is the first parameter, and a run of blanks separates only
  // once. The count below includes the command: one command and two parameters make 3.
  EXPECT_EQ(commandWord("saf:torvsh_addfile  131", 1, " "), "131");
  EXPECT_EQ(commandWord("saf:torvsh_addfile", 1, " "), "");
  EXPECT_EQ(commandWordCount("saf:torvsh_addfile 1 2", " "), 3);
  EXPECT_EQ(commandWordCount("", " "), 0);
}

}  // namespace
}  // namespace bbs::testing
