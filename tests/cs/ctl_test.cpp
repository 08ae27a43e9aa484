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

// The exit code and the captured output of one finished torvs-ctl process.
struct CtlRun {
  int code = -1;
  std::string out, err;
};

// Each test has its own root, host and work directory, so identifiers start at 100 in every one of
// them. runner_ is declared after dir_ and work_ and is therefore destroyed first: the host is
// stopped before its directories go.
class Ctl : public ::testing::Test {
 protected:
  Ctl() {
    makeRoot(dir_.path());
    bbs::ClientServerOptions options = testOptions();
    // Low enough that the tests' 2000-byte files are over the limit while their small ones fit.
    options.maxUploadBytes = 1000;
    runner_ = std::make_unique<HostRunner>(dir_.path(), options);
  }

  // Runs the real program and waits for it to end, so both output files are complete when read.
  // The child gets just the three variables below: the password travels in one, and TORVS_HOME
  // points into work_, where known_certs then appears. With /dev/null as input it has nobody to
  // ask. Each run overwrites the same two files, but the result holds copies, so earlier runs stay
  // usable.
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
    // The caller's arguments follow the connection options and may begin with further options,
    // such as --tls, before the verb.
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
  // Stored held, so the list below shows NO and the first del has something to make live.
  CtlRun added =
      ctl({"add", "--topic", "Spring sale", "--text", "Hi all", "--days", "10",
           "--min-age", "18", "--receipt", "--hold"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "100\n");

  CtlRun list = ctl({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("ID")) << list.out;
  // The leading newline ties the match to the start of a row, so 100 cannot be found inside
  // another column.
  EXPECT_NE(list.out.find("\n100  NO "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Spring sale"), std::string::npos);

  CtlRun get = ctl({"get", "100"});
  ASSERT_EQ(get.code, 0) << get.err;
  for (const char* line :
       {"Topic:        Spring sale\n", "Min age:      18\n",
        "Days active:  10\n", "Receipt:      YES\n", "Text:\nHi all\n"}) {
    EXPECT_NE(get.out.find(line), std::string::npos) << line << get.out;
  }

  // del switches the state: the mailing added with --hold becomes live, and the same command then
  // holds it again. The attach that follows therefore starts from a held mailing.
  EXPECT_EQ(ctl({"del", "100"}).out, "live\n");
  EXPECT_EQ(ctl({"del", "100"}).out, "held\n");

  const fs::path file = work_.path() / "flyer.pdf";
  // The length is given because the NUL after %PDF would end a plain C string: 4 + 3 + 6 = 13
  // bytes. It shows that the upload keeps binary data whole.
  writeFile(file, std::string("%PDF\0\x01\x02 flyer", 13));
  CtlRun attach = ctl({"attach", "100", file.string()});
  ASSERT_EQ(attach.code, 0) << attach.err;
  // Attaching also makes the held mailing live.
  EXPECT_EQ(attach.out, "attached flyer.pdf to mailing 100; it is live\n");
  // The host names the stored file after the mailing, 100.ATT, whatever the uploaded file was
  // called.
  EXPECT_EQ(readFile(dir_.path() / "TORVSH" / "DATA" / "100.ATT"),
            readFile(file));
  EXPECT_NE(ctl({"list"}).out.find("\n100  YES"), std::string::npos);

  CtlRun del = ctl({"truedel", "100"});
  EXPECT_EQ(del.code, 0);
  EXPECT_EQ(del.out, "deleted\n");
  // Deleting a second time reports the missing mailing with code 4 and leaves stdout empty, so a
  // script can tell it from "deleted".
  CtlRun again = ctl({"truedel", "100"});
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "torvs-ctl: no such mailing: 100\n");
  EXPECT_EQ(ctl({"get", "100"}).code, 4);
  // The only mailing is gone, and an empty store gives code 4 as well.
  EXPECT_EQ(ctl({"list"}).code, 4);
}

// More mailings than one list reply holds (about 90 characters each with
// a 50-character topic, so about 360 in the 32 KB reply) are all listed.
TEST_F(Ctl, ListShowsEveryMailingBeyondOneReply) {
  constexpr int kMailings = 800;
  {
    // One kit session adds all the mailings, which spares 800 process starts. The scope ends the
    // session before the list is taken.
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
  // The identifier is the text before the first blank of a row.
  while (std::getline(lines, line))
    ids.push_back(line.substr(0, line.find(' ')));
  // At about 360 mailings to a reply, 800 need three, so the list has to continue more than once.
  // The count rules out lost or repeated rows, and the loop below checks the order 100 to 899.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMailings));
  for (int i = 0; i < kMailings; ++i)
    EXPECT_EQ(ids[static_cast<size_t>(i)], std::to_string(100 + i));
}

TEST_F(Ctl, AddWithAnAttachmentUploadsItAndGoesLive) {
  const fs::path file = work_.path() / "notes.txt";
  writeFile(file, "attached notes\n");
  // No --text is given: the attachment alone makes the mailing live, but not deliverable.
  CtlRun added =
      ctl({"add", "--topic", "With file", "--attach", file.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "100\n");
  EXPECT_EQ(readFile(dir_.path() / "TORVSH" / "DATA" / "100.ATT"),
            "attached notes\n");
  CtlRun get = ctl({"get", "100"});
  // Live, though delivery passes over it: it has no text.
  EXPECT_NE(get.out.find("Active:       YES (not delivered: no text)\n"),
            std::string::npos)
      << get.out;
  EXPECT_NE(get.out.find("Attachment:   notes.txt\n"), std::string::npos);
}

TEST_F(Ctl, ExitCodesTellRefusalsFromFailedLogons) {
  // Code 1 stands for a logon that failed; an unknown account below gets the same code as a wrong
  // password.
  CtlRun bad = ctl({"list"}, kOperator, "not-the-password");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("invalid user-id or password"), std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out, "");

  CtlRun unknown = ctl({"list"}, "NOBODY", "x");
  EXPECT_EQ(unknown.code, 1);

  // ALICE's password is right, so the logon succeeds and the refusal comes from her missing
  // operator key: code 5, not 1.
  CtlRun user = ctl({"defaults"}, kUser, kUserPassword);
  EXPECT_EQ(user.code, 5) << user.err;

  CtlRun defaults = ctl({"defaults"});
  EXPECT_EQ(defaults.code, 0) << defaults.err;
  EXPECT_NE(defaults.out.find("From:"), std::string::npos);
}

// Runs a table of refused commands against one host. The cases share its store, so none of them
// may leave a mailing behind: the first expects an empty store, and so does the list after the
// loop.
TEST_F(Ctl, EachCauseHasItsMessageAndExitCode) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of stderr
    // Defaults let the cases name an account only where the logon itself is under test.
    std::string user = kOperator, password = kOperatorPassword;
  };
  // Twice the fixture's limit. "attach to no mailing" uses it too and still expects code 4, so the
  // missing mailing is reported ahead of the size.
  const fs::path big = work_.path() / "big.bin";
  writeFile(big, std::string(2000, 'b'));
  // Code 7 is a warning that stops the add unless --force is given. In "topic cut", 60 characters
  // are over the 50 that are kept, and the message quotes the first 40 of them followed by dots.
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
    // Compares the first line alone, so a case may print more below it.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << c.what;
  }
  // Nothing was stored by the refused adds, the one over the upload limit
  // included.
  CtlRun list = ctl({"list"});
  EXPECT_EQ(list.code, 4) << list.out;

  // The same ages that gave code 7 in the table are stored with --force. Identifier 100 shows that
  // the refused adds did not use one up.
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
  // Sets up one live and one held mailing, both with small.txt. Attaching makes 101 live, so it
  // has to be held again afterwards.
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
    // The full get output is taken before and after, so a change in any field it shows is noticed,
    // not just in the attachment.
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
    // The stored bytes must still be those of the first upload, as the record still names
    // small.txt.
    EXPECT_EQ(readFile(data / (std::string(c.id) + ".ATT")), "small!");
  }

