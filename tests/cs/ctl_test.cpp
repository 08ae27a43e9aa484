// torvs-ctl end to end against a running host: its output and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

#include "bbshost/mail/mail_store.h"
#include "client/kit/attach_flow.h"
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
       "torvs-ctl: big.bin is 2000 bytes, over the host's upload limit of "
       "1000 bytes; nothing is stored"},
  };
  for (const Case& c : cases) {
    CtlRun run = ctl(c.args, c.user, c.password);
    EXPECT_EQ(run.code, c.code) << c.what << "\n" << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << c.what;
  }
  // Nothing was stored by the refused adds, the one over the upload limit
  // included.
  CtlRun list = ctl({"list"});
  EXPECT_EQ(list.code, 4) << list.out;

  CtlRun forced = ctl({"add", "--min-age", "21", "--max-age", "0", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, "100\n");
}

// What the host holds after an attach that cannot go through is what it
// held before, and the tool says so; a caller never gets a mail that names
// a file it does not get.
TEST_F(Ctl, AnAttachThatFailsLeavesTheMailingAsItWas) {
  const fs::path data = dir_.path() / "TORVSH" / "DATA";
  const fs::path small = work_.path() / "small.txt";
  const fs::path huge = work_.path() / "huge.bin";
  writeFile(small, "small!");
  writeFile(huge, std::string(2000, 'h'));
  ASSERT_EQ(ctl({"add", "--topic", "Prices", "--text", "See the file"}).out,
            "100\n");
  ASSERT_EQ(ctl({"attach", "100", small.string()}).code, 0);
  ASSERT_EQ(ctl({"add", "--topic", "Held", "--text", "Later", "--hold"}).out,
            "101\n");
  ASSERT_EQ(ctl({"attach", "101", small.string()}).code, 0);
  ASSERT_EQ(ctl({"hold", "101"}).code, 0);

  struct Case {
    const char* id;
    const char* active;
    std::string err;
  };
  const Case cases[] = {
      {"100", "YES",
       "torvs-ctl: huge.bin is 2000 bytes, over the host's upload limit of "
       "1000 bytes; mailing 100 is unchanged\n"},
      {"101", "NO",
       "torvs-ctl: huge.bin is 2000 bytes, over the host's upload limit of "
       "1000 bytes; mailing 101 is unchanged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string before = ctl({"get", c.id}).out;
    CtlRun attach = ctl({"attach", c.id, huge.string()});
    EXPECT_EQ(attach.code, 6);
    EXPECT_EQ(attach.out, "");
    EXPECT_EQ(attach.err, c.err);
    const std::string after = ctl({"get", c.id}).out;
    EXPECT_EQ(after, before);
    EXPECT_NE(after.find(std::string("Active:       ") + c.active + "\n"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("small.txt"), std::string::npos) << after;
    EXPECT_EQ(after.find("huge.bin"), std::string::npos) << after;
    EXPECT_EQ(readFile(data / (std::string(c.id) + ".ATT")), "small!");
  }

  // A new mailing over the limit is not stored at all.
  CtlRun added =
      ctl({"add", "--topic", "Huge", "--text", "x", "--attach", huge.string()});
  EXPECT_EQ(added.code, 6);
  EXPECT_EQ(added.out, "");
  EXPECT_NE(added.err.find("; nothing is stored\n"), std::string::npos)
      << added.err;
  EXPECT_EQ(ctl({"get", "102"}).code, 4);

  auto alice = logIn(*runner_, kUser, kUserPassword);
  ASSERT_TRUE(runner_->callbacksFinished());
  auto mails = runner_->onLoop([&] {
    auto list = runner_->host().mail().list(kUser);
    return list ? list.value() : std::vector<bbs::StoredMail>{};
  });
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].attachmentName, "SMALL.TXT");
  EXPECT_EQ(readFile(dir_.path() / mails[0].filePath), "small!");
}

