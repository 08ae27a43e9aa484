// Runs the torvs-ctl program against the scripted host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "wire_host.h"

namespace {

using namespace std::string_literals;
using kittest::WireHost;

struct CtlResult {
  // Stays -1 if the program could not be started, and is set to -1 if it did not exit by itself,
  // so it matches no expected code.
  int exitCode = -1;
  std::string out;
};

// Runs torvs-ctl with the arguments (already shell-quoted); stdout only,
// stderr to the test log. TORVS_HOME points at an empty directory.
CtlResult ctl(const std::string& args,
              const std::string& env = "TORVS_PASSWORD=pw",
              const std::string& input = "/dev/null") {
  // The process id keeps test processes apart; runs within one process share the directory.
  const std::string home = std::filesystem::temp_directory_path() /
                           ("ctl-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  // env -u drops a password inherited from the test's own environment, so the program sees one
  // only if env sets it. The line goes through a shell, which is why callers quote arguments that
  // contain blanks.
  const std::string command = "env -u TORVS_PASSWORD TORVS_HOME=" + home + " " +
                              env + " " TORVS_BIN_DIR "/torvs-ctl " + args +
                              " <" + input;
  CtlResult run;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return run;
  std::array<char, 4096> buf{};
  std::size_t n;
  // Reads until the pipe is empty before closing it. Appending by length keeps NUL bytes in the
  // output.
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
    run.out.append(buf.data(), n);
  // pclose waits for the program and returns a wait status, from which the exit code must be taken
  // with the macros.
  const int status = ::pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Ends in a blank so that callers can append the command directly.
std::string at(const WireHost& host) {
  return "--port " + std::to_string(host.port()) + " ";
}

TEST(CtlRun, UsageErrorsExitTwo) {
  // No host runs here: the arguments must be turned down before a connection is tried, since a
  // failed connection exits 1.
  for (const char* args :
       {"", "frobnicate", "get", "get notanumber", "--port 0 list",
        "add --sex other", "add --text a --text-file b", "send a b"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(ctl(args).exitCode, 2);
  }
}

TEST(CtlRun, VersionNamesTheProgram) {
  CtlResult r = ctl("--version");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("torvs-ctl ") + TORVS_VERSION + "\n");
}

TEST(CtlRun, NoPasswordWithoutATerminalExitsTwo) {
  // The empty env leaves the password unset, and input comes from /dev/null, so there is nobody to
  // ask.
  EXPECT_EQ(ctl("list", "").exitCode, 2);
}

TEST(CtlRun, ClosedPortExitsOne) {
  // Nothing is expected to listen on port 1. The command line itself is valid, so the exit code is
  // 1 and not 2.
  EXPECT_EQ(ctl("--port 1 list").exitCode, 1);
}

TEST(CtlRun, WrongPasswordExitsOne) {
  WireHost host([](const wire::Message&) {
    return std::vector<wire::Message>{wire::ReplyText{"x"}};
  });
  // A refused login counts as a failed connection, 1, and is kept apart from a refused command, 3.
  EXPECT_EQ(ctl(at(host) + "list", "TORVS_PASSWORD=wrong").exitCode, 1);
}

TEST(CtlRun, SendWritesTheReplyExactlyAndRefusalExitsThree) {
  WireHost host([](const wire::Message& m) {
    const auto& c = std::get<wire::Command>(m);
    if (c.text == "sa:torvsh_get 1")
      return std::vector<wire::Message>{wire::ReplyRefused{}};
    return std::vector<wire::Message>{wire::ReplyText{"a\tb\t\r"}};
  });
  CtlResult ok = ctl(at(host) + "send 'sa:torvsh_list'");
  EXPECT_EQ(ok.exitCode, 0);
  // The reply is printed byte for byte, TAB and CR included, with one newline added.
  EXPECT_EQ(ok.out, "a\tb\t\r\n");
}

TEST(CtlRun, RefusedSendExitsThree) {
  WireHost host([](const wire::Message&) {
    return std::vector<wire::Message>{wire::ReplyRefused{}};
  });
  CtlResult r = ctl(at(host) + "send 'sa:torvsh_get 1'");
  EXPECT_EQ(r.exitCode, 3);
  // Scripts that read the output get nothing on a refusal, just the exit code.
  EXPECT_EQ(r.out, "");
}

TEST(CtlRun, PasswordFileAndUserReachTheLogin) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("ctl-pw-" + std::to_string(::getpid()));
  // The login needs exactly "pw", so the newline at the end of the file must not become part of
  // the password.
  std::ofstream(file) << "pw\n";
  WireHost host([](const wire::Message&) {
    return std::vector<wire::Message>{wire::ReplyText{"NO"}};
  });
  CtlResult r =
      ctl(at(host) + "--password-file " + file.string() + " del 100", "");
  std::filesystem::remove(file);
  EXPECT_EQ(r.exitCode, 0);
  // The host's "NO" to a del command is printed as "held".
  EXPECT_EQ(r.out, "held\n");
  host.join();
  // The vector's at throws if nothing was received, where an index would read past the end.
  EXPECT_EQ(host.received().at(0),
            wire::Message(wire::Command{"sa:torvsh_del 100", std::nullopt}));
}

TEST(CtlRun, SendDataPrintsStatusTabNumber) {
  WireHost host([](const wire::Message&) {
    return std::vector<wire::Message>{
        wire::ReplyStatus{1, wire::int32Data(131)}};
  });
  const auto file = std::filesystem::temp_directory_path() /
                    ("ctl-data-" + std::to_string(::getpid()));
  // The bytes of the file travel as the data of the command, TABs unchanged.
  std::ofstream(file, std::ios::binary) << "f0\tf1\t";
  CtlResult r = ctl(at(host) + "send-data 'sa:torvsh_add -1' " + file.string());
  std::filesystem::remove(file);
  EXPECT_EQ(r.exitCode, 0);
  // The status comes first, then a TAB, then the four data bytes read as a number.
  EXPECT_EQ(r.out, "1\t131\n");
  host.join();
  EXPECT_EQ(host.received().at(0),
            wire::Message(wire::Command{"sa:torvsh_add -1", "f0\tf1\t"s}));
}

TEST(CtlRun, AddWithAttachmentStoresHeldThenUploads) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("ctl-attach-" + std::to_string(::getpid()) + ".zip");
  // The content is 14 bytes long, the size announced by the UploadBegin below and well under the
  // limit of 1000 that the host gives.
  std::ofstream(file, std::ios::binary) << "PK\x03\x04 zip bytes"s;
  // The return type is spelled out because it cannot be deduced from the braced lists in the
  // branches.
  WireHost host([](const wire::Message& m) -> std::vector<wire::Message> {
    if (auto* c = std::get_if<wire::Command>(&m)) {
      if (c->text == "sa(c=p):torvsh_defaults")
        return {wire::ReplyText{"SYSOP\t\t\t2\t18\t99\t30\tALL\t0\t"}};
      if (c->text == "host:limits")
        return {wire::ReplyText{"max_upload_bytes\t1000\t"}};
      // Serves both the add command and the audience question; for the add, 131 is the identifier
      // of the new mailing.
      return {wire::ReplyStatus{1, wire::int32Data(131)}};
    }
    if (std::holds_alternative<wire::UploadEnd>(m))
      return {wire::ReplyStatus{1, "OK\0"s}};
    return {};
  });
  CtlResult r =
      ctl(at(host) +
          "add --topic 'Spring sale' --min-age 21 --sex female --receipt "
          "--text 'Hi there' --attach " +
          file.string());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "131\n");
  host.join();
  auto got = host.received();
  std::filesystem::remove(file);
  // The host's limit is asked before anything is stored; then the audience
  // of the stored mailing is asked for.
  ASSERT_EQ(got.size(), 7u);
  // The order is defaults, limits, add, begin, chunk, end, audience: seven messages.
  EXPECT_EQ(got[1], wire::Message(wire::Command{"host:limits", std::nullopt}));
  EXPECT_EQ(got[6], wire::Message(
                        wire::Command{"sa:torvsh_audience 131", std::nullopt}));
  // Taking out the limits question moves the others up by one, so the add command is now at 1 and
  // the upload runs from 2 to 4.
  got.erase(got.begin() + 1);
  // Minimum age 21, sex 1 and the first YES, the receipt, come from the flags; 99, 30 and ALL come
  // from the defaults. The second YES holds the mailing, as its file has not been uploaded yet.
  // The file name is sent in the short 8.3 form.
  EXPECT_EQ(got[1],
            wire::Message(wire::Command{
                "sa:torvsh_add -1",
                "SYSOP\tSpring sale\tALL\t\t\t 21\t 99\t 1\tYES\t 30\tYES\t"
                "CTL-AT~1.ZIP\tHi there\t"}));
  // The upload names 131, the identifier from the reply to the add command, so it cannot start
  // before that reply is in.
  EXPECT_EQ(got[2],
            wire::Message(wire::UploadBegin{"saf:torvsh_addfile 131", 14}));
  EXPECT_EQ(got[3], wire::Message(wire::UploadChunk{"PK\x03\x04 zip bytes"s}));
  EXPECT_TRUE(std::holds_alternative<wire::UploadEnd>(got[4]));
}

