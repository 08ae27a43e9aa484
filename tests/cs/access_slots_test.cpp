// AccessSlots and the stored ban table on their own: which waiting
// connection makes room, who may take the last logged-on places, and a ban
// that a reopened table still knows.
#include "bbshost/access/access_slots.h"

#include <gtest/gtest.h>

#include "bbshost/access/logon_guard.h"
#include "bbshost/store/database.h"
#include "support/temp_dir.h"

namespace {

using bbs::AccessSlots;

TEST(AccessSlots, TheOldestOfTheFullestBlockMakesRoom) {
  AccessSlots slots({.maxWaiting = 3,
                     .maxWaitingPerAddress = 2,
                     .maxSessions = 4,
                     .maxSessionsPerAddress = 4,
                     .operatorReserve = 0});
  // One time serves for all arrivals, so which connection is the oldest follows from the order of
  // the calls, not from the clock.
  const auto t = AccessSlots::Clock::now();
  EXPECT_EQ(slots.arrive(1, "a", t), std::nullopt);
  EXPECT_EQ(slots.arrive(2, "a", t), std::nullopt);
  // The address is at its limit: its own oldest goes, not another's.
  EXPECT_EQ(slots.arrive(3, "b", t), std::nullopt);
  // arrive takes the newcomer in and returns the connection that has to go, already without its
  // place. With 1 and 2 waiting from "a" and a limit of two, that is 1.
  EXPECT_EQ(slots.arrive(4, "a", t), std::optional<uint64_t>(1));
  // All waiting places taken: the oldest of the block holding the most.
  EXPECT_EQ(slots.arrive(5, "c", t), std::optional<uint64_t>(2));
  // A logged-on connection never makes room.
  EXPECT_EQ(slots.logOn(3, false), AccessSlots::Refusal::none);
  // Connection 3 left the waiting places when it logged on, so 4 and 5 wait and the third place is
  // free for 6.
  EXPECT_EQ(slots.arrive(6, "d", t), std::nullopt);
  // Blocks of one place each: the oldest goes.
  EXPECT_EQ(slots.arrive(7, "e", t), std::optional<uint64_t>(4));
  // Still waiting are 5, 6 and 7; 3 is counted as a session instead.
  EXPECT_EQ(slots.waiting(), 3u);
  EXPECT_EQ(slots.sessions(), 1u);
  slots.leave(3, t);
  EXPECT_EQ(slots.sessions(), 0u);
}

TEST(AccessSlots, TheReserveIsForTheOperatorKey) {
  AccessSlots slots({.maxWaiting = 10,
                     .maxWaitingPerAddress = 10,
                     .maxSessions = 3,
                     .maxSessionsPerAddress = 1,
                     .operatorReserve = 1});
  // All six wait at one address, so the differing answers below come from the key and from the
  // sessions before them.
  for (uint64_t id = 1; id <= 6; ++id) {
    slots.arrive(id, "a", AccessSlots::Clock::now());
  }
  struct Step {
    uint64_t id;
    bool op;
    AccessSlots::Refusal refusal;
  };
  // With three places and one in reserve, callers may fill two. Caller 2 fails on the address
  // limit of one. After operator 3 both open places are taken, so caller 4 is told sessionsFull
  // although the address is full as well. Operator 5 gets the reserved place, and then even an
  // operator is refused.
  for (const Step& s : {
           Step{1, false, AccessSlots::Refusal::none},
           Step{2, false, AccessSlots::Refusal::addressFull},
           Step{3, true, AccessSlots::Refusal::none},
           Step{4, false, AccessSlots::Refusal::sessionsFull},
           Step{5, true, AccessSlots::Refusal::none},
           Step{6, true, AccessSlots::Refusal::sessionsFull},
       }) {
    EXPECT_EQ(slots.logOn(s.id, s.op), s.refusal) << s.id;
  }
}

TEST(AccessSlots, OperatorsDoNotCountAgainstTheAddressLimit) {
  AccessSlots slots({.maxWaiting = 10,
                     .maxWaitingPerAddress = 10,
                     .maxSessions = 10,
                     .maxSessionsPerAddress = 2,
                     .operatorReserve = 1});
  const auto t = AccessSlots::Clock::now();
  for (uint64_t id = 1; id <= 7; ++id) slots.arrive(id, "a", t);
  struct Step {
    uint64_t id;
    bool op;
    AccessSlots::Refusal refusal;
  };
  // Two operators come first and use up nothing of the address's two places, so callers 3 and 4
  // still fit and 5 does not. Operator 6 gets on although the address is full for callers.
  for (const Step& s : {
           Step{1, true, AccessSlots::Refusal::none},
           Step{2, true, AccessSlots::Refusal::none},
           Step{3, false, AccessSlots::Refusal::none},
           Step{4, false, AccessSlots::Refusal::none},
           Step{5, false, AccessSlots::Refusal::addressFull},
           Step{6, true, AccessSlots::Refusal::none},
       }) {
    EXPECT_EQ(slots.logOn(s.id, s.op), s.refusal) << s.id;
  }
  // A caller's place that frees up is a caller's again.
  slots.leave(3, t);
  // After 3 has left, one caller remains at the address and 5 fits on a second try. That fills it
  // again for 7.
  EXPECT_EQ(slots.logOn(5, false), AccessSlots::Refusal::none);
  EXPECT_EQ(slots.logOn(7, false), AccessSlots::Refusal::addressFull);
  // Operators still take places of the whole budget.
  EXPECT_EQ(slots.sessions(), 5u);
}

TEST(StoredBans, AReopenedTableKeepsCountsAndBans) {
  bbs::testing::TempDir dir;
  const std::string path = (dir.path() / "host.db").string();
  const auto now = bbs::LogonGuard::Clock::now();
  {
    auto db = bbs::Database::open(path, bbs::OpenMode::openOrCreate);
    ASSERT_TRUE(db);
    auto guard =
        bbs::LogonGuard::open(*db.value(), 3, std::chrono::minutes(10));
    ASSERT_TRUE(guard) << guard.status().message();
    EXPECT_FALSE(guard.value()->recordFailure("10.0.0.1", now));
    EXPECT_FALSE(guard.value()->recordFailure("10.0.0.1", now));
    EXPECT_FALSE(guard.value()->recordFailure("10.0.0.2", now));
    EXPECT_FALSE(guard.value()->recordFailure("10.0.0.2", now));
    EXPECT_TRUE(guard.value()->recordFailure("10.0.0.2", now));
    EXPECT_FALSE(guard.value()->recordFailure("10.0.0.3", now));
  }
  auto db = bbs::Database::open(path, bbs::OpenMode::openExisting);
  ASSERT_TRUE(db);
  // The limit is now two, so one more failure shows whether the stored count survived: a forgotten
  // count would start at one and bring no ban.
  auto guard = bbs::LogonGuard::open(*db.value(), 2, std::chrono::minutes(10));
  ASSERT_TRUE(guard) << guard.status().message();
  bbs::LogonGuard& g = *guard.value();
  // Two stored failures already reach the new limit, but a ban starts when a failure is recorded,
  // not when the table is opened.
  EXPECT_FALSE(g.banned("10.0.0.1", now));
  EXPECT_TRUE(g.recordFailure("10.0.0.1", now)) << "two failures were kept";
  EXPECT_TRUE(g.banned("10.0.0.2", now));
  // The ban lasts ten minutes from the failure that caused it, so eleven minutes later it has run
  // out, reopened table or not.
  EXPECT_FALSE(g.banned("10.0.0.2", now + std::chrono::minutes(11)));
  EXPECT_FALSE(g.banned("10.0.0.3", now));
}

}  // namespace