// The host refuses the file after the add (here its limit changed after
// the file was checked against it): the mailing is put back exactly as it was,
// and a new one is kept held without an attachment, as the tool says.
TEST_F(Ctl, AnUploadRefusedAfterTheAddPutsTheMailingBack) {
  const fs::path small = work_.path() / "small.txt";
  writeFile(small, "small!");
  ASSERT_EQ(ctl({"add", "--topic", "Prices", "--text", "See the file"}).out,
            "100\n");
  ASSERT_EQ(ctl({"attach", "100", small.string()}).code, 0);
  const std::string before = ctl({"get", "100"}).out;

  auto operatorKit = logIn(*runner_, kOperator, kOperatorPassword);
  ASSERT_NE(operatorKit, nullptr);
  const fs::path grows = work_.path() / "grows.bin";
  writeFile(grows, "tiny");
  core::AddFields fields;
  {
    auto got = operatorKit->request("sa:torvsh_get 100");
    ASSERT_EQ(got.kind, kit::Reply::Kind::kText);
    auto parsed = core::fieldsFromDetail(got.text);
    ASSERT_TRUE(parsed);
    fields = *parsed;
  }
  fields.attachment = "grows.bin";
  runner_->onLoop([&] { runner_->service().setMaxUploadBytes(2); });
  kit::AttachOutcome o =
      kit::storeThenUpload(*operatorKit, fields, 100, grows.string());
  EXPECT_EQ(o.cause, kit::AttachOutcome::Cause::kTooLarge);
  EXPECT_TRUE(o.unchanged);
  EXPECT_EQ(o.message,
            "the upload of grows.bin failed: the file is over the host's "
            "upload limit of 2 bytes; mailing 100 is unchanged (live, "
            "attachment small.txt)");
  EXPECT_EQ(ctl({"get", "100"}).out, before);

  fields.text = "New one\r";
  o = kit::storeThenUpload(*operatorKit, fields, std::nullopt, grows.string());
  EXPECT_EQ(o.cause, kit::AttachOutcome::Cause::kTooLarge);
  ASSERT_TRUE(o.id);
  EXPECT_EQ(*o.id, 101);
  EXPECT_EQ(o.message,
            "the upload of grows.bin failed: the file is over the host's "
            "upload limit of 2 bytes; mailing 101 is stored held, without an "
            "attachment");
  const std::string added = ctl({"get", "101"}).out;
  EXPECT_NE(added.find("Active:       NO\n"), std::string::npos) << added;
  EXPECT_EQ(added.find("grows"), std::string::npos) << added;
  EXPECT_EQ(added.find("GROWS"), std::string::npos) << added;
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

namespace cstest {
namespace {

class CtlOverTls : public Ctl {
 protected:
  CtlOverTls() {
    runner_.reset();
    bbs::ClientServerOptions o = testOptions();
    o.listen = "tls:127.0.0.1:0";
    runner_ = std::make_unique<HostRunner>(dir_.path(), o);
  }
};

TEST_F(CtlOverTls, RecordsANewCertificateOnlyWhenToldAndChecksItLater) {
  // No terminal to ask on: an unknown certificate is refused.
  CtlRun refused = ctl({"--tls", "defaults"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("is not known"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(work_.path() / "known_certs"));

  CtlRun accepted = ctl({"--tls", "--accept-new-cert", "defaults"});
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("SYSOP"), std::string::npos) << accepted.out;
  EXPECT_NE(readFile(work_.path() / "known_certs").find("sha256:"),
            std::string::npos);

  CtlRun known = ctl({"--tls", "defaults"});
  EXPECT_EQ(known.code, 0) << known.err;

  CtlRun wrongPin =
      ctl({"--fingerprint", "sha256:" + std::string(64, 'a'), "defaults"});
  EXPECT_EQ(wrongPin.code, 1);
  EXPECT_NE(wrongPin.err.find("certificate has changed"), std::string::npos)
      << wrongPin.err;
  CtlRun badPin = ctl({"--fingerprint", "md5:00", "defaults"});
  EXPECT_EQ(badPin.code, 2);
}

}  // namespace
}  // namespace cstest

namespace cstest {
namespace {

TEST_F(Ctl, AddTellsTheAudienceAndAudienceAndExplainShowIt) {
  // SYSOP (M, 40) and ALICE (F, 30) are the accounts.
  CtlRun women =
      ctl({"add", "--topic", "Women", "--text", "Hi", "--sex", "female"});
  ASSERT_EQ(women.code, 0) << women.err;
  EXPECT_EQ(women.out, "100\n");
  EXPECT_EQ(women.err,
            "torvs-ctl: 1 account(s) will get mailing 100 at their next "
            "logon\n");

  CtlRun nobody = ctl({"add", "--topic", "Teens", "--text", "Hi", "--min-age",
                       "13", "--max-age", "19"});
  ASSERT_EQ(nobody.code, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "101\n");
  EXPECT_NE(nobody.err.find("warning: no account will get mailing 101"),
            std::string::npos)
      << nobody.err;

  CtlRun held = ctl({"add", "--topic", "Later", "--text", "Hi", "--hold"});
  ASSERT_EQ(held.code, 0) << held.err;
  EXPECT_NE(held.err.find("mailing 102 is held: 2 account(s) fit it"),
            std::string::npos)
      << held.err;

  // A draft is previewed without being stored.
  CtlRun draft = ctl({"add", "--topic", "Draft", "--text", "Hi", "--sex",
                      "male", "--preview", "--tsv"});
  ASSERT_EQ(draft.code, 0) << draft.err;
  EXPECT_EQ(draft.out,
            "live\tYES\nexamined\t2\nfitting\t1\nwill_get\t1\n"
            "already_past\t0\nwill\tSYSOP\n");
  EXPECT_EQ(ctl({"get", "103"}).code, 4);

  CtlRun table = ctl({"audience", "100"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("Will get it at next logon:   1\n  ALICE\n"),
            std::string::npos)
      << table.out;
  CtlRun tsv = ctl({"audience", "100", "--tsv"});
  ASSERT_EQ(tsv.code, 0) << tsv.err;
  EXPECT_EQ(tsv.out,
            "live\tYES\nexamined\t2\nfitting\t1\nwill_get\t1\n"
            "already_past\t0\nwill\tALICE\n");

  CtlRun why = ctl({"explain", "100", "SYSOP", "--tsv"});
  ASSERT_EQ(why.code, 0) << why.err;
  EXPECT_NE(why.out.find("sex\tFEMALE\tM\tNO\n"), std::string::npos) << why.out;
  // SYSOP's own logons through torvs-ctl have moved his mark past it.
  EXPECT_NE(why.out.find("mark_past\tYES\nverdict\tDOES NOT FIT\nreasons\tsex "
                         "M is not FEMALE; mark 102 is at or past 100: "
                         "already examined\n"),
            std::string::npos)
      << why.out;
  CtlRun whyTable = ctl({"explain", "100", "ALICE"});
  ASSERT_EQ(whyTable.code, 0) << whyTable.err;
  EXPECT_NE(whyTable.out.find("WILL GET IT: fits every test"),
            std::string::npos)
      << whyTable.out;

  EXPECT_EQ(ctl({"explain", "100", "NOBODY"}).code, 3);
  EXPECT_EQ(ctl({"audience", "999"}).code, 4);

  // Nobody has logged on but SYSOP, whom none of them fitted.
  CtlRun stats = ctl({"stats", "100", "--tsv"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  EXPECT_EQ(stats.out,
            "id\t100\nstored\tYES\nproduced\t0\nread\t0\nreceipts\t0\n"
            "last_sent\t\n");
  CtlRun gone = ctl({"stats", "999"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_NE(gone.out.find("999 (no longer stored)"), std::string::npos)
      << gone.out;
}

}  // namespace
}  // namespace cstest
