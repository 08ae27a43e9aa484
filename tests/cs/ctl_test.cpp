// torvs-ctl end to end against a running host: its output and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bbshost/mail/mail_store.h"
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
    bbs::ClientServerOptions options = testOptions();
    options.maxUploadBytes = 1000;
    runner_ = std::make_unique<HostRunner>(dir_.path(), options);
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
  EXPECT_EQ(attach.out, "attached flyer.pdf to mailing 100; it is live\n");
  EXPECT_EQ(readFile(dir_.path() / "TORVSH" / "DATA" / "100.ATT"),
            readFile(file));
  EXPECT_NE(ctl({"list"}).out.find("\n100  YES"), std::string::npos);

  CtlRun del = ctl({"truedel", "100"});
  EXPECT_EQ(del.code, 0);
  EXPECT_EQ(del.out, "deleted\n");
  EXPECT_EQ(ctl({"truedel", "100"}).out, "not stored\n");
  EXPECT_EQ(ctl({"get", "100"}).code, 4);
  EXPECT_EQ(ctl({"list"}).code, 4);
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
  EXPECT_EQ(user.code, 5) << user.err;

  CtlRun defaults = ctl({"defaults"});
  EXPECT_EQ(defaults.code, 0) << defaults.err;
  EXPECT_NE(defaults.out.find("From:"), std::string::npos);
}

TEST_F(Ctl, EachCauseHasItsMessageAndExitCode) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of stderr
    std::string user = kOperator, password = kOperatorPassword;
  };
  const fs::path big = work_.path() / "big.bin";
  writeFile(big, std::string(2000, 'b'));
  const std::vector<Case> cases = {
      {"nothing stored", {"list"}, 4, "torvs-ctl: no mailing is stored yet"},
      {"no such mailing", {"get", "123"}, 4, "torvs-ctl: no such mailing: 123"},
      {"hold of no mailing",
       {"hold", "123"},
       4,
       "torvs-ctl: no such mailing: 123"},
      {"attach to no mailing",
       {"attach", "123", big.string()},
       4,
       "torvs-ctl: no such mailing: 123"},
      {"update of no mailing",
       {"add", "--id", "123", "--topic", "x"},
       4,
       "torvs-ctl: no such mailing: 123"},
      {"no operator key",
       {"list"},
       5,
       "torvs-ctl: the account ALICE lacks the operator key; the host "
       "refuses it every request",
       kUser,
       kUserPassword},
      {"wrong password",
       {"list"},
       1,
       "torvs-ctl: the host refused the login of SYSOP: invalid user-id or "
       "password",
       kOperator,
       "not-the-password"},
      {"admits nobody",
       {"add", "--min-age", "21", "--max-age", "0"},
       7,
       "torvs-ctl: warning: a minimum age of 21 with a maximum of 0 admits "
       "nobody"},
      {"minimum above maximum",
       {"add", "--min-age", "40", "--max-age", "30"},
       7,
       "torvs-ctl: warning: the minimum age 40 is above the maximum 30: it "
       "admits nobody"},
      {"topic cut",
       {"add", "--topic", std::string(60, 't')},
       7,
       "torvs-ctl: warning: the topic will be cut to 50 characters (kept: \"" +
           std::string(40, 't') + "...\")"},
      {"over the upload limit",
       {"add", "--attach", big.string()},
       6,
       "torvs-ctl: the file is over the host's upload limit of 1000 bytes"},
  };
  for (const Case& c : cases) {
    CtlRun run = ctl(c.args, c.user, c.password);
    EXPECT_EQ(run.code, c.code) << c.what << "\n" << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << c.what;
  }
  // Nothing was stored by the refused adds but the held one whose upload
  // failed, and the tool said so.
  CtlRun list = ctl({"list"});
  EXPECT_EQ(list.out.find("\n101"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\n100  NO "), std::string::npos) << list.out;
  CtlRun again = ctl({"add", "--attach", big.string()});
  EXPECT_NE(again.err.find("torvs-ctl: mailing 101 is stored held, without "
                           "its attachment; send the file with: torvs-ctl "
                           "attach 101 FILE"),
            std::string::npos)
      << again.err;

  CtlRun forced = ctl({"add", "--min-age", "21", "--max-age", "0", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, "102\n");
}

TEST_F(Ctl, HoldAndReleaseStayPutWhenRepeated) {
  ASSERT_EQ(ctl({"add", "--topic", "Steady"}).out, "100\n");
  for (const char* verb : {"hold", "hold", "release", "release", "hold"}) {
    const bool hold = std::string(verb) == "hold";
    CtlRun run = ctl({verb, "100"});
    ASSERT_EQ(run.code, 0) << verb << run.err;
    EXPECT_EQ(run.out, hold ? "held\n" : "live\n") << verb;
    EXPECT_NE(
        ctl({"get", "100"})
            .out.find(hold ? "Active:       NO\n" : "Active:       YES\n"),
        std::string::npos)
        << verb;
    EXPECT_EQ(run.err.find("the next nightly cleanup removes it") !=
                  std::string::npos,
              hold)
        << verb;
  }
}

TEST_F(Ctl, AttachThenALogonDeliversTheFileUnderItsShortName) {
  ASSERT_EQ(
      ctl({"add", "--topic", "Our catalogue", "--text", "See the file"}).out,
      "100\n");
  const fs::path file = work_.path() / "catalogue.zip";
  writeFile(file, "PK catalogue bytes");
  CtlRun attach = ctl({"attach", "100", file.string()});
  ASSERT_EQ(attach.code, 0) << attach.err;
  EXPECT_EQ(attach.out, "attached CATALO~1.ZIP to mailing 100; it is live\n");
  EXPECT_EQ(attach.err,
            "torvs-ctl: note: the attachment name catalogue.zip is stored as "
            "CATALO~1.ZIP (the record holds 12 characters)\n");

  auto alice = logIn(*runner_, kUser, kUserPassword);
  ASSERT_TRUE(runner_->callbacksFinished());
  auto mails = runner_->onLoop([&] {
    auto list = runner_->host().mail().list(kUser);
    return list ? list.value() : std::vector<bbs::StoredMail>{};
  });
  ASSERT_EQ(mails.size(), 1u) << ctl({"get", "100"}).out;
  EXPECT_EQ(mails[0].topic, "Our catalogue");
  EXPECT_EQ(mails[0].attachmentName, "CATALO~1.ZIP");
  ASSERT_FALSE(mails[0].filePath.empty());
  EXPECT_EQ(readFile(dir_.path() / mails[0].filePath), "PK catalogue bytes");
}

}  // namespace
}  // namespace cstest
