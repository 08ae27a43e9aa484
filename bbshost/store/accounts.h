// AccountStore: the host's user accounts, in the host database (host.db),
// tables accounts and account_keys.
//
// Called from the host's event-loop thread and from the command-line tools;
// the store borrows the Database, which must outlive it. Writes go through
// the Database's batcher when it has one.
//
// Names. A user-id is 1 to 29 characters of letters, digits, blank, '-',
// '_' and '.', beginning with a letter or digit; it is stored as typed and
// looked up case-insensitively, so "Sysop" and "SYSOP" are one account. A
// class or key name is 1 to 15 letters, digits, '-' or '_'; keys compare
// case-insensitively. Age 0 to 255, sex 'M' or 'F'. Bad names are refused
// with a message that says what is wrong.
//
// Reserved user-ids. The user database that modules share holds, beside
// the users' records, records a module keeps under a pseudo-user of its
// own (TORVSH's identifier counter under "TORVISH_USER_NAME"). An account
// of that name would share that record, so no account of a reserved
// user-id (in any case) is made; one made before is listed by
// reservedAccounts() so that start-up can report it.
//
// Passwords are 1 to 128 bytes and kept only as libsodium Argon2id hashes
// (crypto_pwhash_str_alg); the cost is chosen per store (interactive for
// real use, minimum for tests). Neither a password nor a hash is ever
// returned or put in a message. verify() takes as long for an unknown user
// as for a wrong password.
//
// Hashing is slow (tens of milliseconds at the interactive cost), so the
// host splits it: the store's own calls (passwordCheck, addHashed,
// setPasswordHash) run on the loop and touch the database; the static
// makeHash and passwordMatches touch only their arguments and may run on
// any thread (the host's password workers). add, verify and setPassword do
// both in one call, for the command line and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/store/database.h"
#include "bbshost/util/status.h"

namespace bbs {

struct Account {
  std::string userId;
  uint8_t age = 0;
  char sex = 'M';  // 'M' or 'F'
  std::string userClass;
  std::vector<std::string> keys;  // as stored; find() returns them sorted
};

enum class PasswordCost { interactive, minimum };

inline constexpr size_t kUserIdMaxLength = 29;
inline constexpr size_t kNameMaxLength = 15;  // class and key names
inline constexpr size_t kPasswordMaxLength = 128;

// Checks of names, also for callers that validate input early. Ok or a
// message naming the fault.
Status checkUserId(std::string_view userId);
Status checkClassOrKeyName(std::string_view name, const char* what);
Status checkPassword(std::string_view password);
// A password being chosen (sign-up, an operator setting one): as
// checkPassword, and at least minLength bytes.
inline constexpr size_t kDefaultMinPasswordLength = 8;
Status checkNewPassword(std::string_view password, size_t minLength);
// Pseudo-user names of the shared user database, which no account takes.
inline constexpr std::string_view kReservedUserIds[] = {"TORVISH_USER_NAME"};
bool isReservedUserId(std::string_view userId);
// checkUserId, and a reserved user-id refused: for every place that makes
// a new account.
Status checkNewUserId(std::string_view userId);

// What a password is checked against: the stored hash of a known user, or
// none for an unknown one (passwordMatches then spends one verification on
// a throw-away hash, so the answer takes as long). The hash is wiped when
// the check is destroyed.
struct PasswordCheck {
  PasswordCheck() = default;
  PasswordCheck(PasswordCheck&& other) noexcept = default;
  PasswordCheck& operator=(PasswordCheck&& other) noexcept = default;
  PasswordCheck(const PasswordCheck&) = delete;
  PasswordCheck& operator=(const PasswordCheck&) = delete;
  ~PasswordCheck();

  std::string hash;
  bool known = false;
  PasswordCost cost = PasswordCost::interactive;
};

class AccountStore {
 public:
  AccountStore(Database& db, PasswordCost cost);

  // Creates the tables if they are missing; safe on an existing file.
  static Status createSchema(Database& db);

  // Adds an account. Refuses a user-id already taken (in any case), a
  // reserved one, bad names, a bad sex, and a bad password. Duplicate keys
  // are stored once.
  Status add(const Account& account, std::string_view password);

  // True when userId exists and password is its password. False for a
  // wrong password and for an unknown or malformed user-id alike.
  Result<bool> verify(std::string_view userId, std::string_view password);

  // The first half of verify: what userId's password is checked against
  // (an unknown or malformed user-id gives a check that never matches).
  Result<PasswordCheck> passwordCheck(std::string_view userId);
  // The second half: true when password is the checked user's password.
  // Any thread.
  static bool passwordMatches(const PasswordCheck& check,
                              std::string_view password);
  // The stored form of password at the cost; refuses a bad password. Any
  // thread.
  static Result<std::string> makeHash(PasswordCost cost,
                                      std::string_view password);
  // The checks add() makes of an account's names, age and sex.
  static Status checkAccount(const Account& account);
  // add() with a hash that makeHash made.
  Status addHashed(const Account& account, std::string_view hash);
  // setPassword() with a hash that makeHash made.
  Status setPasswordHash(std::string_view userId, std::string_view hash);

  PasswordCost cost() const { return cost_; }

  // The account, or nullopt when there is none (a malformed user-id finds
  // none).
  Result<std::optional<Account>> find(std::string_view userId);

  // The user-id as stored (its spelling), or nullopt when there is no such
  // account; cheaper than find() for a mere existence check.
  Result<std::optional<std::string>> storedUserId(std::string_view userId);

  // Every account, in user-id order (case-insensitive).
  Result<std::vector<Account>> list();
  // At most limit accounts whose user-ids sort after `after` (empty: from
  // the first), in the same order; one indexed range read, in the batch's
  // read transaction when the Database has a batcher.
  Result<std::vector<Account>> listAfter(std::string_view after, size_t limit);

  // Changes age, sex and class of an existing account (not keys, not the
  // password).
  Status update(const Account& account);
  Status remove(std::string_view userId);
  // The stored user-ids of accounts whose user-id is reserved.
  Result<std::vector<std::string>> reservedAccounts();

  Status setPassword(std::string_view userId, std::string_view password);

  // Adding a key the user holds, or removing one the user does not hold,
  // is ok and changes nothing. An unknown user is refused.
  Status addKey(std::string_view userId, std::string_view key);
  Status removeKey(std::string_view userId, std::string_view key);

  static bool hasKey(const Account& account, std::string_view key);

 private:
  Result<bool> accountExists(std::string_view userId);
  // addKey / removeKey: checks the names and the account, then runs sql
  // with ?1 = user-id and ?2 = key.
  Status changeKey(std::string_view userId, std::string_view key,
                   const char* sql);

  Database& db_;
  PasswordCost cost_;
};

}  // namespace bbs
