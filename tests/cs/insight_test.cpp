// The audience preview and the criteria explainer against real delivery:
// what they say before the users log on is what the users then get.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "bbshost/programs/mailbox/mail_reader.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/keyed_file.h"
#include "cs/cs_host.h"
#include "records/user_mark.h"

namespace cstest {
namespace {

using Ids = std::set<std::string>;

// Sums over all replies of one preview. The counts are complete, but the id sets hold only what
// the replies listed, so `will` can be smaller than `willGet` when there are many accounts.
struct Audience {
  int examined = 0, fitting = 0, willGet = 0, past = 0;
  bool live = false;
  Ids will, already;
  int steps = 0;
};

// Adds up the steps of a preview, as a client does.
std::optional<Audience> preview(kit::ClientKit& kit, const std::string& id,
                                const std::optional<std::string>& draft = {}) {
  Audience total;
  // The cursor: empty for the first request, afterwards the id the last reply handed back. It goes
  // at the end of the command, so an id with a space such as DAN SMITH can follow the mailing id.
  std::string after;
  for (;;) {
    std::string command = "sa:torvsh_audience " + id;
    if (!after.empty()) command += " " + after;
    // The draft goes along with each step, not just the first.
    kit::Reply reply = kit.request(command, draft);
    if (reply.kind != kit::Reply::Kind::kText) return std::nullopt;
    auto f = tabFields(reply.text);
    // Fields 0 to 7 are the next cursor, examined, fitting, will get, past, live, and the lengths
    // of the two id lists that follow. The size is checked before fields 6 and 7 are read.
    if (f.size() < 8) return std::nullopt;
    const size_t willListed = std::stoul(f[6]), pastListed = std::stoul(f[7]);
    // The lists must fill the rest exactly: with 2 ids listed as getting it and 1 as past, the
    // reply has 11 fields.
    if (f.size() != 8 + willListed + pastListed) return std::nullopt;
    total.examined += std::stoi(f[1]);
    total.fitting += std::stoi(f[2]);
    total.willGet += std::stoi(f[3]);
    total.past += std::stoi(f[4]);
    total.live = f[5] == "YES";
    for (size_t i = 0; i < willListed; ++i) total.will.insert(f[8 + i]);
    for (size_t i = 0; i < pastListed; ++i)
      total.already.insert(f[8 + willListed + i]);
    ++total.steps;
    // An empty cursor marks the last step. This is the only way to succeed; any other exit gives
    // nullopt.
    if (f[0].empty()) return total;
    // The cursor has to grow in byte order with each step. A cursor that repeats or goes back
    // would restart the walk and count accounts twice, so that fails here, and the cap ends a walk
    // that goes on too long.
    if (f[0] <= after || total.steps > 1000) return std::nullopt;
    after = f[0];
  }
}

struct User {
  std::string id;
  int age;
  char sex;
  std::string userClass;
  std::vector<std::string> keys;
};

// For the first two rows the tests read only the id, because those accounts exist already; editing
// their age or class here changes nothing. DAN SMITH has his class and key in lower case so that
// matching without regard to case is covered.
const std::vector<User> kUsers = {
    {kOperator, 40, 'M', "SYSOP", {"SYSOP"}},
    {kUser, 30, 'F', "USER", {}},
    {"BOB", 17, 'M', "USER", {}},
    {"CAROL", 64, 'F', "GOLD", {"VIP"}},
    {"DAN SMITH", 25, 'M', "gold", {"vip"}},
    {"EVE", 45, 'F', "USER", {"VIP"}},
};

// Used both when an account is created and when it logs on, so the two can't drift apart.
std::string passwordOf(const std::string& id) {
  if (id == kOperator) return kOperatorPassword;
  if (id == kUser) return kUserPassword;
  return "pw-" + id;
}

class Insight : public ::testing::Test {
 protected:
  Insight() {
    makeRoot(dir_.path());
    runner_ = std::make_unique<HostRunner>(dir_.path());
    // The accounts are added on the host's own loop, as is all direct access to its stores in
    // these tests.
    runner_->onLoop([&] {
      for (const User& u : kUsers) {
        if (u.id == kOperator || u.id == kUser) continue;
        bbs::Account account{u.id, static_cast<uint8_t>(u.age), u.sex,
                             u.userClass, u.keys};
        EXPECT_TRUE(runner_->host().accounts().add(account, passwordOf(u.id)));
      }
      return 0;
    });
  }

