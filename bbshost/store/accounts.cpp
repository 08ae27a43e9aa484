/*
 * Keeps user accounts and their keys in two SQLite tables, and makes and checks Argon2id password
 * hashes with libsodium. Names and passwords pass the check functions before they are written, and
 * the database compares user-ids without regard to ASCII case. A password check has two halves:
 * passwordCheck() reads the stored hash, and passwordMatches() does the slow hashing without
 * touching the database, so the halves can run apart; verify() runs both. The writing methods
 * likewise come in pairs, one that hashes a password first and one that takes a finished hash.
 * Lookups report a missing user as an empty result, while changes to one report an error.
 */
#include "bbshost/store/accounts.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

namespace bbs {

namespace {

// Explicit ranges keep the answer independent of the locale and well defined for negative chars.
// Bytes above 127 fail, so accepted names are pure ASCII, which is also all that SQLite's NOCASE
// folds.
bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter b.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return upper(x) == upper(y); });
}

// sodium_init() gives 0 on the first success, 1 if already done and -1 on failure. The static runs
// it once, even with several threads calling, and a failure is remembered for the life of the
// process.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Status noUser(std::string_view userId) {
  return Status::error("no user " + std::string(userId));
}

}  // namespace

// Rules for looking up a user-id as well as for making one. "A" passes, as its one character is
// both front and back; "A. B" passes; " AB" and "AB-" fail.
Status checkUserId(std::string_view userId) {
  if (userId.empty() || userId.size() > kUserIdMaxLength) {
    return Status::error("a user-id has 1 to " +
                         std::to_string(kUserIdMaxLength) + " characters");
  }
  // Needs the length check above: front() and back() of an empty view are undefined.
  if (!isAsciiAlnum(userId.front()) || !isAsciiAlnum(userId.back())) {
    return Status::error("a user-id begins and ends with a letter or digit");
  }
  for (char c : userId) {
    if (!isAsciiAlnum(c) && c != ' ' && c != '-' && c != '_' && c != '.') {
      return Status::error(
          "a user-id has only letters, digits, blanks, '-', '_' and '.'");
    }
  }
  return Status::ok();
}

bool isReservedUserId(std::string_view userId) {
  for (std::string_view reserved : kReservedUserIds) {
    if (userId.size() == reserved.size() &&
        std::equal(userId.begin(), userId.end(), reserved.begin(),
                   [](char a, char b) {
                     // toupper() is undefined for negative values, so the chars go through
                     // unsigned char.
                     return std::toupper(static_cast<unsigned char>(a)) ==
                            std::toupper(static_cast<unsigned char>(b));
                   })) {
      return true;
    }
  }
  return false;
}

// Only the adding of an account uses this stricter check. Lookups, updates and removals use
// checkUserId(), so an account already stored under a reserved name can still be found and
// changed.
Status checkNewUserId(std::string_view userId) {
  if (Status s = checkUserId(userId); !s) return s;
  if (isReservedUserId(userId)) {
    return Status::error("the user-id " + std::string(userId) + " is reserved");
  }
  return Status::ok();
}

// Gives the spelling held in the table, not that of the reserved list. A database error ends the
// search and drops what was found so far.
Result<std::vector<std::string>> AccountStore::reservedAccounts() {
  std::vector<std::string> found;
  for (std::string_view reserved : kReservedUserIds) {
    auto stored = storedUserId(reserved);
    if (!stored) return stored.status();
    if (stored->has_value()) found.push_back(**stored);
  }
  return found;
}

// Narrower than a user-id, with no blanks or dots, but '-' and '_' may also come first or last.
// `what` only fills in the error text.
Status checkClassOrKeyName(std::string_view name, const char* what) {
  if (name.empty() || name.size() > kNameMaxLength) {
    return Status::error(std::string("a ") + what + " name has 1 to " +
                         std::to_string(kNameMaxLength) + " characters");
  }
  for (char c : name) {
    if (!isAsciiAlnum(c) && c != '-' && c != '_') {
      return Status::error(std::string("a ") + what +
                           " name has only letters, digits, '-' and '_'");
    }
  }
  return Status::ok();
}