  // A new mailing over the limit is not stored at all.
  CtlRun added =
      ctl({"add", "--topic", "Huge", "--text", "x", "--attach", huge.string()});
  EXPECT_EQ(added.code, 6);
  EXPECT_EQ(added.out, "");
  EXPECT_NE(added.err.find("; nothing is stored\n"), std::string::npos)
      << added.err;
  // 102 would have been the next identifier, so code 4 here confirms that nothing was stored.
  EXPECT_EQ(ctl({"get", "102"}).code, 4);

  // ALICE's logon sets off the delivery. The test waits for the callback sessions to end and then
  // reads her mail on the loop thread, which owns the host.
  auto alice = logIn(*runner_, kUser, kUserPassword);
  ASSERT_TRUE(runner_->callbacksFinished());
  auto mails = runner_->onLoop([&] {
    auto list = runner_->host().mail().list(kUser);
    // A failed listing becomes an empty one, which the size check below then reports.
    return list ? list.value() : std::vector<bbs::StoredMail>{};
  });
  // Only 100 is live; the held 101 must not produce a mail.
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

  // The test drives the kit itself, since the limit has to change between the logon and the
  // upload, which a single torvs-ctl run gives no chance to do.
  auto operatorKit = logIn(*runner_, kOperator, kOperatorPassword);
  ASSERT_NE(operatorKit, nullptr);
  const fs::path grows = work_.path() / "grows.bin";
  writeFile(grows, "tiny");
  core::AddFields fields;
  {
    // Starts from the stored fields, so the update differs from mailing 100 in its attachment name
    // alone.
    auto got = operatorKit->request("sa:torvsh_get 100");
    ASSERT_EQ(got.kind, kit::Reply::Kind::kText);
    auto parsed = core::fieldsFromDetail(got.text);
    ASSERT_TRUE(parsed);
    fields = *parsed;
  }
  fields.attachment = "grows.bin";
  // Set on the loop thread, where the service runs. The 4 bytes of grows.bin are now over the
  // limit of 2, though they were well under the earlier 1000.
  runner_->onLoop([&] { runner_->service().setMaxUploadBytes(2); });
  kit::AttachOutcome o =
      kit::storeThenUpload(*operatorKit, fields, 100, grows.string());
  EXPECT_EQ(o.cause, kit::AttachOutcome::Cause::kTooLarge);
  EXPECT_TRUE(o.unchanged);
  EXPECT_EQ(o.message,
            "the upload of grows.bin failed: the file is over the host's "
            "upload limit of 2 bytes; mailing 100 is unchanged (live, "
            "attachment small.txt)");
  // The add had already gone through when the upload was refused, so equal output means the old
  // fields and the old attachment were restored.
  EXPECT_EQ(ctl({"get", "100"}).out, before);

