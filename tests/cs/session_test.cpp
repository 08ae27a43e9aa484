// What a logged-in session gets besides replies: the mailings meant for its
// user, and the shutdown notice.
#include <gtest/gtest.h>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "cs/cs_host.h"

namespace cstest {
namespace {

// Each test has a fresh root directory with a host running on it. The host belongs to its loop, so
// the tests reach into it through onLoop.
class Sessions : public ::testing::Test {
 protected:
  Sessions() {
    makeRoot(dir_.path());
    runner_ = std::make_unique<HostRunner>(dir_.path());
  }
  // A listing that fails is reported as a test failure and gives an empty mailbox, so the calling
  // test can go on.
  std::vector<bbs::StoredMail> mailbox(const std::string& user) {
    return runner_->onLoop([&] {
      auto mails = runner_->host().mail().list(user);
      EXPECT_TRUE(mails) << mails.status().message();
      return mails ? mails.value() : std::vector<bbs::StoredMail>{};
    });
  }

  // Declared before the runner, so the directory outlives the host that works in it.
  TempDir dir_;
  std::unique_ptr<HostRunner> runner_;
};

TEST_F(Sessions, AUserWhoLogsOnReceivesTheMailingsMeantForThem) {
  {
    auto op = logIn(*runner_);
    Mailing live;
    live.topic = "For everyone";
    live.text = "Dear user";
    ASSERT_EQ(add(*op, live), 100);
    Mailing held;
    held.topic = "Not yet";
    // Of the three mailings, 100 is open to everyone, 101 is on hold and 102 is limited by sex, so
    // just one may reach the user.
    held.hold = "YES";
    ASSERT_EQ(add(*op, held), 101);
    Mailing men;
    men.topic = "Men only";
    men.sex = "0";
    ASSERT_EQ(add(*op, men), 102);
  }
  ASSERT_TRUE(runner_->callbacksFinished());
  // Adding a mailing delivers nothing by itself; the logon does.
  EXPECT_TRUE(mailbox(kUser).empty());

  auto alice = logIn(*runner_, kUser, kUserPassword);
  ASSERT_TRUE(runner_->callbacksFinished());
  auto mails = mailbox(kUser);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].topic, "For everyone");
  EXPECT_EQ(mails[0].sender, "SYSOP");
  EXPECT_NE(mails[0].body.find("Dear user"), std::string::npos);

  // Ends the first session before the next logon; a plain assignment would log on again while the
  // old session was still open. The second logon must not deliver mailing 100 again.
  alice.reset();
  alice = logIn(*runner_, kUser, kUserPassword);
  ASSERT_TRUE(runner_->callbacksFinished());
  EXPECT_EQ(mailbox(kUser).size(), 1u);
}

// The password is checked off the loop; a client that hangs up before the
// verdict comes back is dropped when it does, and starts no session.
TEST_F(Sessions, AClientThatHangsUpDuringItsLoginCheckIsDropped) {
  for (int i = 0; i < 4; ++i) {
    RawClient raw(runner_->port());
    raw.send(wire::Hello{});
    // Sent without waiting for any reply, so the hang-up can overtake the password check.
    raw.send(wire::Login{kUser, kUserPassword});
    raw.close();
  }
  // Each of them is gone once the host has seen its hang-up, and the host
  // goes on serving.
  auto op = logIn(*runner_);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(add(*op, Mailing{}), 100);
  for (;;) {
    size_t live =
        runner_->onLoop([&] { return runner_->service().sessionCount(); });
    // The one session left is the operator's. The empty call below only gives the loop another
    // turn before the count is taken again.
    if (live == 1) break;
    runner_->onLoop([] { return 0; });
  }
  EXPECT_TRUE(runner_->callbacksFinished());
}

TEST_F(Sessions, TheOperatorsActionsAreAuditedWithTheirIdentifiers) {
  {
    auto op = logIn(*runner_);
    Mailing held;
    held.hold = "YES";
    ASSERT_EQ(add(*op, held), 100);
    // Naming an existing mailing changes it instead of adding one, so the number stays 100. The
    // default fields also replace the hold set above.
    ASSERT_EQ(add(*op, Mailing{}, "100"), 100);
    // The command switches the hold over: the first call holds the mailing and answers NO, the
    // second releases it and answers YES. The audit entries below come in that order.
    EXPECT_EQ(op->sendCommand("sa:torvsh_del 100"), "NO");
    EXPECT_EQ(op->sendCommand("sa:torvsh_del 100"), "YES");
    TempDir files;
    writeFile(files.path() / "f.txt", "data");
    EXPECT_EQ(
        op->upload("saf:torvsh_addfile 100", (files.path() / "f.txt").string()),
        "OK");
    EXPECT_EQ(op->sendCommand("sa:torvsh_list").empty(), false);
    EXPECT_EQ(op->sendCommand("sa:torvsh_truedel 100"), "OK");
    // The mailing is already gone. The answer differs from the first deletion's OK, and no second
    // "Mailing deleted" entry appears in the trail.
    EXPECT_EQ(op->sendCommand("sa:torvsh_truedel 100"), "YES");
  }
  auto trail = runner_->onLoop([&] {
    auto list = runner_->host().audit().list();
    return list ? list.value() : std::vector<bbs::AuditRecord>{};
  });
  std::vector<std::string> entries;
  for (const bbs::AuditRecord& r : trail) {
    entries.push_back(r.summary + ": " + r.detail);
  }
  // Entries are compared in the order of the actions. Listing the mailings leaves no entry, since
  // it changes nothing.
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "Logon: SYSOP (client/server from 127.0.0.1)",
                         "Mailing added: 100 by SYSOP",
                         "Mailing changed: 100 by SYSOP",
                         "Mailing held: 100 by SYSOP",
                         "Mailing released: 100 by SYSOP",
                         "Attachment stored: 100 by SYSOP",
                         "Mailing deleted: 100 by SYSOP",
                     }));
}

TEST_F(Sessions, StoppingTheHostSendsSessionShutdownToLoggedInClients) {
  RawClient user(runner_->port());
  ASSERT_TRUE(user.logIn(kOperator, kOperatorPassword));
  RawClient stranger(runner_->port());
  stranger.send(wire::Hello{});
  // Waiting for the answer makes sure the host has taken this connection before it is stopped.
  // Without a logon, it is only expected to be closed.
  ASSERT_EQ(stranger.next(), wire::Message(wire::Hello{}));

  runner_->stop();
  EXPECT_EQ(user.next(), wire::Message(wire::Notice{"Session shutdown"}));
  EXPECT_TRUE(user.closedByHost());
  EXPECT_TRUE(stranger.closedByHost());
}

}  // namespace
}  // namespace cstest