Status checkPassword(std::string_view password) {
  if (password.empty() || password.size() > kPasswordMaxLength) {
    return Status::error("a password has 1 to " +
                         std::to_string(kPasswordMaxLength) + " bytes");
  }
  return Status::ok();
}

// An error from checkPassword() is returned unchanged. The length is counted in bytes, so a
// two-byte UTF-8 letter counts as 2. The store's own methods call only checkPassword(); a minimum
// length holds only where the caller asks for it here.
Status checkNewPassword(std::string_view password, size_t minLength) {
  Status valid = checkPassword(password);
  if (valid && password.size() < minLength) {
    return Status::error("a password has at least " +
                         std::to_string(minLength) + " characters");
  }
  return valid;
}

AccountStore::AccountStore(Database& db, PasswordCost cost)
    : db_(db), cost_(cost) {}

// Can be run at each start: tables that exist are left as they are, so a column changed in this
// text does not reach an existing database.
Status AccountStore::createSchema(Database& db) {
  // NOCASE on the primary key makes "Bob" and "BOB" one account. The cascade removes an account's
  // keys with it, which SQLite does only on a connection with foreign keys turned on.
  return db.exec(
      "CREATE TABLE IF NOT EXISTS accounts("
      " user_id TEXT PRIMARY KEY COLLATE NOCASE,"
      " password_hash TEXT NOT NULL,"
      " age INTEGER NOT NULL CHECK(age BETWEEN 0 AND 255),"
      " sex TEXT NOT NULL CHECK(sex IN ('M', 'F')),"
      " user_class TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS account_keys("
      " user_id TEXT NOT NULL COLLATE NOCASE"
      "  REFERENCES accounts(user_id) ON DELETE CASCADE ON UPDATE CASCADE,"
      " key_name TEXT NOT NULL COLLATE NOCASE,"
      " PRIMARY KEY(user_id, key_name)) WITHOUT ROWID;");
}

// sodium_memzero() is used because a plain memset before the memory is freed may be optimized
// away.
PasswordCheck::~PasswordCheck() { sodium_memzero(hash.data(), hash.size()); }

// Needs no store or database. The returned text carries the algorithm, the cost and a fresh random
// salt, so it is all that verification needs, and hashing the same password twice gives different
// texts.
Result<std::string> AccountStore::makeHash(PasswordCost cost,
                                           std::string_view password) {
  if (Status s = checkPassword(password); !s) return s;
  if (!sodiumReady())
    return Status::error("cannot hash password: libsodium failed to start");
  // The limits are written into the hash. A changed cost therefore applies to new hashes only, and
  // older ones are still verified at their own cost.
  unsigned long long ops = crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
  size_t mem = crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
  if (cost == PasswordCost::minimum) {
    ops = crypto_pwhash_argon2id_OPSLIMIT_MIN;
    mem = crypto_pwhash_argon2id_MEMLIMIT_MIN;
  }
  char hash[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(), ops, mem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Status::error("cannot hash password: out of memory");
  }
  // The hash is zero-terminated text; building the string from the pointer leaves out the padding
  // behind it.
  return std::string(hash);
}

Result<bool> AccountStore::accountExists(std::string_view userId) {
  auto found = db_.cached("SELECT 1 FROM accounts WHERE user_id = ?1");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  if (Status s = stmt.bind(1, userId); !s) return s;
  return stmt.hasRow();
}

// add() runs this before the slow hashing, and addHashed() runs it again because it can be called
// on its own.
Status AccountStore::checkAccount(const Account& account) {
  if (Status s = checkNewUserId(account.userId); !s) return s;
  if (account.sex != 'M' && account.sex != 'F') {
    return Status::error("sex is 'M' or 'F'");
  }
  if (Status s = checkClassOrKeyName(account.userClass, "class"); !s) return s;
  for (const std::string& key : account.keys) {
    if (Status s = checkClassOrKeyName(key, "key"); !s) return s;
  }
  return Status::ok();
}