  // The carriage return ends a line in a mailing's text. Passing no identifier makes this a new
  // mailing, which has no earlier state to return to: it keeps its identifier 101 and stays held.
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
  // Searched in capitals as well, because attachment names can come back in upper case, as
  // SMALL.TXT does in a delivered mail.
  EXPECT_EQ(added.find("GROWS"), std::string::npos) << added;
}

TEST_F(Ctl, HoldAndReleaseStayPutWhenRepeated) {
  ASSERT_EQ(ctl({"add", "--topic", "Steady"}).out, "100\n");
  // Unlike del, these verbs set a state instead of switching it: a switch would answer "live" to
  // the second hold. The closing hold shows that the state can still change after the repeats.
  for (const char* verb : {"hold", "hold", "release", "release", "hold"}) {
    const bool hold = std::string(verb) == "hold";
    CtlRun run = ctl({verb, "100"});
    ASSERT_EQ(run.code, 0) << verb << run.err;
    EXPECT_EQ(run.out, hold ? "held\n" : "live\n") << verb;
    // The mailing has no text, so its live form carries the note about delivery.
    EXPECT_NE(
        ctl({"get", "100"})
            .out.find(hold ? "Active:       NO\n"
                           : "Active:       YES (not delivered: no text)\n"),
        std::string::npos)
        << verb;
    // The cleanup notice must come with each hold, a repeated one included, and with no release.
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
  // catalogue.zip has 13 characters, one more than the record holds, so it becomes CATALO~1.ZIP,
  // which has exactly 12.
  const fs::path file = work_.path() / "catalogue.zip";
  writeFile(file, "PK catalogue bytes");
  CtlRun attach = ctl({"attach", "100", file.string()});
  ASSERT_EQ(attach.code, 0) << attach.err;
  EXPECT_EQ(attach.out, "attached CATALO~1.ZIP to mailing 100; it is live\n");
  // The note goes to stderr and the exit code stays 0, so a shortened name does not count as a
  // failure.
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
  // filePath is relative to the host's root, hence the join with dir_.
  EXPECT_EQ(readFile(dir_.path() / mails[0].filePath), "PK catalogue bytes");
}

}  // namespace
}  // namespace cstest

