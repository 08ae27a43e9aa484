// Admission on its own, on an injected clock: net blocks, penalty time that
// turns a flooding network away for longer while it goes on, and who makes
// room when the waiting places are full while floods of silent connections
// come from one network or from many, and a person takes time to log on.
#include <gtest/gtest.h>

#include <set>

#include "bbshost/access/access_slots.h"
#include "bbshost/access/source_penalties.h"
#include "bbshost/config/config_file.h"

namespace {

using bbs::AccessSlots;
using bbs::SourcePenalties;
using Cause = SourcePenalties::Cause;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SourcePenalties, NetBlocks) {
  struct Case {
    int v4, v6;
    const char* address;
    const char* block;
  };
  for (const Case& c : {
           Case{24, 48, "127.0.5.77", "127.0.5.0/24"},
           Case{24, 48, "::ffff:10.1.2.3", "10.1.2.0/24"},
           Case{24, 48, "2001:db8:1:2::5", "2001:db8:1::/48"},
           Case{16, 64, "192.168.200.9", "192.168.0.0/16"},
           Case{20, 64, "10.1.255.3", "10.1.240.0/20"},
           Case{32, 128, "10.1.2.3", "10.1.2.3/32"},
           Case{16, 64, "2001:db8:1:2:3::5", "2001:db8:1:2::/64"},
           Case{24, 48, "not-an-address", "not-an-address"},
       }) {
    SourcePenalties p({.ipv4Bits = c.v4, .ipv6Bits = c.v6});
    EXPECT_EQ(p.blockOf(c.address), c.block) << c.address;
  }
}

TEST(SourcePenalties, PastTheThresholdTheBlockIsTurnedAwayLongerWhileItGoesOn) {
  SourcePenalties p;  // 1 s a connection, 10 s a time-out, 2 s a failure
  const auto t = SourcePenalties::Clock::now();
  for (int i = 0; i < 15; ++i) p.penalize("127.0.5.1", Cause::noLogon, t);
  EXPECT_FALSE(p.turnAway("127.0.5.9", t)) << "15 s is not past 15 s";
  p.penalize("127.0.5.2", Cause::noLogon, t);
  EXPECT_TRUE(p.turnAway("127.0.5.9", t)) << "the whole /24";
  EXPECT_FALSE(p.turnAway("127.0.6.1", t)) << "another /24";
  EXPECT_EQ(p.remaining("127.0.5.200", t), seconds(17));
  // The flood goes on: each connection turned away adds its second, up to
  // the maximum.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(p.turnAway("127.0.5.3", t + milliseconds(10 * i)));
  }
  EXPECT_EQ(p.remaining("127.0.5.3", t + milliseconds(9990)), seconds(600));
  // Quiet: the time runs out and the block is forgotten.
  EXPECT_TRUE(p.turnAway("127.0.5.3", t + seconds(609)));
  EXPECT_FALSE(p.turnAway("127.0.5.3", t + seconds(611)));
  EXPECT_EQ(p.tracked(), 0u);

  // Penalty time runs down: a slow trickle never gets past the threshold.
  for (int i = 0; i < 100; ++i) {
    p.penalize("10.0.0.1", Cause::noLogon, t + seconds(2 * i));
    EXPECT_FALSE(p.turnAway("10.0.0.1", t + seconds(2 * i)));
  }
  // Failed logons and time-outs weigh more.
  const auto u = t + seconds(1000);
  for (int i = 0; i < 7; ++i) p.penalize("10.9.9.1", Cause::failedLogon, u);
  EXPECT_FALSE(p.turnAway("10.9.9.1", u));
  p.penalize("10.9.9.2", Cause::failedLogon, u);
  EXPECT_TRUE(p.turnAway("10.9.9.1", u));
  p.penalize("10.8.8.1", Cause::timedOut, u);
  p.penalize("10.8.8.1", Cause::timedOut, u);
  EXPECT_TRUE(p.turnAway("10.8.8.1", u));
}

TEST(SourcePenalties, TheTableIsBounded) {
  SourcePenalties p({.maxTracked = 8});
  const auto t = SourcePenalties::Clock::now();
  for (int i = 0; i < 100; ++i) {
    p.penalize("10.0." + std::to_string(i) + ".1", Cause::timedOut,
               t + milliseconds(i));
  }
  EXPECT_EQ(p.tracked(), 8u);
  EXPECT_GT(p.remaining("10.0.99.1", t), seconds(0)) << "the newest stay";
  EXPECT_EQ(p.remaining("10.0.0.1", t), seconds(0));
}

