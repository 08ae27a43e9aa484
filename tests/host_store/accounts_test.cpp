// The account store: names, passwords, keys, and what is kept on disk.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/store/write_batcher.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

// Builds an account whose age, sex and class are fixed at 33, F and NORMAL. Tests below compare
// against these values, so changing one here means changing their expectations too.
Account account(std::string userId, std::vector<std::string> keys = {}) {
  return Account{std::move(userId), 33, 'F', "NORMAL", std::move(keys)};
}

// Each test gets its own empty database in its own temporary directory, so accounts made in one
// test cannot be seen by another. A failed assertion in SetUp makes googletest skip the test body,
// which is why the tests use db_ and store_ without checking them for null.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(path_, OpenMode::createNew);
    ASSERT_TRUE(opened) << opened.status().message();
    db_ = std::move(opened.value());
    ASSERT_TRUE(AccountStore::createSchema(*db_));
    // Creating the schema must also succeed on a database that already has it.
    ASSERT_TRUE(AccountStore::createSchema(*db_)) << "schema twice";
    // Argon2id is slow by design. The minimum cost keeps the many add and verify calls in these
    // tests cheap.
    store_ = std::make_unique<AccountStore>(*db_, PasswordCost::minimum);
  }

  // The order of these members matters: path_ is built from dir_, and destruction runs backwards,
  // so the store goes before the database it was built on, and the database before the directory
  // holding its file.
  bbs::testing::TempDir dir_;
  std::string path_ = dir_.file("host.db");
  std::unique_ptr<Database> db_;
  std::unique_ptr<AccountStore> store_;
};

TEST_F(AccountStoreTest, AddThenVerifyFindAndList) {
  ASSERT_TRUE(
      store_->add(account("Sysop", {"SYSOP", "Mailer"}), "s3cret pass"));
  ASSERT_TRUE(store_->add(account("alice"), "pw"));
  ASSERT_TRUE(store_->add(Account{"Bob Smith", 0, 'M', "GUEST", {}}, "x"));

  struct Attempt {
    const char* userId;
    const char* password;
    bool accepted;
  };
  // User-ids match in any case, passwords only byte for byte. An id that is unknown, empty or
  // malformed gives a plain false verdict, not an error, so the loop can require an ok status for
  // each row. Blanks inside an id count: two between Bob and Smith do not match one.
  const Attempt attempts[] = {
      {"Sysop", "s3cret pass", true},
      {"SYSOP", "s3cret pass", true},
      {"sysop", "s3cret pass", true},
      {"Sysop", "S3CRET PASS", false},
      {"Sysop", "s3cret pas", false},
      {"Sysop", "", false},
      {"alice", "pw", true},
      {"Nobody", "pw", false},
      {"", "pw", false},
      {"bad/name", "pw", false},
      {"Bob Smith", "x", true},
      {"Bob  Smith", "x", false},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(std::string(a.userId) + " / " + a.password);
    auto verdict = store_->verify(a.userId, a.password);
    ASSERT_TRUE(verdict) << verdict.status().message();
    EXPECT_EQ(*verdict, a.accepted);
  }

  // The result has two layers: the outer one says whether the lookup worked, the inner optional
  // whether there is such an account.
  auto found = store_->find("SYSOP");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  const Account& sysop = **found;
  EXPECT_EQ(sysop.userId, "Sysop") << "stored as typed";
  EXPECT_EQ(sysop.age, 33);
  EXPECT_EQ(sysop.sex, 'F');
  EXPECT_EQ(sysop.userClass, "NORMAL");
  // Keys come back sorted, not in the order in which they were given to add.
  EXPECT_EQ(sysop.keys, (std::vector<std::string>{"Mailer", "SYSOP"}));
  EXPECT_TRUE(AccountStore::hasKey(sysop, "sysop"));
  EXPECT_TRUE(AccountStore::hasKey(sysop, "MAILER"));
  // A key must match as a whole: MAIL is only the beginning of the held key Mailer.
  EXPECT_FALSE(AccountStore::hasKey(sysop, "MAIL"));

  auto none = store_->find("Nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto all = store_->list();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const Account& a : *all) ids.push_back(a.userId);
  // The order ignores case. A bytewise sort would put Bob Smith and Sysop before alice.
  EXPECT_EQ(ids, (std::vector<std::string>{"alice", "Bob Smith", "Sysop"}));
}

TEST_F(AccountStoreTest, RefusesDuplicatesInAnyCase) {
  ASSERT_TRUE(store_->add(account("Sysop"), "first"));
  for (const char* again : {"Sysop", "SYSOP", "sysop", "sYsOp"}) {
    SCOPED_TRACE(again);
    Status status = store_->add(account(again), "second");
    ASSERT_FALSE(status);
    EXPECT_NE(status.message().find("is taken"), std::string::npos)
        << status.message();
  }
  // The first account's password still holds.
  EXPECT_TRUE(*store_->verify("sysop", "first"));
  // A refused add must not overwrite the stored hash of the account that has the name.
  EXPECT_FALSE(*store_->verify("sysop", "second"));
}

// The pseudo-user a module keeps its own record under is no account's, in
// any case; an account made under it before is found for the start-up
// report, and can still be removed.
TEST_F(AccountStoreTest, ReservedUserIdsAreRefusedAndReported) {
  for (const char* reserved :
       {"TORVISH_USER_NAME", "torvish_user_name", "Torvish_User_Name"}) {
    SCOPED_TRACE(reserved);
    Status status = store_->add(account(reserved), "pw");
    ASSERT_FALSE(status);
    // The message repeats the user-id in the spelling it was given, not in one fixed form.
    EXPECT_EQ(status.message(),
              std::string("the user-id ") + reserved + " is reserved");
    EXPECT_FALSE(checkNewUserId(reserved));
    // Two separate checks: checkUserId looks at the form alone, while checkNewUserId also refuses
    // reserved names. An existing account under such a name therefore still has an id that passes
    // the form check.
    EXPECT_TRUE(checkUserId(reserved)) << "still a well-formed user-id";
  }
  // Only the whole name is reserved, so a longer or a shorter one is free to use.
  for (const char* near : {"TORVISH_USER_NAME2", "TORVISH_USER", "TORVSH"}) {
    EXPECT_TRUE(checkNewUserId(near)) << near;
  }
  auto none = store_->reservedAccounts();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The row goes in by plain SQL because add would refuse the name. The hash 'x' is a mere filler;
  // nothing here verifies a password against it.
  ASSERT_TRUE(
      db_->exec("INSERT INTO accounts(user_id, password_hash, age, sex, "
                "user_class) VALUES('torvish_user_name', 'x', 1, 'M', "
                "'USER')"));
  auto found = store_->reservedAccounts();
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), std::vector<std::string>{"torvish_user_name"});
  ASSERT_TRUE(store_->remove("TORVISH_USER_NAME"));
  found = store_->reservedAccounts();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

