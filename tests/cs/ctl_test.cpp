// torvs-ctl end to end against a running host: its output and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "cs/cs_host.h"
#include "support/child_process.h"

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
    CtlRun run;
    run.code = bbs::testing::waitProcess(
        bbs::testing::startProcess(argv, env, "/dev/null", out, err));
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