  // Repeated topics stay in the result, since callers count copies. If the mailbox can't be
  // listed, the test is marked failed and the result is empty.
  std::vector<std::string> topicsOf(const std::string& user) {
    return runner_->onLoop([&] {
      std::vector<std::string> topics;
      auto mails = runner_->host().mail().list(user);
      EXPECT_TRUE(mails) << mails.status().message();
      if (mails) {
        for (const auto& m : mails.value()) topics.push_back(m.topic);
      }
      return topics;
    });
  }

  void logOn(const std::string& user) {
    // The session stays open until the logon callbacks are done; only then is the mail delivered
    // and the user's mark moved. A failed assertion leaves just this helper, not the calling test.
    auto session = logIn(*runner_, user, passwordOf(user));
    ASSERT_TRUE(runner_->callbacksFinished());
  }

  // Declared before the runner so that it is destroyed after it: the host is gone before its
  // directory object is.
  TempDir dir_;
  std::unique_ptr<HostRunner> runner_;
};

TEST_F(Insight, PreviewAndExplainerAgreeWithWhatLogonsDeliver) {
  auto op = logIn(*runner_);
  // Without this wait SYSOP's logon could still pick up the first mailing, and he would show up as
  // past it where only BOB is expected.
  ASSERT_TRUE(runner_->callbacksFinished());
  struct Case {
    Mailing mailing;
    bool logOnBobAfterwards = false;  // BOB's mark passes it before preview
  };
  auto mailing = [](std::string topic, std::string sex, std::string minAge,
                    std::string maxAge, std::string userClass,
                    std::string userKey, std::string hold) {
    Mailing m;
    m.topic = std::move(topic);
    m.sex = std::move(sex);
    m.minAge = std::move(minAge);
    m.maxAge = std::move(maxAge);
    m.userClass = std::move(userClass);
    m.userKey = std::move(userKey);
    m.hold = std::move(hold);
    return m;
  };
  // Sex "0" selects men, "1" women and "2" both; an age limit of "0" and an empty class or key set
  // no condition. The order matters: BOB logs on after the first row is added, so his mark passes
  // that mailing and none of the later ones.
  const std::vector<Case> cases = {
      {mailing("Everyone", "2", "0", "0", "", "", "NO"), true},
      {mailing("Men", "0", "0", "0", "", "", "NO")},
      {mailing("Women 25-50", "1", "25", "50", "", "", "NO")},
      {mailing("Gold class", "2", "0", "0", "GOLD", "", "NO")},
      {mailing("VIP key", "2", "0", "0", "", "VIP", "NO")},
      {mailing("Held", "2", "0", "0", "", "", "YES")},
      {mailing("Up to 25", "2", "1", "25", "", "", "NO")},
  };
  std::vector<int32_t> ids;
  for (const Case& c : cases) {
    auto id = add(*op, c.mailing);
    ASSERT_TRUE(id.has_value()) << c.mailing.topic;
    ids.push_back(*id);
    if (c.logOnBobAfterwards) logOn("BOB");
  }
  const auto bobBefore = topicsOf("BOB");
  ASSERT_EQ(bobBefore, std::vector<std::string>{"Everyone"});

  std::vector<Audience> previews;
  std::map<std::pair<size_t, std::string>, std::string> verdicts;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mailing.topic);
    auto audience = preview(*op, std::to_string(ids[i]));
    ASSERT_TRUE(audience.has_value()) << op->lastError();
    // Accounts that don't fit are examined too, so this is 6 for each mailing.
    EXPECT_EQ(audience->examined, static_cast<int>(kUsers.size()));
    // Six users are few enough for each one to be listed, so here the counts must equal the set
    // sizes.
    EXPECT_EQ(audience->willGet, static_cast<int>(audience->will.size()));
    EXPECT_EQ(audience->past, static_cast<int>(audience->already.size()));
    previews.push_back(*audience);
    for (const User& u : kUsers) {
      std::string reply = op->sendCommand("sa:torvsh_explain " +
                                          std::to_string(ids[i]) + " " + u.id);
      auto f = tabFields(reply);
      ASSERT_EQ(f.size(), 20u) << reply;
      EXPECT_EQ(f[0], u.id);
      verdicts[{i, u.id}] = f[18];
      // The explainer's tests agree with its verdict and with the preview.
      const bool fits =
          f[3] == "YES" && f[6] == "YES" && f[9] == "YES" && f[12] == "YES";
      // A held mailing shows why this compares with one verdict only: its four tests all say YES
      // while the verdict is NOT LIVE, which still counts as fitting.
      EXPECT_EQ(fits, f[18] != "DOES NOT FIT") << reply;
      // Comparing two booleans catches both errors: a user promised the mail but not listed, and
      // one listed without the promise.
      EXPECT_EQ(f[18] == "WILL GET IT", audience->will.count(u.id) == 1)
          << reply;
      EXPECT_EQ(f[18] == "ALREADY PAST", audience->already.count(u.id) == 1)
          << reply;
      EXPECT_FALSE(f[19].empty());
    }
  }
  // Spot checks of what the table means.
  EXPECT_EQ(previews[0].already, Ids{"BOB"});
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(previews[0].will,
            (Ids{kOperator, kUser, "CAROL", "DAN SMITH", "EVE"}));
  // BOB is past the first mailing but not this one, which was added after his logon.
  EXPECT_EQ(previews[1].will, (Ids{kOperator, "BOB", "DAN SMITH"}));
  EXPECT_TRUE(previews[1].already.empty());
  EXPECT_EQ(previews[2].will, (Ids{kUser, "EVE"}));
  EXPECT_EQ(previews[3].will, (Ids{"CAROL", "DAN SMITH"}));
  EXPECT_EQ(previews[4].will, (Ids{"CAROL", "DAN SMITH", "EVE"}));
  EXPECT_FALSE(previews[5].live);
  EXPECT_TRUE(previews[5].will.empty());
  // A held mailing still counts who fits, all 6, although nobody will get it.
  EXPECT_EQ(previews[5].fitting, static_cast<int>(kUsers.size()));
  EXPECT_EQ(verdicts[std::make_pair(size_t{5}, std::string(kUser))],
            "NOT LIVE");
  // BOB is 17 and DAN SMITH exactly 25, so the upper limit is inclusive.
  EXPECT_EQ(previews[6].will, (Ids{"BOB", "DAN SMITH"}));
  EXPECT_EQ(verdicts[std::make_pair(size_t{0}, std::string("BOB"))],
            "ALREADY PAST");
  EXPECT_EQ(verdicts[std::make_pair(size_t{2}, std::string("CAROL"))],
            "DOES NOT FIT");

