// torvs-ctl end to end against a running host: its output and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include "cs/cs_host.h"

namespace cstest {
namespace {

struct CtlRun {
  int code = -1;
  std::string out, err;
};

class Ctl : public ::testing::Test {
 protected:
  Ctl() {
    makeRoot(dir_.path());
    runner_ = std::make_unique<HostRunner>(dir_.path());
  }

  CtlRun ctl(std::vector<std::string> args, const std::string& user = kOperator,
             const std::string& password = kOperatorPassword) {
    const fs::path out = work_.path() / "out", err = work_.path() / "err";
    std::vector<std::string> argv = {
        (fs::path(TORVS_BIN_DIR) / "torvs-ctl").string(),
        "--host",
        "127.0.0.1",
        "--port",
        std::to_string(runner_->port()),
        "--user",
        user};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"TORVS_PASSWORD=" + password,
                                    "TORVS_HOME=" + work_.path().string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    CtlRun run;
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(),
                    envp.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
  }

  TempDir dir_, work_;
  std::unique_ptr<HostRunner> runner_;
};

TEST_F(Ctl, ManagesAMailingFromAddToTruedel) {
  CtlRun added =
      ctl({"add", "--topic", "Spring sale", "--text", "Hi all", "--days", "10",
           "--min-age", "18", "--receipt", "--hold"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "100\n");

  CtlRun list = ctl({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("ID")) << list.out;
  EXPECT_NE(list.out.find("\n100  NO "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Spring sale"), std::string::npos);

  CtlRun get = ctl({"get", "100"});
  ASSERT_EQ(get.code, 0) << get.err;
  for (const char* line :
       {"Topic:        Spring sale\n", "Min age:      18\n",
        "Days active:  10\n", "Receipt:      YES\n", "Text:\nHi all\n"}) {
    EXPECT_NE(get.out.find(line), std::string::npos) << line << get.out;
  }

  EXPECT_EQ(ctl({"del", "100"}).out, "live\n");
  EXPECT_EQ(ctl({"del", "100"}).out, "held\n");

  const fs::path file = work_.path() / "flyer.pdf";
  writeFile(file, std::string("%PDF\0\x01\x02 flyer", 13));
  CtlRun attach = ctl({"attach", "100", file.string()});
  ASSERT_EQ(attach.code, 0) << attach.err;
  EXPECT_EQ(attach.out, "OK\n");
  EXPECT_EQ(readFile(dir_.path() / "TORVSH" / "DATA" / "100.ATT"),
            readFile(file));
  EXPECT_NE(ctl({"list"}).out.find("\n100  YES"), std::string::npos);

  CtlRun del = ctl({"truedel", "100"});
  EXPECT_EQ(del.code, 0);
  EXPECT_EQ(del.out, "deleted\n");
  EXPECT_EQ(ctl({"truedel", "100"}).out, "not stored\n");
  EXPECT_EQ(ctl({"get", "100"}).code, 3);
  EXPECT_EQ(ctl({"list"}).code, 3);
}

// More mailings than one list reply holds (about 90 characters each with
// a 50-character topic, so about 360 in the 32 KB reply) are all listed.
TEST_F(Ctl, ListShowsEveryMailingBeyondOneReply) {
  constexpr int kMailings = 800;
  {
    auto kit = logIn(*runner_);
    Mailing mailing;
    mailing.topic = std::string(50, 'T');
    for (int i = 0; i < kMailings; ++i)
      ASSERT_EQ(add(*kit, mailing, "-1"), 100 + i);
  }
  CtlRun list = ctl({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  std::vector<std::string> ids;
  std::istringstream lines(list.out);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line))
    ids.push_back(line.substr(0, line.find(' ')));
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMailings));
  for (int i = 0; i < kMailings; ++i)
    EXPECT_EQ(ids[static_cast<size_t>(i)], std::to_string(100 + i));
}

TEST_F(Ctl, AddWithAnAttachmentUploadsItAndGoesLive) {
  const fs::path file = work_.path() / "notes.txt";
  writeFile(file, "attached notes\n");
  CtlRun added =
      ctl({"add", "--topic", "With file", "--attach", file.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "100\n");
  EXPECT_EQ(readFile(dir_.path() / "TORVSH" / "DATA" / "100.ATT"),
            "attached notes\n");
  CtlRun get = ctl({"get", "100"});
  EXPECT_NE(get.out.find("Active:       YES\n"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("Attachment:   notes.txt\n"), std::string::npos);
}

TEST_F(Ctl, ExitCodesTellRefusalsFromFailedLogons) {
  CtlRun bad = ctl({"list"}, kOperator, "not-the-password");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("invalid user-id or password"), std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out, "");

  CtlRun unknown = ctl({"list"}, "NOBODY", "x");
  EXPECT_EQ(unknown.code, 1);

  CtlRun user = ctl({"defaults"}, kUser, kUserPassword);
  EXPECT_EQ(user.code, 3) << user.err;

  CtlRun defaults = ctl({"defaults"});
  EXPECT_EQ(defaults.code, 0) << defaults.err;
  EXPECT_NE(defaults.out.find("From:"), std::string::npos);
}

}  // namespace
}  // namespace cstest