TEST(SourcePenalties, ReadFromTheConfiguration) {
  auto config = bbs::ConfigFile::parse(
      "[host]\nnet_block_ipv4 = 16\nnet_block_ipv6 = 64\n"
      "penalty_no_logon_s = 2\npenalty_timeout_s = 20\n"
      "penalty_failure_s = 7\npenalty_refuse_s = 30\npenalty_max_s = 900\n",
      "bbshost.conf");
  ASSERT_TRUE(config);
  auto s = SourcePenalties::fromConfig(config.value());
  ASSERT_TRUE(s) << s.status().message();
  EXPECT_EQ(s->ipv4Bits, 16);
  EXPECT_EQ(s->ipv6Bits, 64);
  EXPECT_EQ(s->noLogon, seconds(2));
  EXPECT_EQ(s->timedOut, seconds(20));
  EXPECT_EQ(s->failedLogon, seconds(7));
  EXPECT_EQ(s->refuseAfter, seconds(30));
  EXPECT_EQ(s->maxPenalty, seconds(900));

  auto none = bbs::ConfigFile::parse("[host]\n", "bbshost.conf");
  ASSERT_TRUE(none);
  auto d = SourcePenalties::fromConfig(none.value());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ipv4Bits, 24);
  EXPECT_EQ(d->ipv6Bits, 48);
  EXPECT_EQ(d->refuseAfter, seconds(15));

  for (const char* bad :
       {"net_block_ipv4 = 33", "net_block_ipv4 = 7", "net_block_ipv6 = 129",
        "penalty_no_logon_s = -1", "penalty_refuse_s = 0", "penalty_max_s = x",
        "penalty_refuse_s = 100\npenalty_max_s = 50"}) {
    auto c = bbs::ConfigFile::parse(std::string("[host]\n") + bad + "\n",
                                    "bbshost.conf");
    ASSERT_TRUE(c);
    auto r = SourcePenalties::fromConfig(c.value());
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.status().message().find("bbshost.conf"), std::string::npos)
        << r.status().message();
  }
}

// A person connects from 127.0.0.1, pauses 2 s before the user-id and 2 s
// before the password (checked for 100 ms), while silent connections flood
// in at the given rate; connections named to make room leave, those turned
// away never arrive. The person is never the one to go and logs on.
struct Flood {
  const char* name;
  size_t maxWaiting;
  int perSecond;
  // The address of the flood's nth connection.
  std::string (*address)(int n);
};

std::string oneBlock(int n) { return "127.0.5." + std::to_string(1 + n % 254); }
// From 64 /24s, as many as half the default waiting places.
std::string manyBlocks(int n) {
  return "127." + std::to_string(10 + n % 64) + ".0." +
         std::to_string(1 + n % 7);
}
// From 6 /24s, fewer than half of 16 waiting places.
std::string fewBlocks(int n) {
  return "127." + std::to_string(10 + n % 6) + ".0." +
         std::to_string(1 + n % 7);
}
std::string manyAddresses(int n) {
  // 400 addresses over two /24s.
  return "127.0." + std::to_string(5 + n % 400 / 200) + "." +
         std::to_string(1 + n % 200);
}

TEST(Admission, AFloodCannotCutOffAPersonWhoPausesWhileLoggingOn) {
  for (const Flood& f : {
           Flood{"one /24, 100/s, 16 places", 16, 100, oneBlock},
           Flood{"one /24, 5/s, 16 places", 16, 5, oneBlock},
           Flood{"400 addresses, 100/s, 16 places", 16, 100, manyAddresses},
           Flood{"6 /24s, 20/s, 16 places", 16, 20, fewBlocks},
           Flood{"6 /24s, 100/s, 16 places", 16, 100, fewBlocks},
           Flood{"64 /24s, 100/s, default places", 128, 100, manyBlocks},
           Flood{"one /24, 100/s, default places", 128, 100, oneBlock},
           Flood{"64 /24s, 20/s, default places", 128, 20, manyBlocks},
       }) {
    SCOPED_TRACE(f.name);
    for (int run = 0; run < 3; ++run) {
      AccessSlots slots({.maxWaiting = f.maxWaiting,
                         .maxWaitingPerAddress = 4,
                         .maxSessions = 64,
                         .maxSessionsPerAddress = 4,
                         .operatorReserve = 2});
      const auto t0 = AccessSlots::Clock::now();
      uint64_t next = 1;
      const uint64_t person = next++;
      ASSERT_EQ(slots.arrive(person, "127.0.0.1", t0), std::nullopt);
      bool checking = false;
      auto isChecking = [&](uint64_t id) { return checking && id == person; };
      std::set<uint64_t> open;
      size_t turnedAway = 0;
      const auto step = milliseconds(1000 / f.perSecond);
      const auto end = seconds(4) + milliseconds(100);
      int n = run * 1000;
      for (auto at = step; at <= end; at += step, ++n) {
        const auto now = t0 + at;
        checking = at > seconds(4);
        const std::string address = f.address(n);
        if (slots.turnAway(address, now)) {
          ++turnedAway;
          continue;
        }
        const uint64_t id = next++;
        std::optional<uint64_t> closing =
            slots.arrive(id, address, now, isChecking);
        ASSERT_NE(closing, std::optional<uint64_t>(person)) << "at " << n;
        if (closing && *closing != id) {
          open.erase(*closing);
          slots.leave(*closing, now);
        }
        if (closing != id) open.insert(id);
        ASSERT_LE(slots.waiting(), f.maxWaiting);
      }
      EXPECT_EQ(slots.logOn(person, false), AccessSlots::Refusal::none);
      if (f.perSecond == 100 && f.address == oneBlock) {
        EXPECT_GT(turnedAway, 0u) << "the flooding /24 is turned away";
      }
    }
  }
}