  // Now everyone logs on; what arrives is what the preview said.
  op.reset();
  for (const User& u : kUsers) logOn(u.id);
  for (size_t i = 0; i < cases.size(); ++i) {
    Ids got;
    for (const User& u : kUsers) {
      auto topics = topicsOf(u.id);
      // For BOB, "Everyone" gives 1 copy minus the 1 he had, so 0, and he stays out of the set as
      // previewed. A second delivery would give 2 - 1 = 1 and fail. The subtraction can't wrap as
      // long as his earlier mail is still in the box.
      size_t copies =
          std::count(topics.begin(), topics.end(), cases[i].mailing.topic);
      if (u.id == "BOB") {
        // What BOB got before the previews were taken.
        copies -= std::count(bobBefore.begin(), bobBefore.end(),
                             cases[i].mailing.topic);
      }
      if (copies > 0) got.insert(u.id);
    }
    EXPECT_EQ(got, previews[i].will) << cases[i].mailing.topic;
  }
}

TEST_F(Insight, ADraftIsPreviewedFromTheAddFieldsWithoutStoringAnything) {
  auto op = logIn(*runner_);
  Mailing draft;
  draft.sex = "1";
  // The id -1 stands for the draft sent along; without a draft the same id is refused, as the next
  // test shows.
  auto audience = preview(*op, "-1", draft.fields());
  ASSERT_TRUE(audience.has_value()) << op->lastError();
  EXPECT_TRUE(audience->live);
  EXPECT_EQ(audience->will, (Ids{kUser, "CAROL", "EVE"}));
  EXPECT_TRUE(audience->already.empty());
  // Nothing was stored: the list is still empty and the next add is 100.
  EXPECT_EQ(op->request("sa:torvsh_list").kind, kit::Reply::Kind::kRefused);
  EXPECT_EQ(add(*op, draft), 100);
}