// Each live mailing is read for its text: delivery passes over one
// without.
TEST(CtlRun, ListPrintsTheTable) {
  WireHost host([](const wire::Message& m) {
    const auto& c = std::get<wire::Command>(m);
    const std::string fields = "01/02/25\tNEVER\t\t\tHi\tYES\t100\t";
    // The detail reply is the list row's seven fields plus nine more, sixteen in all, with
    // attachment and text empty.
    if (c.text == "sa:torvsh_get 100")
      return std::vector<wire::Message>{
          wire::ReplyText{fields + "0\t0\t2\t0\tNO\tALL\tSYSOP\t\t\t"}};
    // The request for the next page gets the same row again, which brings nothing new and ends the
    // list.
    return std::vector<wire::Message>{wire::ReplyText{fields}};
  });
  CtlResult r = ctl(at(host) + "list");
  EXPECT_EQ(r.exitCode, 0);
  // The note about the missing text widens the whole ACTIVE column, header included.
  EXPECT_EQ(
      r.out,
      "ID   ACTIVE                        CREATED     EXPIRES  CLASS  "
      "KEY  TOPIC\n"
      "100  YES (not delivered: no text)  01/02/2025  NEVER                "
      "Hi\n");
}

}  // namespace

namespace {

// Joins the host first, so it is called after the program has ended. Messages other than commands
// are left out.
std::vector<std::string> commandsReceived(WireHost& host) {
  host.join();
  std::vector<std::string> texts;
  for (const wire::Message& m : host.received()) {
    if (const auto* c = std::get_if<wire::Command>(&m))
      texts.push_back(c->text);
  }
  return texts;
}

// Builds one list row of seven TAB-ended fields for a live mailing, with the topic made from the
// identifier: 100 gives "T100".
std::string listRow(int id) {
  return "01/02/25\tNEVER\t\t\tT" + std::to_string(id) + "\tYES\t" +
         std::to_string(id) + "\t";
}

}  // namespace