struct BadAccount {
  const char* name;
  Account account;
  std::string password;
  // A fragment of the error message, enough to tell which rule refused the account.
  const char* expected;
};

TEST_F(AccountStoreTest, RefusesBadNamesAndPasswords) {
  // Each row breaks one rule and is otherwise acceptable, so the expected fragment shows that the
  // intended check refused it. The NUL case passes the length 5 explicitly, since the string would
  // otherwise end at "bob". The non-ASCII literal is split because the final b would be read as
  // another digit of the hex escape.
  const std::vector<BadAccount> cases = {
      {"empty user-id", account(""), "pw", "1 to 29 characters"},
      {"30-character user-id", account(std::string(30, 'a')), "pw",
       "1 to 29 characters"},
      {"leading blank", account(" bob"), "pw", "begins and ends with a letter"},
      {"leading dash", account("-bob"), "pw", "begins and ends with a letter"},
      {"trailing blank", account("bob "), "pw",
       "begins and ends with a letter"},
      {"slash", account("bo/b"), "pw", "only letters, digits"},
      {"quote and SQL", account("bo'b;DROP TABLE x"), "pw",
       "only letters, digits"},
      {"newline", account("bo\nb"), "pw", "only letters, digits"},
      {"NUL inside", account(std::string("bob\0x", 5)), "pw",
       "only letters, digits"},
      {"non-ASCII",
       account("b\xc3\xb6"
               "b"),
       "pw", "only letters, digits"},
      {"empty class", Account{"bob", 1, 'M', "", {}}, "pw", "class name"},
      {"16-character class", Account{"bob", 1, 'M', std::string(16, 'C'), {}},
       "pw", "class name has 1 to 15"},
      {"class with blank", Account{"bob", 1, 'M', "A B", {}}, "pw",
       "class name"},
      {"key with dot", account("bob", {"OK", "NOT.OK"}), "pw", "key name"},
      {"empty key", account("bob", {""}), "pw", "key name"},
      {"sex X", Account{"bob", 1, 'X', "NORMAL", {}}, "pw", "sex"},
      {"sex lower case", Account{"bob", 1, 'm', "NORMAL", {}}, "pw", "sex"},
      {"empty password", account("bob"), "", "1 to 128 bytes"},
      {"129-byte password", account("bob"), std::string(129, 'p'),
       "1 to 128 bytes"},
  };
  for (const BadAccount& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = store_->add(c.account, c.password);
    ASSERT_FALSE(status);
    EXPECT_NE(status.message().find(c.expected), std::string::npos)
        << status.message();
  }
  // None of the refused accounts may have left a row behind.
  auto all = store_->list();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// The accepting side of the limits: 29 characters for a user-id, 128 bytes for a password, 15
// characters for a class or key name. One more of each is refused in the test above.
TEST_F(AccountStoreTest, AcceptsNamesAtTheirLimits) {
  const std::string longest(29, 'z');
  const std::string longPassword(128, '#');
  // The explicit length of 9 keeps the NUL and the word after it in the password.
  const std::string withNul("pass\0word", 9);
  ASSERT_TRUE(store_->add(Account{longest,
                                  255,
                                  'M',
                                  std::string(15, 'K'),
                                  {std::string(15, 'k'), "a-b_c"}},
                          longPassword));
  ASSERT_TRUE(store_->add(account("9 Lives.Dr-Who_x"), withNul));
  EXPECT_TRUE(*store_->verify(longest, longPassword));
  EXPECT_TRUE(*store_->verify("9 lives.dr-who_x", withNul));
  // A hash taken only up to the NUL would accept this shorter password.
  EXPECT_FALSE(*store_->verify("9 lives.dr-who_x", "pass"));
  EXPECT_EQ((*store_->find(longest))->age, 255);
}

TEST_F(AccountStoreTest, KeysAddAndRemoveCaseInsensitively) {
  // Two spellings of one key collapse into one, and the first spelling is kept.
  ASSERT_TRUE(store_->add(account("carol", {"Reader", "READER"}), "pw"));
  EXPECT_EQ((*store_->find("carol"))->keys,
            (std::vector<std::string>{"Reader"}));

  ASSERT_TRUE(store_->addKey("CAROL", "Sysop"));
  ASSERT_TRUE(store_->addKey("carol", "SYSOP")) << "adding a held key is ok";
  EXPECT_EQ((*store_->find("carol"))->keys,
            (std::vector<std::string>{"Reader", "Sysop"}));
  ASSERT_TRUE(store_->removeKey("carol", "reader"));
  // Removing a key the user does not hold succeeds and changes nothing; only an unknown user makes
  // it fail, as with dave below.
  ASSERT_TRUE(store_->removeKey("carol", "NEVERHELD"));
  EXPECT_EQ((*store_->find("carol"))->keys,
            (std::vector<std::string>{"Sysop"}));

  Status unknown = store_->addKey("dave", "SYSOP");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.message().find("no user dave"), std::string::npos);
  EXPECT_FALSE(store_->removeKey("dave", "SYSOP"));
  // The user exists here, so it is the blank in the key name that is refused.
  EXPECT_FALSE(store_->addKey("carol", "BAD KEY"));
}