TEST(Admission, ABurstOfCallersAllGetIn) {
  for (bool oneNetwork : {true, false}) {
    SCOPED_TRACE(oneNetwork ? "one /24" : "20 /24s");
    AccessSlots slots(AccessSlots::Limits{});
    const auto t = AccessSlots::Clock::now();
    for (uint64_t id = 1; id <= 20; ++id) {
      const std::string address = oneNetwork
                                      ? "127.0.7." + std::to_string(id)
                                      : "127." + std::to_string(id) + ".0.1";
      EXPECT_FALSE(slots.turnAway(address, t));
      EXPECT_EQ(slots.arrive(id, address, t), std::nullopt) << id;
    }
    for (uint64_t id = 1; id <= 20; ++id) {
      EXPECT_EQ(slots.logOn(id, false), AccessSlots::Refusal::none) << id;
    }
    EXPECT_EQ(slots.sessions(), 20u);
  }
}

TEST(Admission, APasswordBeingCheckedNeverMakesRoom) {
  AccessSlots slots({.maxWaiting = 3, .maxWaitingPerAddress = 2});
  const auto t = AccessSlots::Clock::now();
  std::set<uint64_t> checking = {1};
  auto isChecking = [&](uint64_t id) { return checking.count(id) > 0; };
  EXPECT_EQ(slots.arrive(1, "127.0.5.1", t, isChecking), std::nullopt);
  EXPECT_EQ(slots.arrive(2, "127.0.5.2", t, isChecking), std::nullopt);
  EXPECT_EQ(slots.arrive(3, "127.0.5.1", t, isChecking), std::nullopt);
  // Full; the /24 holding all three makes room, but not from 1.
  EXPECT_EQ(slots.arrive(4, "127.0.6.1", t, isChecking),
            std::optional<uint64_t>(2));
  // 1 and 3 from one address, at its limit: 3 goes, not 1.
  EXPECT_EQ(slots.arrive(5, "127.0.5.1", t, isChecking),
            std::optional<uint64_t>(3));
  checking = {1, 5};
  // Nobody of the address may go: the newcomer itself is turned away.
  EXPECT_EQ(slots.arrive(6, "127.0.5.1", t, isChecking),
            std::optional<uint64_t>(6));
  EXPECT_EQ(slots.waiting(), 3u);
}

TEST(Admission, ClosingConnectionsHoldNoPlaceAndCostTheirNetwork) {
  auto penalties = std::make_shared<SourcePenalties>();
  AccessSlots telnet({.maxWaiting = 2}, penalties);
  AccessSlots ssh({.maxWaiting = 2}, penalties);
  const auto t = AccessSlots::Clock::now();
  EXPECT_EQ(telnet.arrive(1, "127.0.5.1", t), std::nullopt);
  EXPECT_EQ(telnet.arrive(2, "127.0.5.2", t), std::nullopt);
  telnet.leave(1, t, AccessSlots::Ending::timedOut);
  telnet.leave(1, t, AccessSlots::Ending::timedOut);  // once only
  EXPECT_EQ(telnet.waiting(), 1u);
  EXPECT_EQ(telnet.arrive(3, "127.0.6.1", t), std::nullopt) << "room again";
  EXPECT_EQ(penalties->remaining("127.0.5.9", t), seconds(10));
  // A logged-on session that ends costs nothing.
  EXPECT_EQ(telnet.logOn(3, false), AccessSlots::Refusal::none);
  telnet.leave(3, t);
  EXPECT_EQ(penalties->remaining("127.0.6.1", t), seconds(0));
  // The table is shared: what one service saw turns the block away from
  // the other.
  ssh.failedLogon("127.0.5.3", t);
  telnet.leave(2, t);
  EXPECT_FALSE(ssh.turnAway("127.0.5.4", t)) << "10 + 2 + 1 s";
  ssh.failedLogon("127.0.5.3", t);
  ssh.failedLogon("127.0.5.3", t);
  EXPECT_EQ(penalties->remaining("127.0.5.4", t), seconds(17));
  EXPECT_TRUE(telnet.turnAway("127.0.5.4", t)) << "past 15 s";
}

}  // namespace
