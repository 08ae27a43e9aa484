// Password checks in helper processes: the verdicts are the store's own,
// helpers are reused, and a helper that is missing or dies leaves the
// check to the calling thread with the same verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbshost/runtime/password_helpers.h"
#include "bbshost/store/accounts.h"

namespace {

using bbs::PasswordCheck;
using bbs::PasswordCost;

PasswordCheck storedCheck(const std::string& password) {
  PasswordCheck check;
  check.cost = PasswordCost::minimum;
  auto made = bbs::AccountStore::makeHash(PasswordCost::minimum, password);
  EXPECT_TRUE(made) << made.status().message();
  if (made) check.hash = made.value();
  check.known = true;
  return check;
}

TEST(PasswordHelpers, VerdictsAreTheStoresWhereverTheCheckRuns) {
  const PasswordCheck known = storedCheck("right one");
  PasswordCheck unknown;
  unknown.cost = PasswordCost::minimum;
  struct Attempt {
    const PasswordCheck* check;
    std::string password;
    bool match;
  };
  const std::vector<Attempt> attempts = {
      {&known, "right one", true},
      {&known, "wrong one", false},
      {&known, "", false},
      {&known, std::string(200, 'x'), false},
      {&unknown, "right one", false},
      {&known, "right one", true},
  };
  struct Program {
    std::string path;
    size_t helpersStarted;
  };
  for (const Program& p : std::vector<Program>{
           {TORVS_BBSHOST, 1},  // one helper, reused for every check
           {"/bin/true", attempts.size()},  // each exits at once: fallback
           {"/nonexistent/helper", 0},      // cannot start: fallback
       }) {
    SCOPED_TRACE(p.path);
    bbs::PasswordHelpers helpers(p.path);
    for (const Attempt& a : attempts) {
      EXPECT_EQ(helpers.verify(*a.check, a.password), a.match) << a.password;
    }
    EXPECT_EQ(helpers.started(), p.helpersStarted);
  }
}

}  // namespace