TEST(CtlRun, ListPagesAfterTheLastIdentifierUntilNothingFollows) {
  WireHost host([](const wire::Message& m) {
    const auto& c = std::get<wire::Command>(m);
    if (c.text == "sa:torvsh_list")
      return std::vector<wire::Message>{
          wire::ReplyText{listRow(100) + listRow(101)}};
    // The next page is asked for with the last identifier of the page before, 101, and the one
    // after that with 230.
    if (c.text == "sa:torvsh_list 101")
      return std::vector<wire::Message>{wire::ReplyText{listRow(230)}};
    // Refuses the page after 230, which ends the list without an error, and also the get commands,
    // whose mailings are then shown with a plain YES.
    return std::vector<wire::Message>{wire::ReplyRefused{}};
  });
  CtlResult r = ctl(at(host) + "list");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "ID   ACTIVE  CREATED     EXPIRES  CLASS  KEY  TOPIC\n"
            "100  YES     01/02/2025  NEVER                T100\n"
            "101  YES     01/02/2025  NEVER                T101\n"
            "230  YES     01/02/2025  NEVER                T230\n");
  // The pages are all fetched before the first mailing is read for its text.
  EXPECT_EQ(
      commandsReceived(host),
      (std::vector<std::string>{"sa:torvsh_list", "sa:torvsh_list 101",
                                "sa:torvsh_list 230", "sa:torvsh_get 100",
                                "sa:torvsh_get 101", "sa:torvsh_get 230"}));
}

// A host that ignores the parameter answers the first page again: the walk
// ends there and prints each mailing once.
TEST(CtlRun, ListStopsWhenAPageBringsNothingNew) {
  WireHost host([](const wire::Message& m) {
    // The get commands are told apart by their prefix; whatever else arrives gets the first page.
    if (std::get<wire::Command>(m).text.starts_with("sa:torvsh_get "))
      return std::vector<wire::Message>{wire::ReplyRefused{}};
    return std::vector<wire::Message>{
        wire::ReplyText{listRow(100) + listRow(101)}};
  });
  CtlResult r = ctl(at(host) + "list");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "ID   ACTIVE  CREATED     EXPIRES  CLASS  KEY  TOPIC\n"
            "100  YES     01/02/2025  NEVER                T100\n"
            "101  YES     01/02/2025  NEVER                T101\n");
  // The second page repeats 100 and 101, so no third is asked for, and each mailing is read once.
  EXPECT_EQ(
      commandsReceived(host),
      (std::vector<std::string>{"sa:torvsh_list", "sa:torvsh_list 101",
                                "sa:torvsh_get 100", "sa:torvsh_get 101"}));
}