namespace cstest {
namespace {

// Runs the same fixture against a host that listens with TLS.
class CtlOverTls : public Ctl {
 protected:
  CtlOverTls() {
    // The base constructor has already started a plain host on this root. It must be stopped
    // before the second one opens the same files; the accounts made there remain. ctl() asks
    // runner_ for the port on each run and so follows the change.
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
  // A refused certificate must leave no record, or the next run would accept it.
  EXPECT_FALSE(fs::exists(work_.path() / "known_certs"));

  // Accepting the certificate records its fingerprint, which is what lets the next run succeed
  // without the option.
  CtlRun accepted = ctl({"--tls", "--accept-new-cert", "defaults"});
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("SYSOP"), std::string::npos) << accepted.out;
  EXPECT_NE(readFile(work_.path() / "known_certs").find("sha256:"),
            std::string::npos);

  CtlRun known = ctl({"--tls", "defaults"});
  EXPECT_EQ(known.code, 0) << known.err;

  // A well-formed pin of 64 digits that does not match fails as a connection, code 1, even though
  // known_certs holds the right one. The md5 pin below is rejected as a bad argument, code 2.
  // Neither run gives --tls.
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

  // Neither 40 nor 30 lies within 13 to 19. The range itself makes sense, so the mailing is stored
  // with a warning and code 0, unlike the impossible ranges that give code 7.
  CtlRun nobody = ctl({"add", "--topic", "Teens", "--text", "Hi", "--min-age",
                       "13", "--max-age", "19"});
  ASSERT_EQ(nobody.code, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "101\n");
  EXPECT_NE(nobody.err.find("warning: no account will get mailing 101"),
            std::string::npos)
      << nobody.err;

  // With no limits set both accounts fit; a held mailing is counted too, but worded as not yet
  // going out.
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
  // 103 would have been the draft's identifier, had it been stored.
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

  // Two things keep SYSOP from mailing 100, his sex and his mark, and the verdict must list both.
  // The mark is 102 because that is the newest mailing stored when this run logged him on; the
  // previewed draft does not count.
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

  // Code 3 is for an unknown user and code 4 for an unknown mailing, so a script can tell which
  // argument was wrong.
  EXPECT_EQ(ctl({"explain", "100", "NOBODY"}).code, 3);
  EXPECT_EQ(ctl({"audience", "999"}).code, 4);