Status AccountStore::add(const Account& account, std::string_view password) {
  if (Status s = checkAccount(account); !s) return s;
  if (Status s = checkPassword(password); !s) return s;
  // Hashing is slow; it is done before the write lock is taken.
  auto hash = makeHash(cost_, password);
  if (!hash) return hash.status();
  // The status is kept rather than returned at once, so the hash is wiped after a failed insert
  // too.
  Status status = addHashed(account, *hash);
  sodium_memzero(hash->data(), hash->size());
  return status;
}

// Takes a hash made beforehand and checks only that it is not empty. The account and its keys
// share one transaction: commit() is reached only when every insert worked, so an account is not
// stored with part of its keys.
Status AccountStore::addHashed(const Account& account, std::string_view hash) {
  if (Status s = checkAccount(account); !s) return s;
  if (hash.empty()) return Status::error("cannot add account: no password");
  auto tx = WriteTransaction::begin(db_);
  if (!tx) return tx.status();
  auto insert = db_.prepare(
      "INSERT INTO accounts(user_id, password_hash, age, sex, user_class) "
      "VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!insert) return insert.status();
  Status s = insert->bind(1, std::string_view(account.userId));
  if (s) s = insert->bind(2, hash);
  if (s) s = insert->bind(3, int64_t{account.age});
  if (s) s = insert->bind(4, std::string_view(&account.sex, 1));
  if (s) s = insert->bind(5, std::string_view(account.userClass));
  if (!s) return s;
  if (Status r = insert->run(); !r) {
    // The sex was checked above, so a constraint failure is reported as a duplicate user-id. Case
    // does not count: adding "bob" fails when "Bob" exists.
    if (r.is(ErrorCode::constraint)) {
      return Status::error(ErrorCode::constraint,
                           "user-id " + account.userId + " is taken");
    }
    return db_.failure(insert->errorCode(), "cannot add account");
  }
  // OR IGNORE lets the list name a key twice, also in different case: of "Door" and "DOOR" the
  // first is stored.
  auto key = db_.prepare(
      "INSERT OR IGNORE INTO account_keys(user_id, key_name) VALUES(?1, ?2)");
  if (!key) return key.status();
  for (const std::string& name : account.keys) {
    Status k = key->bind(1, std::string_view(account.userId));
    if (k) k = key->bind(2, std::string_view(name));
    if (k) k = key->run();
    if (!k) return k;
  }
  return tx->commit();
}

// Holds the calling thread for the whole hashing time. An unknown user gives false, not an error.
// The libsodium test comes first because passwordMatches() can only answer false when the library
// did not start.
Result<bool> AccountStore::verify(std::string_view userId,
                                  std::string_view password) {
  if (!sodiumReady())
    return Status::error("cannot verify password: libsodium failed to start");
  auto check = passwordCheck(userId);
  if (!check) return check.status();
  return passwordMatches(*check, password);
}

Result<PasswordCheck> AccountStore::passwordCheck(std::string_view userId) {
  PasswordCheck check;
  check.cost = cost_;
  if (!checkUserId(userId).isOk()) return check;
  auto found =
      db_.cached("SELECT password_hash FROM accounts WHERE user_id = ?1");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  if (Status s = stmt.bind(1, userId); !s) return s;
  switch (stmt.step()) {
    case Statement::Step::row:
      check.hash = stmt.columnText(0);
      check.known = true;
      break;
    case Statement::Step::done:
      break;
    case Statement::Step::error:
      return stmt.error();
  }
  return check;
}

namespace {

// A hash of random bytes at the cost, made once per cost and process: an
// unknown user's password is verified against it, which never matches.
const std::string& throwAwayHash(PasswordCost cost) {
  static std::once_flag once[2];
  static std::string hashes[2];
  const size_t slot = cost == PasswordCost::minimum ? 1 : 0;
  // Concurrent first callers wait here until the hash is made; afterwards the string is only read,
  // so the reference can be shared between threads. If hashing fails, the slot stays empty and is
  // not tried again.
  std::call_once(once[slot], [&] {
    uint8_t random[32];
    randombytes_buf(random, sizeof random);
    auto made = AccountStore::makeHash(
        cost,
        std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    sodium_memzero(random, sizeof random);
    if (made) hashes[slot] = std::move(*made);
  });
  return hashes[slot];
}

}  // namespace

// Touches no database, so it can run away from the thread that owns the connection. An unknown
// user costs a full verification too, so the time taken does not tell whether the user-id exists.
bool AccountStore::passwordMatches(const PasswordCheck& check,
                                   std::string_view password) {
  if (!sodiumReady()) return false;
  const std::string& hash =
      check.known ? check.hash : throwAwayHash(check.cost);
  if (hash.empty()) return false;
  // Bounds the work for an overlong attempt. The cut text could equal a real password of exactly
  // the maximum length, which is why the full attempt goes through checkPassword() below.
  std::string_view attempt = password.substr(0, kPasswordMaxLength);
  bool match = crypto_pwhash_str_verify(hash.c_str(), attempt.data(),
                                        attempt.size()) == 0;
  // `known` is tested only after the hashing; testing it earlier would make unknown users answer
  // faster.
  return check.known && match && checkPassword(password).isOk();
}

// The account comes back with the user-id as stored, whatever case was asked for. An ill-formed
// user-id counts as not found and no query is run.
Result<std::optional<Account>> AccountStore::find(std::string_view userId) {
  if (!checkUserId(userId)) return std::optional<Account>();
  Account account;
  {
    // The inner block ends the use of this statement before the keys are queried.
    auto found = db_.cached(
        "SELECT user_id, age, sex, user_class FROM accounts WHERE user_id = "
        "?1");
    if (!found) return found.status();
    Statement& stmt = found->statement();
    if (Status s = stmt.bind(1, userId); !s) return s;
    switch (stmt.step()) {
      case Statement::Step::row:
        break;
      case Statement::Step::done:
        return std::optional<Account>();
      case Statement::Step::error:
        return stmt.error();
    }
    account.userId = stmt.columnText(0);
    account.age = static_cast<uint8_t>(stmt.columnInt64(1));
    std::string sex = stmt.columnText(2);
    account.sex = sex.empty() ? 'M' : sex[0];
    account.userClass = stmt.columnText(3);
  }

  auto found = db_.cached(
      "SELECT key_name FROM account_keys WHERE user_id = ?1 ORDER BY key_name");
  if (!found) return found.status();
  Statement& keys = found->statement();
  if (Status s = keys.bind(1, userId); !s) return s;
  for (;;) {
    Statement::Step step = keys.step();
    if (step == Statement::Step::error) return keys.error();
    if (step == Statement::Step::done) break;
    account.keys.push_back(keys.columnText(0));
  }
  return std::optional<Account>(std::move(account));
}

// Turns what a caller typed into the spelling in the table: "BOB" gives "Bob" if the account was
// added so.
Result<std::optional<std::string>> AccountStore::storedUserId(
    std::string_view userId) {
  if (!checkUserId(userId)) return std::optional<std::string>();
  auto found = db_.cached("SELECT user_id FROM accounts WHERE user_id = ?1");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  if (Status s = stmt.bind(1, userId); !s) return s;
  switch (stmt.step()) {
    case Statement::Step::row:
      return std::optional<std::string>(stmt.columnText(0));
    case Statement::Step::done:
      return std::optional<std::string>();
    case Statement::Step::error:
      break;
  }
  return stmt.error();
}

Result<std::vector<Account>> AccountStore::list() {
  // User-ids are never empty: every one sorts after "".
  return listAfter("", std::numeric_limits<size_t>::max());
}

namespace {

// Folds to lower case because NOCASE does, and '_' (95) lies between the capitals and the small
// letters. "A_" sorts before "AB" as 95 < 98 ('b'); folding to capitals would turn that round, as
// 'B' is 66.
unsigned char asciiLower(char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

}  // namespace

// For paging, pass the last user-id received as `after`; it need not exist any more. With A (no
// keys), B (keys X and Y) and C, a limit of 2 reads four rows: A, B/X, B/Y, and C, which ends the
// walk.
Result<std::vector<Account>> AccountStore::listAfter(std::string_view after,
                                                     size_t limit) {
  // One statement in the batch's read transaction: a walk over many
  // accounts then takes one snapshot and steps one cursor along the user-id
  // index instead of taking a lock and running two statements per account.
  // The join repeats an account once per key; the walk stops at the first
  // row past the limit, so no sort and no LIMIT over joined rows is needed.
  if (Status s = db_.willRead(); !s) return s;
  auto walk = db_.cached(
      "SELECT a.user_id, a.age, a.sex, a.user_class, k.key_name FROM"
      " accounts AS a LEFT JOIN account_keys AS k ON k.user_id = a.user_id"
      " WHERE a.user_id > ?1 ORDER BY a.user_id");
  if (!walk) return walk.status();
  Statement& stmt = walk->statement();
  if (Status s = stmt.bind(1, after); !s) return s;
  std::vector<Account> accounts;
  for (;;) {
    Statement::Step step = stmt.step();
    if (step == Statement::Step::error) return stmt.error();
    if (step == Statement::Step::done) break;
    std::string userId = stmt.columnText(0);
    // ORDER BY keeps the rows of one account together, so comparing with the last account is
    // enough to see a new one begin.
    if (accounts.empty() || accounts.back().userId != userId) {
      // Tested only when a new account begins, so the last account within the limit still gets all
      // its keys.
      if (accounts.size() == limit) break;
      Account& account = accounts.emplace_back();
      account.userId = std::move(userId);
      account.age = static_cast<uint8_t>(stmt.columnInt64(1));
      std::string sex = stmt.columnText(2);
      account.sex = sex.empty() ? 'M' : sex[0];
      account.userClass = stmt.columnText(3);
    }
    // An account without keys has one row from the LEFT JOIN, with a null key name.
    if (!stmt.columnIsNull(4)) {
      accounts.back().keys.push_back(stmt.columnText(4));
    }
  }
  // Keys in the order find() gives them (the column's NOCASE order).
  for (Account& account : accounts) {
    if (account.keys.size() < 2) continue;
    // The query orders by user-id alone, so the keys of an account arrive in no promised order.
    std::sort(account.keys.begin(), account.keys.end(),
              [](const std::string& x, const std::string& y) {
                return std::lexicographical_compare(
                    x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
                      return asciiLower(p) < asciiLower(q);
                    });
              });
  }
  return accounts;
}

// Changes age, sex and class only. account.keys is ignored, and the password and the stored
// spelling of the user-id stay as they are.
Status AccountStore::update(const Account& account) {
  if (Status s = checkUserId(account.userId); !s) return s;
  if (account.sex != 'M' && account.sex != 'F') {
    return Status::error("sex is 'M' or 'F'");
  }
  if (Status s = checkClassOrKeyName(account.userClass, "class"); !s) return s;
  auto stmt = db_.prepare(
      "UPDATE accounts SET age = ?2, sex = ?3, user_class = ?4 WHERE user_id = "
      "?1");
  if (!stmt) return stmt.status();
  Status s = stmt->bind(1, std::string_view(account.userId));
  if (s) s = stmt->bind(2, int64_t{account.age});
  if (s) s = stmt->bind(3, std::string_view(&account.sex, 1));
  if (s) s = stmt->bind(4, std::string_view(account.userClass));
  if (s) s = db_.willWrite();
  if (s) s = stmt->run();
  if (!s) return s;
  // SQLite counts the rows an UPDATE matched, even if their values stay the same, so 0 means no
  // such user. The count is of the connection's latest write and must be read before another one
  // runs.
  if (sqlite3_changes(db_.handle()) == 0) return noUser(account.userId);
  return Status::ok();
}

// The keys go through the table's cascade. SQLite leaves cascaded rows out of sqlite3_changes(),
// so the count below is of the account alone.
Status AccountStore::remove(std::string_view userId) {
  if (!checkUserId(userId)) return noUser(userId);
  auto stmt = db_.prepare("DELETE FROM accounts WHERE user_id = ?1");
  if (!stmt) return stmt.status();
  Status s = stmt->bind(1, userId);
  if (s) s = db_.willWrite();
  if (s) s = stmt->run();
  if (!s) return s;
  if (sqlite3_changes(db_.handle()) == 0) return noUser(userId);
  return Status::ok();
}

// Whether the user exists shows only at the update, after the hashing is paid for.
Status AccountStore::setPassword(std::string_view userId,
                                 std::string_view password) {
  if (!checkUserId(userId)) return noUser(userId);
  if (Status s = checkPassword(password); !s) return s;
  auto hash = makeHash(cost_, password);
  if (!hash) return hash.status();
  Status status = setPasswordHash(userId, *hash);
  sodium_memzero(hash->data(), hash->size());
  return status;
}

// For a hash already made, as by makeHash(); its form is not examined, only that it is not empty.
Status AccountStore::setPasswordHash(std::string_view userId,
                                     std::string_view hash) {
  if (!checkUserId(userId)) return noUser(userId);
  if (hash.empty()) return Status::error("cannot set password: no password");
  auto stmt =
      db_.prepare("UPDATE accounts SET password_hash = ?2 WHERE user_id = ?1");
  if (!stmt) return stmt.status();
  Status s = stmt->bind(1, userId);
  if (s) s = stmt->bind(2, hash);
  if (s) s = db_.willWrite();
  if (s) s = stmt->run();
  if (!s) return s;
  if (sqlite3_changes(db_.handle()) == 0) return noUser(userId);
  return Status::ok();
}

// `sql` must take the user-id as ?1 and the key as ?2. The account is looked up first because a
// row count cannot tell here: adding a key already held, or removing one not held, changes no rows
// and still succeeds.
Status AccountStore::changeKey(std::string_view userId, std::string_view key,
                               const char* sql) {
  if (!checkUserId(userId)) return noUser(userId);
  if (Status s = checkClassOrKeyName(key, "key"); !s) return s;
  auto known = accountExists(userId);
  if (!known) return known.status();
  if (!*known) return noUser(userId);
  auto stmt = db_.prepare(sql);
  if (!stmt) return stmt.status();
  Status s = stmt->bind(1, userId);
  if (s) s = stmt->bind(2, key);
  if (s) s = db_.willWrite();
  if (s) s = stmt->run();
  return s;
}

Status AccountStore::addKey(std::string_view userId, std::string_view key) {
  return changeKey(
      userId, key,
      "INSERT OR IGNORE INTO account_keys(user_id, key_name) VALUES(?1, ?2)");
}

Status AccountStore::removeKey(std::string_view userId, std::string_view key) {
  return changeKey(
      userId, key,
      "DELETE FROM account_keys WHERE user_id = ?1 AND key_name = ?2");
}

// Looks only at the keys loaded into `account`; a later addKey() or removeKey() shows after the
// account is read again. Case is ignored, as in the key column.
bool AccountStore::hasKey(const Account& account, std::string_view key) {
  return std::any_of(
      account.keys.begin(), account.keys.end(),
      [&](const std::string& held) { return sameText(held, key); });
}

}  // namespace bbs
