#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

const std::string kBbshost = std::string(TORVS_BIN_DIR) + "/bbshost";
const fs::path kNoInit = fs::path(TORVS_TEST_MODULE_DIR) / "no_init_module.so";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the built program as an operator would, with input on stdin.
Outcome bbshost(const TestRoot& dir, const std::vector<std::string>& args,
                const std::string& input = "") {
  fs::path in = dir.dir() / "stdin", out = dir.dir() / "stdout",
           err = dir.dir() / "stderr";
  writeFile(in, input);
  std::string command = "BBSHOST_PASSWORD_COST=minimum " + quoted(kBbshost);
  for (const std::string& arg : args) command += " " + quoted(arg);
  command += " <" + quoted(in.string()) + " >" + quoted(out.string()) + " 2>" +
             quoted(err.string());
  int status = std::system(command.c_str());
  Outcome run;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temporary directory whose "root" is not made yet.
class EmptyDir : public TestRoot {
 public:
  EmptyDir() { fs::remove_all(root()); }
};

TEST(CliInit, LaysOutARootAndRefusesAnExistingOne) {
  EmptyDir dir;
  std::string root = dir.root().string();
  Outcome run = bbshost(dir, {"init", root});
  ASSERT_EQ(run.code, 0) << run.err;
  for (const char* name : {"bbshost.conf", "host.db", "USERS.DAT", "TORVSH.DAT",
                           "TORVSH.MCV", "TORVSH.MDF"}) {
    EXPECT_TRUE(fs::is_regular_file(dir.root() / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir.root() / "TORVSH" / "DATA"));
  EXPECT_TRUE(fs::is_directory(dir.root() / "MAIL"));
  EXPECT_EQ(readFile(dir.root() / "TORVSH.MCV"),
            readFile(fs::path(TORVS_MODULE_DIR) / "TORVSH.MCV"));
  EXPECT_NE(readFile(dir.root() / "bbshost.conf")
                .find("path = " +
                      (fs::path(TORVS_MODULE_DIR) / "TORVSH.so").string()),
            std::string::npos);

  std::string conf = readFile(dir.root() / "bbshost.conf");
  Outcome again = bbshost(dir, {"init", root});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "bbshost: " + root + " exists and is not empty\n");
  EXPECT_EQ(readFile(dir.root() / "bbshost.conf"), conf);
}

TEST(CliInit, ModuleOptionAndUsageErrors) {
  EmptyDir dir;
  Outcome missing = bbshost(
      dir, {"init", dir.root().string(), "--module", "/nonexistent/TORVSH.so"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("no module file /nonexistent/TORVSH.so"),
            std::string::npos);

  EXPECT_EQ(bbshost(dir, {}).code, 2);
  EXPECT_EQ(bbshost(dir, {"frobnicate"}).code, 2);
  EXPECT_EQ(bbshost(dir, {"user", "add", dir.root().string()}).code, 2);
  Outcome help = bbshost(dir, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("logon"), std::string::npos);
}

TEST(CliUsers, AddReadsThePasswordFromStdinAndNeverShowsIt) {
  TestRoot dir;
  std::string root = dir.root().string();
  const std::string password = "Pa55-unique-word";
  Outcome add = bbshost(
      dir,
      {"user", "add", root, "ALICE", "--password-stdin", "--age", "34", "--sex",
       "F", "--class", "STAFF", "--key", "SYSOP", "--key", "BETA"},
      password + "\n");
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out.find(password), std::string::npos);
  EXPECT_EQ(add.err.find(password), std::string::npos);
  Outcome bob =
      bbshost(dir, {"user", "add", root, "bob", "--password-stdin"}, "other\n");
  ASSERT_EQ(bob.code, 0) << bob.err;

  Outcome list = bbshost(dir, {"user", "list", root});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(lines(list.out),
            (std::vector<std::string>{"ALICE\t34\tF\tSTAFF\tBETA,SYSOP",
                                      "bob\t0\tM\tUSER\t"}));

  for (const auto& entry : fs::recursive_directory_iterator(dir.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readFile(entry.path()).find(password), std::string::npos)
        << entry.path();
  }

  Outcome duplicate =
      bbshost(dir, {"user", "add", root, "alice", "--password-stdin"}, "x\n");
  EXPECT_EQ(duplicate.code, 1);
  Outcome reserved = bbshost(
      dir, {"user", "add", root, "Torvish_User_Name", "--password-stdin"},
      "x\n");
  EXPECT_EQ(reserved.code, 1);
  EXPECT_EQ(reserved.err,
            "bbshost: the user-id Torvish_User_Name is reserved\n");

  Outcome removed = bbshost(dir, {"user", "remove", root, "BOB"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed BOB\n");
  EXPECT_EQ(lines(bbshost(dir, {"user", "list", root}).out),
            (std::vector<std::string>{"ALICE\t34\tF\tSTAFF\tBETA,SYSOP"}));
  EXPECT_EQ(bbshost(dir, {"user", "remove", root, "BOB"}).code, 1);
  EXPECT_EQ(
      bbshost(dir, {"user", "add", root, "CAROL", "--password-stdin"}).code, 1)
      << "no password line";
}

TEST(CliEndToEnd, LogonDeliversListsAuditsAndCleansUp) {
  TestRoot dir;
  std::string root = dir.root().string();
  ASSERT_EQ(bbshost(dir,
                    {"user", "add", root, "ALICE", "--password-stdin", "--age",
                     "30", "--sex", "F"},
                    "pw\n")
                .code,
            0);
  dir.storeMailing({.id = 100, .topic = "First news", .text = "One\rTwo"});
  dir.storeMailing({.id = 101, .active = 0, .topic = "Held back"});
  dir.storeMailing({.id = 102, .topic = "Men only", .sex = 0});
  dir.storeMailing({.id = 103,
                    .from = "EDITOR",
                    .topic = "With a file",
                    .attachmentName = "report.txt",
                    .receipt = 1});
  writeFile(dir.root() / "TORVSH" / "DATA" / "103.ATT", "file bytes\n");

  Outcome logon = bbshost(dir, {"logon", root, "ALICE"});
  ASSERT_EQ(logon.code, 0) << logon.err;
  EXPECT_EQ(
      lines(logon.out),
      (std::vector<std::string>{"delivered 1: SYSOP -> ALICE  First news",
                                "delivered 2: EDITOR -> ALICE  With a file"}));

  Outcome list = bbshost(dir, {"mail", "list", root, "alice"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(lines(list.out),
            (std::vector<std::string>{
                "1\tSYSOP\tALICE\tFirst news\t05/17/24\t10:30:00\t0\t\t-",
                "2\tEDITOR\tALICE\tWith a file\t05/17/24\t10:30:00\t240\t"
                "REPORT.TXT\tfile"}));

  Outcome show = bbshost(dir, {"mail", "show", root, "ALICE", "1"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out,
            "Mail: 1\nFrom: SYSOP\nTo: ALICE\nTopic: First news\n"
            "Distribution: ALL\nDate: 05/17/24 10:30:00\nFlags: 0\n"
            "Attachment: none\n\nOne\nTwo\n");
  EXPECT_EQ(bbshost(dir, {"mail", "show", root, "ALICE", "9"}).code, 1);

  Outcome audit = bbshost(dir, {"audit", root});
  ASSERT_EQ(audit.code, 0) << audit.err;
  std::vector<std::string> entries = lines(audit.out);
  ASSERT_EQ(entries.size(), 2u) << audit.out;
  EXPECT_NE(
      entries[0].find("\tPelmora Sent\tUser-ID: ALICE -> First news          "),
      std::string::npos)
      << entries[0];
  EXPECT_NE(
      entries[1].find("\tPelmora Sent\tUser-ID: ALICE -> With a file         "),
      std::string::npos)
      << entries[1];

  Outcome second = bbshost(dir, {"logon", root, "ALICE"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");

  Outcome cleanup = bbshost(dir, {"cleanup", root});
  ASSERT_EQ(cleanup.code, 0) << cleanup.err;
  EXPECT_EQ(dir.storedMailings(), (std::vector<int32_t>{100, 102, 103}))
      << "the held mailing is swept";
  // The mail keeps its own copy of the attachment.
  EXPECT_EQ(bbshost(dir, {"mail", "list", root, "ALICE"}).out, list.out);
}

TEST(CliEndToEnd, UnknownUsersAreRefused) {
  TestRoot dir;
  std::string root = dir.root().string();
  for (auto args : std::vector<std::vector<std::string>>{
           {"logon", root, "NOBODY"},
           {"mail", "list", root, "NOBODY"},
           {"mail", "show", root, "NOBODY", "1"}}) {
    Outcome run = bbshost(dir, args);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_EQ(run.err, "bbshost: no such user: NOBODY\n") << args[0];
  }
}

TEST(CliStartup, AModuleWithoutStartupRoutineIsReportedExactly) {
  TestRoot dir;
  std::string root = dir.root().string();
  ASSERT_EQ(
      bbshost(dir, {"user", "add", root, "ALICE", "--password-stdin"}, "pw\n")
          .code,
      0);
  dir.setModules("[module.BROKEN]\npath = " + kNoInit.string() + "\n");
  for (auto args : std::vector<std::vector<std::string>>{
           {"logon", root, "ALICE"}, {"cleanup", root}, {"serve", root}}) {
    Outcome run = bbshost(dir, args);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_EQ(run.err,
              "bbshost: no start-up routine _INIT__no_init_module in " +
                  kNoInit.string() + "\n")
        << args[0];
  }
}

}  // namespace
}  // namespace bbs::testing