  // Nobody has logged on but SYSOP, whom none of them fitted.
  CtlRun stats = ctl({"stats", "100", "--tsv"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  EXPECT_EQ(stats.out,
            "id\t100\nstored\tYES\nproduced\t0\nread\t0\nreceipts\t0\n"
            "last_sent\t\n");
  // Mailing 100 has no mails either, but it is stored and gives code 0. 999 is neither stored nor
  // known from a mail, hence code 4.
  CtlRun gone = ctl({"stats", "999"});
  EXPECT_EQ(gone.code, 4);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err,
            "torvs-ctl: no such mailing: 999 (not stored, and no mail came of "
            "it)\n");
}

}  // namespace
}  // namespace cstest

namespace cstest {
namespace {

TEST_F(Ctl, AScriptLineWithAnUnterminatedQuoteRunsNothing) {
  const fs::path script = work_.path() / "mailings.txt";
  writeFile(script,
            "add --topic \"Fine\" --text x\n"
            "# a comment\n"
            "add --topic \"unterminated --text x\n");
  CtlRun run = ctl({"script", script.string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "torvs-ctl: " + script.string() +
                         " line 3: the quote \" at column 13 is not closed; "
                         "nothing was run\n");
  EXPECT_EQ(ctl({"list"}).code, 4);

  // Quotes of either kind keep blanks and join a word's parts; "" is an
  // empty word.
  writeFile(script,
            "add --topic 'Club \"night\"' --text \"say \\\"hi\\\"\" --dist "
            "\"\"\n"
            "add --topic=\"Spring sale\" --text x\n");
  CtlRun quoted = ctl({"script", script.string()});
  ASSERT_EQ(quoted.code, 0) << quoted.err;
  // One identifier is printed for each add, in script order. The first is 100 because the rejected
  // script stored nothing.
  EXPECT_EQ(quoted.out, "100\n101\n");
  // Single quotes keep the double quotes inside them, and a backslash does the same for a double
  // quote within double quotes.
  CtlRun first = ctl({"get", "100"});
  EXPECT_NE(first.out.find("Topic:        Club \"night\"\n"), std::string::npos)
      << first.out;
  // The empty word reaches the command as a value of its own: the distribution becomes empty
  // instead of keeping a default.
  EXPECT_NE(first.out.find("Distribution: \n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Text:\nsay \"hi\"\n"), std::string::npos)
      << first.out;
  EXPECT_NE(ctl({"get", "101"}).out.find("Topic:        Spring sale\n"),
            std::string::npos);
}

TEST_F(Ctl, LettersInANumberSayNotANumber) {
  // A number must be digits to its end: 1x is refused, not read as 1, and the last character of
  // 10O is a letter. Numbers that are well formed but too large get a message with the range
  // instead, 0 to 32767 for days and 32-bit for an ID.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"add", "--min-age", "abc"}, "--min-age: abc is not a number"},
      {{"add", "--max-age", "1x"}, "--max-age: 1x is not a number"},
      {{"add", "--days", "ten"}, "--days: ten is not a number"},
      {{"add", "--days", "40000"}, "--days: 40000 is not within 0 to 32767"},
      {{"add", "--id", "10O"}, "--id: 10O is not a number"},
      {{"get", "abc"}, "ID: abc is not a number"},
      {{"stats", "99999999999"},
       "ID: 99999999999 is not within -2147483648 to 2147483647"},
  };
  for (const auto& [args, message] : cases) {
    CtlRun run = ctl(args);
    EXPECT_EQ(run.code, 2) << message;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "torvs-ctl: " + message);
  }
  // None of the refused adds stored anything.
  EXPECT_EQ(ctl({"list"}).code, 4);
}

TEST_F(Ctl, UnknownCommandsAreNamedWithTheVerbMeant) {
  // Misspellings such as lsit lead to the nearest verb, and other words such as delete or withdraw
  // to the verb that does the job. A word that resembles nothing gets the whole list. The --tls
  // case runs against a plain host and still ends with code 2, so the verb is checked before any
  // connection is made.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"delete", "100"}, "unknown command 'delete'; did you mean truedel?"},
      {{"withdraw", "100"}, "unknown command 'withdraw'; did you mean hold?"},
      {{"lsit"}, "unknown command 'lsit'; did you mean list?"},
      {{"--tls", "relase", "100"},
       "unknown command 'relase'; did you mean release?"},
      {{"frobnicate"},
       "unknown command 'frobnicate'; the commands are send, send-data, "
       "upload, list, get, del, hold, release, truedel, defaults, attach, "
       "audience, explain, stats, add, script"},
  };
  for (const auto& [args, message] : cases) {
    CtlRun run = ctl(args);
    EXPECT_EQ(run.code, 2) << message;
    EXPECT_EQ(run.err, "torvs-ctl: " + message +
                           "\nRun with --help for more information.\n");
  }
  const fs::path script = work_.path() / "script.txt";
  writeFile(script, "list\ndelete 100\n");
  CtlRun run = ctl({"script", script.string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "torvs-ctl: " + script.string() +
                         " line 2: unknown command 'delete'; did you mean "
                         "truedel?\n");
}

// The module answers truedel of a mailing it does not hold with "YES",
// stats with "not stored", and the explainer with a bare refusal.
TEST_F(Ctl, AMissingMailingIsExitCodeFourForEveryVerb) {
  // With 100 stored, the failures below concern 999 itself and not an empty store.
  ASSERT_EQ(
      ctl({"add", "--topic", "Here", "--text", "Hi", "--sex", "female"}).code,
      0);
  // When both mailing and user are unknown, as in the fourth entry, the mailing is reported first:
  // code 4, not 3.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"truedel", "999"},
        std::vector<std::string>{"stats", "999"},
        std::vector<std::string>{"explain", "999", "SYSOP"},
        std::vector<std::string>{"explain", "999", "NOBODY"},
        std::vector<std::string>{"get", "999"},
        std::vector<std::string>{"audience", "999"}}) {
    CtlRun run = ctl(args);
    EXPECT_EQ(run.code, 4) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    // Compares the beginning only, as stats adds an explanation in brackets.
    EXPECT_TRUE(run.err.starts_with("torvs-ctl: no such mailing: 999"))
        << args[0] << ": " << run.err;
  }
  // The mailing exists this time, so the unknown user is what gets reported.
  CtlRun nobody = ctl({"explain", "100", "NOBODY"});
  EXPECT_EQ(nobody.code, 3);
  EXPECT_EQ(nobody.err, "torvs-ctl: no such user: NOBODY\n");