TEST_F(Insight, BadRequestsAreRefused) {
  auto op = logIn(*runner_);
  // Mailing 100 exists, so the requests that name it fail for their other arguments and not for a
  // missing mailing.
  ASSERT_EQ(add(*op, Mailing{}), 100);
  for (const char* command :
       {"sa:torvsh_audience", "sa:torvsh_audience 999", "sa:torvsh_audience x",
        "sa:torvsh_audience -1", "sa:torvsh_explain 100",
        "sa:torvsh_explain 100 NOBODY", "sa:torvsh_explain 999 ALICE",
        "sa:torvsh_explain -1 ALICE",
        "sa:torvsh_audience 100 THIS-USER-ID-IS-FAR-TOO-LONG-TO-BE-ONE"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(op->request(command).kind, kit::Reply::Kind::kRefused);
  }
  // A user without the operator key gets nothing.
  auto alice = logIn(*runner_, kUser, kUserPassword);
  EXPECT_EQ(alice->request("sa:torvsh_audience 100").kind,
            kit::Reply::Kind::kRefused);
  EXPECT_EQ(alice->request("sa:torvsh_explain 100 ALICE").kind,
            kit::Reply::Kind::kRefused);
}

TEST_F(Insight, APreviewOfManyAccountsComesInStepsThatAddUp) {
  constexpr int kMany = 1234;
  runner_->onLoop([&] {
    for (int i = 0; i < kMany; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "U%05d", i);
      // Even numbers are men, which makes exactly half of the 1234, and the ages run from 20 to
      // 69.
      bbs::Account account{
          id, static_cast<uint8_t>(20 + i % 50), i % 2 ? 'F' : 'M', "USER", {}};
      EXPECT_TRUE(runner_->host().accounts().add(account, "pw-many"));
    }
    return 0;
  });
  // The operator's own logon work must be over before the mailing exists,
  // or it may reach the operator and count as already past.
  auto op = logIn(*runner_);
  ASSERT_TRUE(runner_->callbacksFinished());
  Mailing men;
  men.sex = "0";
  ASSERT_EQ(add(*op, men), 100);
  auto audience = preview(*op, "100");
  ASSERT_TRUE(audience.has_value()) << op->lastError();
  const int total = kMany + static_cast<int>(kUsers.size());
  EXPECT_EQ(audience->examined, total);
  // Division rounded up, with 500 accounts to a step: 1240 accounts give 1739 / 500 = 3 steps.
  EXPECT_EQ(audience->steps, (total + 499) / 500);
  // Men: half of the many, and SYSOP, BOB and DAN SMITH.
  EXPECT_EQ(audience->willGet, kMany / 2 + 3);
  EXPECT_EQ(audience->past, 0);
  // A step lists at most 20 ids, so at most 60 are named here while the count above is 617 + 3 =
  // 620.
  EXPECT_LE(audience->will.size(), 20u * audience->steps);
}

TEST_F(Insight,
       StatsCountWhatLogonsReadingsAndReceiptsDidAndOutliveTheMailing) {
  auto op = logIn(*runner_);
  ASSERT_TRUE(runner_->callbacksFinished());
  Mailing receipt;
  receipt.topic = "Receipt please";
  receipt.receipt = "YES";
  ASSERT_EQ(add(*op, receipt), 100);
  Mailing women;
  women.topic = "Women only";
  women.sex = "1";
  ASSERT_EQ(add(*op, women), 101);
  // The operator doesn't log on again, so he isn't among the deliveries: 3 for the first mailing,
  // and 2 for the second, which BOB doesn't fit.
  for (const char* user : {kUser, "BOB", "CAROL"}) logOn(user);

  // Readings through the mail reader callers use: ALICE reads both of
  // hers, BOB reads his twice, CAROL deletes hers unread.
  auto readMail = [&](const std::string& user,
                      const std::vector<std::string>& answers) {
    runner_->onLoop([&] {
      // Both output callbacks do nothing; only the effect of the answers on the store and the
      // counters matters.
      bbs::MailReader reader(
          runner_->host().mail(), runner_->host().accounts(), user,
          [](std::string_view) {}, [](const std::string&) {});
      EXPECT_TRUE(reader.open());
      for (const std::string& answer : answers) reader.line(answer);
      return 0;
    });
  };
  readMail(kUser, {"1", "2"});
  readMail("BOB", {"1", "1"});
  readMail("CAROL", {"D 1"});

  auto stats = [&](int id) {
    return tabFields(op->sendCommand("sa:torvsh_stats " + std::to_string(id)));
  };
  // The fields are id, whether the mailing still exists, deliveries, readers, receipts and a time.
  // BOB's second reading adds nothing and CAROL's deletion isn't a reading, so 3 deliveries give 2
  // readers and 2 receipts. The time varies, so only its length is checked.
  auto first = stats(100);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.end() - 1),
            (std::vector<std::string>{"100", "YES", "3", "2", "2"}));
  EXPECT_EQ(first[5].size(), std::string("YYYY-MM-DD HH:MM:SS").size());
  auto second = stats(101);
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.end() - 1),
            (std::vector<std::string>{"101", "YES", "2", "1", "0"}));
  // Two receipts went back to the sender.
  auto sysop = topicsOf(kOperator);
  EXPECT_EQ(std::count(sysop.begin(), sysop.end(), "Return receipt"), 2);

  EXPECT_EQ(op->sendCommand("sa:torvsh_truedel 100"), "OK");
  // Deleting the mailing changes only the second field; the counts and even the time stay as they
  // were.
  auto after = stats(100);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[1], "NO");
  EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()),
            std::vector<std::string>(first.begin() + 2, first.end()));

  // An id that was never used is answered with zeros and an empty time, not refused.
  EXPECT_EQ(stats(555),
            (std::vector<std::string>{"555", "NO", "0", "0", "0", ""}));
  for (const char* bad : {"sa:torvsh_stats", "sa:torvsh_stats -1",
                          "sa:torvsh_stats 12", "sa:torvsh_stats 100 X"}) {
    EXPECT_EQ(op->request(bad).kind, kit::Reply::Kind::kRefused) << bad;
  }
}