TEST_F(AccountStoreTest, PasswordChangeUpdateAndRemove) {
  ASSERT_TRUE(store_->add(account("erin", {"K1"}), "old"));
  ASSERT_TRUE(store_->setPassword("ERIN", "new"));
  EXPECT_FALSE(*store_->verify("erin", "old"));
  EXPECT_TRUE(*store_->verify("erin", "new"));
  // A refused change leaves the current password in force.
  EXPECT_FALSE(store_->setPassword("erin", ""));
  EXPECT_TRUE(*store_->verify("erin", "new"));
  EXPECT_FALSE(store_->setPassword("nobody", "pw"));

  // The account is found by its user-id in any case. Age, sex and class are replaced, but the
  // stored spelling of the id stays, and the empty key list does not clear the keys.
  ASSERT_TRUE(store_->update(Account{"Erin", 50, 'M', "SENIOR", {}}));
  auto erin = store_->find("erin");
  EXPECT_EQ((*erin)->age, 50);
  EXPECT_EQ((*erin)->sex, 'M');
  EXPECT_EQ((*erin)->userClass, "SENIOR");
  EXPECT_EQ((*erin)->keys, (std::vector<std::string>{"K1"})) << "keys kept";
  EXPECT_EQ((*erin)->userId, "erin");
  EXPECT_FALSE(store_->update(Account{"nobody", 1, 'M', "X", {}}));

  ASSERT_TRUE(store_->remove("ERIN"));
  EXPECT_FALSE(store_->find("erin")->has_value());
  EXPECT_FALSE(*store_->verify("erin", "new"));
  EXPECT_FALSE(store_->remove("erin"));
  // The keys went with the account; a new account of that name has none.
  ASSERT_TRUE(store_->add(account("erin"), "pw"));
  EXPECT_TRUE((*store_->find("erin"))->keys.empty());
}