  // ALICE (and nobody else) gets mailing 100; once it is deleted its
  // statistics remain.
  auto alice = logIn(*runner_, kUser, kUserPassword);
  ASSERT_TRUE(runner_->callbacksFinished());
  CtlRun deleted = ctl({"truedel", "100"});
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted\n");
  CtlRun stats = ctl({"stats", "100"});
  EXPECT_EQ(stats.code, 0) << stats.err;
  // One mail was produced before the deletion, so stats still has something to show and succeeds,
  // while explain needs the stored mailing and ends with code 4.
  EXPECT_NE(stats.out.find("Mailing:          100 (no longer stored)\n"
                           "Mails produced:   1\n"),
            std::string::npos)
      << stats.out;
  CtlRun gone = ctl({"explain", "100", "ALICE"});
  EXPECT_EQ(gone.code, 4);
  EXPECT_EQ(gone.err, "torvs-ctl: no such mailing: 100\n");
}

// Delivery passes over a live mailing without a text; every tool says so.
TEST_F(Ctl, AllToolsAgreeThatALiveMailingWithoutTextIsNotDelivered) {
  CtlRun empty = ctl({"add", "--topic", "Empty"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "100\n");
  // The warning names the command that repairs it, and the mailing is stored all the same: code 0
  // and identifier 100.
  EXPECT_EQ(empty.err,
            "torvs-ctl: warning: mailing 100 is live but has no text: it is "
            "not delivered: no text; give it one with: torvs-ctl add --id 100 "
            "--text TEXT\n");
  ASSERT_EQ(ctl({"add", "--topic", "Full", "--text", "Hi"}).code, 0);
  ASSERT_EQ(ctl({"add", "--topic", "Held", "--hold"}).code, 0);

  CtlRun list = ctl({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The column is as wide as its longest entry, this one, so the two rows below are padded with
  // blanks to the same width.
  EXPECT_NE(list.out.find("\n100  YES (not delivered: no text)  "),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("\n101  YES                           "),
            std::string::npos)
      << list.out;
  // Mailing 102 has no text either, but it is held, so plain NO is enough and the note is left
  // out.
  EXPECT_NE(list.out.find("\n102  NO                            "),
            std::string::npos)
      << list.out;
  EXPECT_NE(ctl({"get", "100"})
                .out.find("Active:       YES (not delivered: no text)\n"),
            std::string::npos);
  EXPECT_NE(ctl({"get", "101"}).out.find("Active:       YES\n"),
            std::string::npos);

  // In audience and explain, "live" tells whether the mailing can be delivered, so it is NO where
  // the list shows YES with a note.
  EXPECT_NE(ctl({"audience", "100", "--tsv"}).out.find("live\tNO\n"),
            std::string::npos);
  CtlRun why = ctl({"explain", "100", "ALICE", "--tsv"});
  EXPECT_NE(why.out.find("live\tNO\n"), std::string::npos) << why.out;
  EXPECT_NE(why.out.find("reasons\thas no text\n"), std::string::npos)
      << why.out;
}

// The host writes two-digit years; 32767 days from today are past its
// last date, 12/31/2107, which it writes "12/31/07".
TEST_F(Ctl, TablesShowFourDigitYearsAndRawRepliesKeepTheHostsForm) {
  ASSERT_EQ(
      ctl({"add", "--topic", "Long", "--text", "Hi", "--days", "32767"}).code,
      0);
  CtlRun raw = ctl({"send", "sa:torvsh_get 100"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  // The raw reply starts with the creation date, eight characters such as 01/02/25, and a TAB. The
  // expiry therefore begins at offset 9, and nine characters from there take in its own TAB.
  const std::string created = raw.out.substr(0, raw.out.find('\t'));
  ASSERT_EQ(created.size(), 8u) << raw.out;
  EXPECT_EQ(raw.out.substr(9, 9), "12/31/07\t");

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int year = local.tm_year + 1900;
  // Created today, or (at midnight) the day before or after.
  std::vector<std::string> createdInFull;
  // Finds the century for the two-digit year by trying the years around today: 01/02/25 becomes
  // 01/02/2025 when 2025 is among the three. Neighbouring years differ in their last two digits,
  // so exactly one of them can match.
  for (int y : {year - 1, year, year + 1})
    if (std::to_string(y).substr(2) == created.substr(6))
      createdInFull.push_back(created.substr(0, 6) + std::to_string(y));
  ASSERT_EQ(createdInFull.size(), 1u) << created;

  CtlRun list = ctl({"list"});
  EXPECT_NE(
      list.out.find("\n100  YES     " + createdInFull[0] + "  12/31/2107  "),
      std::string::npos)
      << list.out;
  CtlRun get = ctl({"get", "100"});
  EXPECT_NE(get.out.find("Created:      " + createdInFull[0] +
                         "\nExpires:      12/31/2107\n"),
            std::string::npos)
      << get.out;
  CtlRun why = ctl({"explain", "100", "ALICE"});
  EXPECT_NE(why.out.find("Expires: 12/31/2107   "), std::string::npos)
      << why.out;
}

TEST_F(Ctl, StoredControlCharactersReachNoTerminalButSendStaysRaw) {
  // Holds a sequence that sets a terminal's title, two that change colour, and a two-byte UTF-8
  // letter that has to survive. The class in the add below is written as two literals because the
  // 1 would otherwise be read as part of the hex escape.
  const std::string topic = "\x1b]0;owned\x07\x1b[31mred\x1b[0m caf\xc3\xa9";
  ASSERT_EQ(ctl({"add", "--topic", topic, "--class",
                 "A\x9b"
                 "1m",
                 "--text", "line\x1b[2J one\nline two\x7f", "--force"})
                .code,
            0);
  CtlRun list = ctl({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // Each control byte turns into one question mark, so the bell and the escape after it give two
  // in a row. The rest of a sequence stays as harmless text.
  EXPECT_NE(list.out.find("?]0;owned??[31mred?[0m caf\xc3\xa9"),
            std::string::npos)
      << list.out;
  CtlRun get = ctl({"get", "100"});
  ASSERT_EQ(get.code, 0) << get.err;
  // The single byte 0x9b opens a control sequence without an escape character, so it has to be
  // replaced too.
  EXPECT_NE(get.out.find("Class:        A?1m\n"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("Text:\nline?[2J one\nline two?\n"), std::string::npos)
      << get.out;
  for (const CtlRun& run : {list, get}) {
    for (char c : run.out) {
      const auto byte = static_cast<unsigned char>(c);
      // The newline is the one control character let through. 0x80 to 0x9f are the 8-bit controls,
      // and 0xc2 is the first byte of their UTF-8 form. The accented letter passes, being 0xc3
      // 0xa9.
      EXPECT_TRUE(byte == '\n' ||
                  (byte >= 0x20 && byte != 0x7f &&
                   (byte < 0x80 || byte > 0x9f) && byte != 0xc2))
          << "byte " << static_cast<int>(byte);
    }
  }
  CtlRun raw = ctl({"send", "sa:torvsh_get 100"});
  // send prints the reply as the host gave it, for programs that need the stored bytes.
  EXPECT_NE(raw.out.find(topic), std::string::npos) << raw.out;
}

TEST_F(Ctl, ABanSaysHowLongItLasts) {
  // Five wrong passwords bring on the ban; each of them still gets the ordinary code 1.
  for (int i = 0; i < 5; ++i) {
    CtlRun wrong = ctl({"list"}, kOperator, "not-the-password");
    EXPECT_EQ(wrong.code, 1);
  }
  // The password is right this time, yet the logon is refused. The code is the same as for a wrong
  // password, so the message has to tell the reason and the remaining time.
  CtlRun banned = ctl({"list"});
  EXPECT_EQ(banned.code, 1);
  EXPECT_NE(banned.err.find("too many failed logons; try again in 10 minutes"),
            std::string::npos)
      << banned.err;
}

TEST_F(CtlOverTls, TakesOpensslsFingerprintFormAndNamesTheWayToTrust) {
  CtlRun refused = ctl({"--tls", "defaults"});
  EXPECT_EQ(refused.code, 1);
  // The refusal names the option that would accept the certificate, since without a terminal the
  // question cannot be put.
  EXPECT_NE(refused.err.find("run again with --accept-new-cert"),
            std::string::npos)
      << refused.err;

  ASSERT_EQ(ctl({"--tls", "--accept-new-cert", "defaults"}).code, 0);
  const std::string known = readFile(work_.path() / "known_certs");
  const std::size_t at = known.find("sha256:");
  ASSERT_NE(at, std::string::npos) << known;
  // Skips the 7 characters of "sha256:" and takes the 64 hex digits of the host's real
  // fingerprint.
  const std::string hex = known.substr(at + 7, 64);
  // Without the record, the runs below can rely on nothing but the pin they are given.
  fs::remove(work_.path() / "known_certs");
  // As `openssl x509 -noout -fingerprint -sha256` prints it.
  std::string pairs;
  // Puts a colon before every pair but the first and turns the digits to capitals: a1b2 becomes
  // A1:B2.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) pairs += ':';
    for (char c : hex.substr(i, 2))
      pairs += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The bare pairs, the pairs with a prefix, and the full line openssl prints must all name the
  // same certificate.
  for (const std::string& pin :
       {pairs, "sha256:" + pairs, "sha256 Fingerprint=" + pairs}) {
    CtlRun run = ctl({"--fingerprint", pin, "defaults"});
    EXPECT_EQ(run.code, 0) << pin << "\n" << run.err;
  }
  // A pin holds for its own run and is not recorded.
  EXPECT_FALSE(fs::exists(work_.path() / "known_certs"));
  // Dropping three characters removes the first pair with its colon. That leaves 62 digits, which
  // is refused as a bad argument, code 2.
  CtlRun shortPin = ctl({"--fingerprint", pairs.substr(3), "defaults"});
  EXPECT_EQ(shortPin.code, 2);
  EXPECT_EQ(shortPin.err,
            "torvs-ctl: --fingerprint must be 64 hex digits (sha256:..., or "
            "openssl's AB:CD:... form)\n");
}

}  // namespace
}  // namespace cstest