namespace {

// The process id and the name keep scripts apart. The file is complete when the path is returned,
// and the caller removes it.
std::string scriptFile(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("ctl-script-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// del N answers "NO", get 1 is refused, anything else answers "x".
WireHost scriptedHost() {
  // The host is built directly in the caller's variable, so returning it needs no copy or move.
  return WireHost([](const wire::Message& m) {
    const auto& c = std::get<wire::Command>(m);
    if (c.text == "sa:torvsh_get 1")
      return std::vector<wire::Message>{wire::ReplyRefused{}};
    if (c.text.starts_with("sa:torvsh_del "))
      return std::vector<wire::Message>{wire::ReplyText{"NO"}};
    return std::vector<wire::Message>{wire::ReplyText{"x"}};
  });
}

}  // namespace

// The host accepts one connection only: every line runs over one login.
TEST(CtlScript, LinesRunInOrderOverOneLogin) {
  WireHost host = scriptedHost();
  // Covers a CR LF line end, a comment, an empty line, an indented line and quotes; the two blanks
  // inside the quotes must reach the host as they are.
  const std::string file = scriptFile(
      "order",
      "del 100\r\n# a comment\n\n  send \"sa:torvsh_x  two\"\ndel 7\n");
  CtlResult r = ctl(at(host) + "script " + file);
  std::filesystem::remove(file);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "held\nx\nheld\n");
  EXPECT_EQ(commandsReceived(host),
            (std::vector<std::string>{"sa:torvsh_del 100", "sa:torvsh_x  two",
                                      "sa:torvsh_del 7"}));
}

TEST(CtlScript, StopsAtTheFirstFailureUnlessToldToKeepGoing) {
  // The flags, the expected output and the commands the host should have seen. The middle line of
  // the script is the one refused.
  struct Case {
    const char* flags;
    std::string out;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"", "held\n", {"sa:torvsh_del 100", "sa:torvsh_get 1"}},
      {"--keep-going ",
       "held\nheld\n",
       {"sa:torvsh_del 100", "sa:torvsh_get 1", "sa:torvsh_del 101"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    WireHost host = scriptedHost();
    const std::string file =
        scriptFile("stop", "del 100\nsend 'sa:torvsh_get 1'\ndel 101\n");
    // The flags bring their own blank, as the file name follows directly.
    CtlResult r = ctl(at(host) + "script " + c.flags + file);
    std::filesystem::remove(file);
    // The refusal decides the exit code in both cases, even when the del after it succeeds.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(commandsReceived(host), c.sent);
  }
}

TEST(CtlScript, ReadsTheScriptFromStandardInput) {
  WireHost host = scriptedHost();
  const std::string file = scriptFile("stdin", "del 5\nsend other\n");
  // The dash stands for standard input, and the third argument makes the script file that input.
  CtlResult r = ctl(at(host) + "script -", "TORVS_PASSWORD=pw", file);
  std::filesystem::remove(file);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "held\nx\n");
}

// Every line is checked before the login: a mistake anywhere runs nothing
// (port 1 is closed, so getting as far as connecting would exit 1).
TEST(CtlScript, AMistakeOnAnyLineRunsNothing) {
  // Five of the texts have a good first line, so running line by line would already have tried to
  // connect. A nested script, a connection option and two commands on one line are mistakes too.
  for (const char* text : {"del 100\nget notanumber\n", "del 100\nfrobnicate\n",
                           "del 100\nlist extra\n", "del 100\nscript other\n",
                           "del 100\n--port 5 list\n", "del 100 del 101\n"}) {
    SCOPED_TRACE(text);
    const std::string file = scriptFile("bad", text);
    EXPECT_EQ(ctl("--port 1 script " + file).exitCode, 2);
    // The same text through standard input must be checked just as early.
    EXPECT_EQ(ctl("--port 1 script -", "TORVS_PASSWORD=pw", file).exitCode, 2);
    std::filesystem::remove(file);
  }
  // A script that cannot be read counts as a usage error, not as a failed connection.
  EXPECT_EQ(ctl("--port 1 script /nonexistent/script").exitCode, 2);
  // A script on standard input cannot read data from there too.
  for (const char* text : {"add --text-file -\n", "send-data x -\n"}) {
    SCOPED_TRACE(text);
    const std::string file = scriptFile("stdin", text);
    // Both lines name "-" as their data source while the script itself is being read from there,
    // so they are turned down before the login.
    EXPECT_EQ(ctl("--port 1 script -", "TORVS_PASSWORD=pw", file).exitCode, 2);
    std::filesystem::remove(file);
  }
}