// Who is already past a mailing comes from each account's own mark, also
// where the accounts' order and the user database's part (user-ids with
// '_'), beside other modules' records and marks of users without an
// account.
TEST(InsightMarks, PastAndWillFollowEachAccountsOwnMark) {
  // Built without the fixture, because the marks must be in the database before a host starts on
  // it.
  TempDir dir;
  RootSpec layout;
  layout.counter = 499;  // the mailing below gets 500
  makeRoot(dir.path(), layout);
  {
    // The inner block closes the database again before the host opens it.
    auto users = bbs::KeyedFile::open(
        (dir.path() / bbs::kUserDatabaseName).string(), nullptr);
    ASSERT_TRUE(users) << users.status().message();
    auto put = [&](const char* user, const char* tag, int32_t lastId) {
      torvsh::UserMark mark{};
      std::strcpy(mark.userId, user);
      std::strcpy(mark.moduleTag, tag);
      mark.lastId = lastId;
      ASSERT_TRUE(users.value()->insert(&mark, sizeof mark)) << user << tag;
    };
    // A mark equal to the mailing's id counts as past. The mark "ab" belongs to the account AB, so
    // case is ignored, while AA and ZZZ have no account and must not be counted.
    for (const char* past : {"A_B", "ab", "B_C", "ZZ", kOperator, "AA", "ZZZ"})
      put(past, torvsh::kModuleTag, 500);
    for (const char* behind : {"AAB", "Z_Z"})
      put(behind, torvsh::kModuleTag, 10);
    // These are above 500 but carry another module's tag. B has no other mark and must still get
    // the mailing.
    for (const char* other : {"A_B", "AAB", "B", "ZZ", "A"})
      put(other, "OTHERMOD", 900);
  }
  HostRunner runner(dir.path());
  runner.onLoop([&] {
    // In ASCII '_' comes after the capitals and before the small letters, so A_B sorts after AB
    // but a_b before ab. A walk pairing accounts with marks must not lose its place over that.
    for (const char* id :
         {"A_B", "AAB", "AB", "A_A", "B_C", "B", "BA", "Z_Z", "ZZ"}) {
      bbs::Account account{id, 30, 'F', "USER", {}};
      EXPECT_TRUE(runner.host().accounts().add(account, "pw"));
    }
    return 0;
  });
  // No wait for the callbacks is needed here: the operator's mark is already 500, so he is past
  // the mailing either way.
  auto op = logIn(runner);
  auto id = add(*op, Mailing{});
  ASSERT_EQ(id, 500);
  auto audience = preview(*op, "500");
  ASSERT_TRUE(audience.has_value()) << op->lastError();
  // The nine accounts added here plus the operator and ALICE.
  EXPECT_EQ(audience->examined, 11);
  EXPECT_EQ(audience->already, (Ids{"A_B", "AB", "B_C", "ZZ", kOperator}));
  // A_A, BA and ALICE have no mark at all, which counts as not yet past; AAB and Z_Z have one, but
  // it is only 10.
  EXPECT_EQ(audience->will, (Ids{"A_A", "AAB", kUser, "B", "BA", "Z_Z"}));
  EXPECT_EQ(audience->past, 5);
  EXPECT_EQ(audience->willGet, 6);
}

}  // namespace
}  // namespace cstest
