/*
 * Tests the built bbshost from outside: each case runs it through the shell on a temporary root
 * and compares the exit code, the output and the files it leaves. The helper bbshost() does each
 * run and gathers the result in an Outcome. State passes from one run to the next only through the
 * root on disk, so the order of commands within a test matters, while each test has a root of its
 * own. The exit codes checked are 0 for success, 1 for a command that was refused or failed, and 2
 * for wrong usage.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

const std::string kBbshost = std::string(TORVS_BIN_DIR) + "/bbshost";
// A module that lacks the start-up routine, used to see how the program reports that.
const fs::path kNoInit = fs::path(TORVS_TEST_MODULE_DIR) / "no_init_module.so";

struct Outcome {
  // Stays -1 when the program was ended by a signal rather than by its own exit.
  int code = -1;
  std::string out;
  std::string err;
};

// Inside single quotes the shell takes each character as it is, except the quote itself. That one
// is written by closing the quotes, adding an escaped quote and opening them again: it's becomes
// 'it'\''s'.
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
  // The input file is written even when the input is empty, so a program that asks for a line gets
  // the end of the file instead of waiting on a terminal.
  writeFile(in, input);
  // Set in front of the command, the variable holds for that one run and leaves the test's own
  // environment alone.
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

// The newline that ends the text adds no empty entry, while an empty line in the middle gives one.
// Comparing the whole list therefore also finds lines too many or too few.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temporary directory whose "root" is not made yet.
class EmptyDir : public TestRoot {
 public:
  // The base class has already made the root when this runs, so it is removed again to let init
  // start from nothing.
  EmptyDir() { fs::remove_all(root()); }
};

// ALICE, 30, F, with a password of eight characters.
Outcome addAlice(const TestRoot& dir) {
  // The password has just the 8 characters that the program asks for, so this also covers the
  // shortest one it accepts.
  return bbshost(dir,
                 {"user", "add", dir.root().string(), "ALICE",
                  "--password-stdin", "--age", "30", "--sex", "F"},
                 "password\n");
}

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

  // Kept from before the second init, to show that the refusal did not write the file anew.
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
  // A module that cannot be found is a failure of the command, so the code is 1; the incomplete or
  // unknown commands below are usage errors and give 2.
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
  // An unusual word, so that finding it in the output or in a file cannot be chance.
  const std::string password = "Pa55-unique-word";
  Outcome add = bbshost(
      dir,
      {"user", "add", root, "ALICE", "--password-stdin", "--age", "34", "--sex",
       "F", "--class", "STAFF", "--key", "SYSOP", "--key", "BETA"},
      password + "\n");
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out.find(password), std::string::npos);
  EXPECT_EQ(add.err.find(password), std::string::npos);
  // Checks what add does with small letters and a missing option: the user-id keeps its spelling,
  // the sex m is listed as M, and without --class the account gets USER.
  Outcome bob = bbshost(dir,
                        {"user", "add", root, "bob", "--password-stdin",
                         "--age", "0", "--sex", "m"},
                        "other-word\n");
  ASSERT_EQ(bob.code, 0) << bob.err;

  Outcome list = bbshost(dir, {"user", "list", root});
  ASSERT_EQ(list.code, 0) << list.err;
  // The fields are parted by tabs. The keys are listed in sorted order, though SYSOP was given
  // before BETA, and an account without keys still has the tab before its empty last field.
  EXPECT_EQ(lines(list.out),
            (std::vector<std::string>{"ALICE\t34\tF\tSTAFF\tBETA,SYSOP",
                                      "bob\t0\tM\tUSER\t"}));

  // Reads each file under the root, databases included, so the password must not be stored in
  // plain text anywhere in it.
  for (const auto& entry : fs::recursive_directory_iterator(dir.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readFile(entry.path()).find(password), std::string::npos)
        << entry.path();
  }

  // These arguments are complete and valid, so the two runs that use them can fail only because of
  // what comes on standard input: first nothing, then seven characters.
  const std::vector<std::string> carol = {
      "user",  "add", root,    "CAROL", "--password-stdin",
      "--age", "20",  "--sex", "F"};
  // "alice" differs from the stored ALICE only in case and is still a duplicate. The password is
  // long enough, so it cannot be the reason for the refusal.
  Outcome duplicate = bbshost(dir,
                              {"user", "add", root, "alice", "--password-stdin",
                               "--age", "1", "--sex", "F"},
                              "long-enough\n");
  EXPECT_EQ(duplicate.code, 1);
  EXPECT_EQ(bbshost(dir, carol).code, 1) << "no password line";
  Outcome shortPassword = bbshost(dir, carol, "seven77\n");
  EXPECT_EQ(shortPassword.code, 1);
  EXPECT_EQ(shortPassword.err,
            "bbshost: a password has at least 8 characters\n");
  for (const char* missing : {"--age", "--sex"}) {
    std::vector<std::string> args = {"user", "add", root, "DAVE",
                                     "--password-stdin"};
    // Each turn gives the other option, so that just the named one is missing: for --age the run
    // gets --sex M, for --sex it gets --age 20.
    args.push_back(std::string(missing) == "--age" ? "--sex" : "--age");
    args.push_back(std::string(missing) == "--age" ? "M" : "20");
    Outcome run = bbshost(dir, args, "long-enough\n");
    EXPECT_EQ(run.code, 2) << missing;
    EXPECT_NE(run.err.find(std::string(missing) + " is required"),
              std::string::npos)
        << run.err;
  }
  // The runs refused above must leave no account behind, not even a partial one.
  Outcome after = bbshost(dir, {"user", "list", root});
  EXPECT_EQ(after.out.find("CAROL"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("DAVE"), std::string::npos) << after.out;

  Outcome reserved = bbshost(dir,
                             {"user", "add", root, "Torvish_User_Name",
                              "--password-stdin", "--age", "1", "--sex", "M"},
                             "long-enough\n");
  EXPECT_EQ(reserved.code, 1);
  EXPECT_EQ(reserved.err,
            "bbshost: the user-id Torvish_User_Name is reserved\n");

  // BOB finds the account bob, and the answer shows the stored spelling, not the one typed.
  Outcome removed = bbshost(dir, {"user", "remove", root, "BOB"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed bob\n");
  EXPECT_EQ(lines(bbshost(dir, {"user", "list", root}).out),
            (std::vector<std::string>{"ALICE\t34\tF\tSTAFF\tBETA,SYSOP"}));
  // The same command fails once the account is gone.
  EXPECT_EQ(bbshost(dir, {"user", "remove", root, "BOB"}).code, 1);
}

TEST(CliUsers, ShowSetPasswdAndDelChangeOneAccount) {
  TestRoot dir;
  std::string root = dir.root().string();
  ASSERT_EQ(bbshost(dir,
                    {"user", "add", root, "Alice", "--password-stdin", "--age",
                     "30", "--sex", "F", "--key", "GOLD"},
                    "first-password\n")
                .code,
            0);
  // The account was added as Alice; the other commands find it in any case and print it as it was
  // stored.
  Outcome shown = bbshost(dir, {"user", "show", root, "ALICE"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "User-id: Alice\nAge: 30\nSex: F\nClass: USER\nKeys: GOLD\n");

  // A successful set prints the account in the layout of show, so its output can serve below as
  // the expected state.
  Outcome set = bbshost(
      dir, {"user", "set", root, "alice", "--age", "31", "--sex", "m",
            "--class", "STAFF", "--add-key", "SYSOP", "--remove-key", "GOLD"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out,
            "User-id: Alice\nAge: 31\nSex: M\nClass: STAFF\nKeys: SYSOP\n");
  // A bad name changes nothing at all.
  Outcome bad = bbshost(dir, {"user", "set", root, "Alice", "--age", "50",
                              "--add-key", "no good"});
  EXPECT_EQ(bad.code, 1);
  // The age of 50 was valid by itself, yet it must not have been stored: the command applies all
  // its changes or none.
  EXPECT_EQ(bbshost(dir, {"user", "show", root, "Alice"}).out, set.out);

  Outcome tooShort = bbshost(dir, {"user", "passwd", root, "Alice"}, "short\n");
  EXPECT_EQ(tooShort.code, 1);
  EXPECT_EQ(tooShort.err, "bbshost: a password has at least 8 characters\n");
  Outcome passwd =
      bbshost(dir, {"user", "passwd", root, "Alice"}, "second-password\n");
  ASSERT_EQ(passwd.code, 0) << passwd.err;
  EXPECT_EQ(passwd.out, "password of Alice changed\n");
  {
    // Opens the root inside the test to try both passwords against the stored account. The block
    // ends before the next command, so the host is closed by then.
    auto host = dir.open();
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->accounts().verify("Alice", "first-password").value());
    EXPECT_TRUE(host->accounts().verify("Alice", "second-password").value());
  }

  Outcome del = bbshost(dir, {"user", "del", root, "ALICE"});
  ASSERT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "removed Alice\n");
  EXPECT_EQ(bbshost(dir, {"user", "list", root}).out, "");
  // The input line is there for passwd, which reads a password; all four commands must name the
  // missing user and not complain about something else.
  for (const char* command : {"show", "del", "passwd", "set"}) {
    Outcome gone =
        bbshost(dir, {"user", command, root, "ALICE"}, "whatever1\n");
    EXPECT_EQ(gone.code, 1) << command;
    EXPECT_EQ(gone.err, "bbshost: no such user: ALICE\n") << command;
  }
}

TEST(CliUsage, VersionUnknownCommandsAndUnknownConfigurationKeys) {
  TestRoot dir;
  std::string root = dir.root().string();
  Outcome version = bbshost(dir, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("bbshost ") + TORVS_VERSION + "\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown first word is answered with the top-level commands, an unknown word after user with
  // the commands of user only. Both lists are compared in full, so a new command has to be added
  // here as well.
  for (const Case& c : std::vector<Case>{
           {{"frobnicate"},
            "bbshost: unknown command \"frobnicate\"; the commands are: "
            "init, user, serve, logon, mail, audit, cleanup, backup, restore, who, "
            "status, kick, ban (see --help)\n"},
           {{"user", "frob", root, "X"},
            "bbshost: unknown command \"user frob\"; the commands are: "
            "add, list, show, del, passwd, set (see --help)\n"},
       }) {
    Outcome run = bbshost(dir, c.args);
    EXPECT_EQ(run.code, 2) << c.args[0];
    EXPECT_EQ(run.err, c.err);
  }

  const fs::path conf = dir.root() / "bbshost.conf";
  const std::string good = readFile(conf);
  // Each addition has one mistake, and it stands on the last line. The valid lines before it, such
  // as signup = yes, show that the section itself is known.
  for (const auto& [extra, message] :
       std::vector<std::pair<std::string, std::string>>{
           {"[host]\nmax_mail_txt = 5\n",
            "unknown key \"max_mail_txt\" in [host]"},
           {"[telnet]\nsignup = yes\nsign_up = yes\n",
            "unknown key \"sign_up\" in [telnet]"},
           {"[telent]\n", "unknown section [telent]"},
           {"[transfer]\nidle_s = 30\nmax_upload = 5\n",
            "unknown key \"max_upload\" in [transfer]"},
       }) {
    // Each turn starts again from the good configuration, so an earlier mistake cannot cause a
    // later message. The stream is closed at the end of the statement, before the program reads
    // the file.
    std::ofstream(conf) << good << extra;
    // The offending line is the last one added.
    const auto line = std::count(good.begin(), good.end(), '\n') +
                      std::count(extra.begin(), extra.end(), '\n');
    // Listing users has nothing to do with the keys at fault, so the refusal must come from
    // reading the configuration itself.
    Outcome run = bbshost(dir, {"user", "list", root});
    EXPECT_EQ(run.code, 1) << extra;
    EXPECT_EQ(run.err, "bbshost: " + conf.string() + ":" +
                           std::to_string(line) + ": " + message + "\n");
  }
}

TEST(CliEndToEnd, LogonDeliversListsAuditsAndCleansUp) {
  TestRoot dir;
  std::string root = dir.root().string();
  ASSERT_EQ(addAlice(dir).code, 0);
  // Four mailings, of which ALICE, who is F, gets two: 101 is not active and 102 is for the other
  // sex. The carriage return in the text of 100 is there to see how mail show prints it.
  dir.storeMailing({.id = 100, .topic = "First news", .text = "One\rTwo"});
  dir.storeMailing({.id = 101, .active = 0, .topic = "Held back"});
  dir.storeMailing({.id = 102, .topic = "Men only", .sex = 0});
  dir.storeMailing({.id = 103,
                    .from = "EDITOR",
                    .topic = "With a file",
                    .attachmentName = "report.txt",
                    .receipt = 1});
  // The attachment of a mailing is stored under the mailing's number, here 103, and not under the
  // name that the reader sees.
  writeFile(dir.root() / "TORVSH" / "DATA" / "103.ATT", "file bytes\n");

  Outcome logon = bbshost(dir, {"logon", root, "ALICE"});
  ASSERT_EQ(logon.code, 0) << logon.err;
  // The numbers 1 and 2 are places in the user's mail, not the numbers of the mailings 100 and
  // 103.
  EXPECT_EQ(
      lines(logon.out),
      (std::vector<std::string>{"delivered 1: SYSOP -> ALICE  First news",
                                "delivered 2: EDITOR -> ALICE  With a file"}));

  Outcome list = bbshost(dir, {"mail", "list", root, "alice"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The last two fields are the attachment's name, shown in capitals though it was stored as
  // report.txt, and whether there is a file; a mail without one has an empty name and a dash.
  EXPECT_EQ(lines(list.out),
            (std::vector<std::string>{
                "1\tSYSOP\tALICE\tFirst news\t05/17/24\t10:30:00\t0\t\t-",
                "2\tEDITOR\tALICE\tWith a file\t05/17/24\t10:30:00\t240\t"
                "REPORT.TXT\tfile"}));

  Outcome show = bbshost(dir, {"mail", "show", root, "ALICE", "1"});
  ASSERT_EQ(show.code, 0) << show.err;
  // The carriage return in the stored text comes out as a line break, and the last line is ended
  // too.
  EXPECT_EQ(show.out,
            "Mail: 1\nFrom: SYSOP\nTo: ALICE\nTopic: First news\n"
            "Distribution: ALL\nDate: 05/17/24 10:30:00\nFlags: 0\n"
            "Attachment: none\n\nOne\nTwo\n");
  EXPECT_EQ(bbshost(dir, {"mail", "show", root, "ALICE", "9"}).code, 1);

  Outcome audit = bbshost(dir, {"audit", root});
  ASSERT_EQ(audit.code, 0) << audit.err;
  std::vector<std::string> entries = lines(audit.out);
  // Only deliveries are recorded, one entry each; the two mailings that ALICE did not get leave no
  // trace. The assertion also guards the two index reads below.
  ASSERT_EQ(entries.size(), 2u) << audit.out;
  // The blanks after the topic belong to the entry: it is filled up to at least 20 characters,
  // here 10 of text and 10 blanks, and 11 and 9 in the next one.
  EXPECT_NE(
      entries[0].find("\tPelmora Sent\tUser-ID: ALICE -> First news          "),
      std::string::npos)
      << entries[0];
  EXPECT_NE(
      entries[1].find("\tPelmora Sent\tUser-ID: ALICE -> With a file         "),
      std::string::npos)
      << entries[1];

  // What has been delivered once is not delivered again, so a second logon succeeds and prints
  // nothing.
  Outcome second = bbshost(dir, {"logon", root, "ALICE"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");

  // Gives the held mailing 101 a file of its own, so the cleanup has one record and one file to
  // remove.
  writeFile(dir.root() / "TORVSH" / "DATA" / "101.ATT", "held file\n");
  Outcome cleanup = bbshost(dir, {"cleanup", root});
  ASSERT_EQ(cleanup.code, 0) << cleanup.err;
  EXPECT_EQ(
      cleanup.out,
      "TORVSH: removed 1 record(s) and 1 file(s)\nnightly cleanup done\n");
  EXPECT_FALSE(fs::exists(dir.root() / "TORVSH" / "DATA" / "101.ATT"));
  std::vector<std::string> trail = lines(bbshost(dir, {"audit", root}).out);
  // Taking the last entry of an empty list would be undefined, so the test stops here if there is
  // none.
  ASSERT_FALSE(trail.empty());
  EXPECT_NE(trail.back().find(
                "\tNightly cleanup\tTORVSH: removed 1 record(s) and 1 file(s)"),
            std::string::npos)
      << trail.back();
  // 102 stays although ALICE never got it: the cleanup goes by the mailing's own state, not by who
  // has received it.
  EXPECT_EQ(dir.storedMailings(), (std::vector<int32_t>{100, 102, 103}))
      << "the held mailing is swept";
  // The mail keeps its own copy of the attachment.
  EXPECT_EQ(bbshost(dir, {"mail", "list", root, "ALICE"}).out, list.out);
}

TEST(CliEndToEnd, UnknownUsersAreRefused) {
  TestRoot dir;
  std::string root = dir.root().string();
  // The root holds no such account, and the three commands that take a user must all refuse it in
  // the same words. The last one also names a mail, but the missing user is reported first.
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
  // With ALICE in place, a logon cannot fail for want of the user, so the message about the module
  // is the one to expect.
  ASSERT_EQ(addAlice(dir).code, 0);
  dir.setModules("[module.BROKEN]\npath = " + kNoInit.string() + "\n");
  // A serve that did start would keep the test waiting, since the shell returns only when the
  // program ends; here it has to give up at start-up as the other two do.
  for (auto args : std::vector<std::vector<std::string>>{
           {"logon", root, "ALICE"}, {"cleanup", root}, {"serve", root}}) {
    Outcome run = bbshost(dir, args);
    EXPECT_EQ(run.code, 1) << args[0];
    // The name of the missing routine is made from the module's file name without its ending:
    // no_init_module.so gives _INIT__no_init_module.
    EXPECT_EQ(run.err,
              "bbshost: no start-up routine _INIT__no_init_module in " +
                  kNoInit.string() + "\n")
        << args[0];
  }
}

}  // namespace
}  // namespace bbs::testing