TEST_F(AccountStoreTest, StoredHashIsNotThePassword) {
  const std::string password = "correct-horse-battery";
  ASSERT_TRUE(store_->add(account("frank"), password));
  // Both ways of storing a password are used, add and setPassword. The second password contains
  // the first, so the searches below would find either one.
  ASSERT_TRUE(store_->setPassword("frank", password + "-2"));

  auto stmt = db_->prepare("SELECT password_hash FROM accounts");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->step(), Statement::Step::row);
  const std::string hash = stmt->columnText(0);
  stmt->reset();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << "an Argon2id hash";
  EXPECT_EQ(hash.find(password), std::string::npos);

  // Nor anywhere in the files on disk.
  db_.reset();
  // SQLite's write-ahead log can hold pages that are not yet in the main file, so both are
  // searched. If closing the database has removed the log, the stream yields no bytes and that
  // check passes.
  for (const std::string& file : {path_, path_ + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes.find("correct-horse"), std::string::npos) << file;
  }
}

// Inside a write batch, a refused add undoes only itself.
TEST_F(AccountStoreTest, RefusedAddInsideBatchKeepsTheBatch) {
  WriteBatcher batcher;
  db_->setBatcher(&batcher);
  ASSERT_TRUE(store_->add(account("gina", {"A"}), "pw"));
  // The same user-id in another case, refused while the first add is still uncommitted in the
  // batch.
  ASSERT_FALSE(store_->add(account("GINA", {"B"}), "pw"));
  ASSERT_TRUE(store_->addKey("gina", "C"));
  EXPECT_EQ(batcher.pendingWrites(), 3u);
  ASSERT_TRUE(batcher.commitAll());
  // The batcher is a local and is destroyed before the fixture's database, so it is detached
  // first.
  db_->setBatcher(nullptr);

  // A second connection sees only what was committed. Key A comes from before the refused add and
  // C from after it, while B, which belonged to the refused add, must be absent.
  auto other = Database::open(path_, OpenMode::openExisting);
  ASSERT_TRUE(other);
  AccountStore reader(**other, PasswordCost::minimum);
  auto gina = reader.find("gina");
  ASSERT_TRUE(gina);
  ASSERT_TRUE(gina->has_value());
  EXPECT_EQ((*gina)->keys, (std::vector<std::string>{"A", "C"}));
}

// A walk in steps gives every account once, with its keys in order, and
// reads within the batch's one read transaction: an account another
// process adds meanwhile shows up only after the batch's reads end.
TEST_F(AccountStoreTest, ListAfterWalksInStepsWithinOneReadTransaction) {
  ASSERT_TRUE(store_->add(account("carol", {"VIP", "GOLD", "ALPHA"}), "pw"));
  ASSERT_TRUE(store_->add(account("Bob"), "pw"));
  ASSERT_TRUE(store_->add(account("alice", {"X"}), "pw"));
  ASSERT_TRUE(store_->add(account("DAN SMITH", {"B", "A"}), "pw"));
  ASSERT_TRUE(store_->add(account("eve"), "pw"));
  WriteBatcher batcher;
  db_->setBatcher(&batcher);

  struct Seen {
    std::string userId;
    std::vector<std::string> keys;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  std::vector<size_t> steps;
  std::string after;
  // The walk ends at the first empty page. The bound of ten rounds only stops a walk that would
  // never get there.
  for (int round = 0; round < 10; ++round) {
    auto page = store_->listAfter(after, 2);
    ASSERT_TRUE(page) << page.status().message();
    steps.push_back(page->size());
    if (page->empty()) break;
    for (const Account& a : *page) {
      seen.push_back({a.userId, a.keys});
      EXPECT_EQ(a.age, 33);
      EXPECT_EQ(a.sex, 'F');
      EXPECT_EQ(a.userClass, "NORMAL");
    }
    // The last user-id of a page is the starting point of the next, which begins strictly after
    // it.
    after = page->back().userId;
    if (round == 0) {
      // The first page has left the read transaction open. The second connection can still commit
      // zed, which sorts after eve, so without the shared transaction the third page would hold
      // eve and zed.
      EXPECT_TRUE(batcher.hasOpenReads());
      auto other = Database::open(path_, OpenMode::openExisting);
      ASSERT_TRUE(other);
      AccountStore writer(**other, PasswordCost::minimum);
      ASSERT_TRUE(writer.add(account("zed"), "pw"));
    }
  }
  // Five accounts in pages of two: alice and Bob, carol and DAN SMITH, eve alone, then the empty
  // page that ends the walk.
  EXPECT_EQ(steps, (std::vector<size_t>{2, 2, 1, 0}));
  EXPECT_EQ(seen, (std::vector<Seen>{{"alice", {"X"}},
                                     {"Bob", {}},
                                     {"carol", {"ALPHA", "GOLD", "VIP"}},
                                     {"DAN SMITH", {"A", "B"}},
                                     {"eve", {}}}));

  // Ending the reads lets the next call start from the current state of the database, where zed is
  // the one account after eve.
  batcher.endReads();
  auto fresh = store_->listAfter("eve", 2);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(fresh->front().userId, "zed");
  db_->setBatcher(nullptr);
}

}  // namespace
}  // namespace bbs
