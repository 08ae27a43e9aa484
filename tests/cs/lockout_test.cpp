// Connections that never log in cannot keep others out: they have a budget
// of their own, the oldest of them makes room for a newcomer, a client that
// drips bytes is gone at the login deadline, and the last places of the
// logged-in budget are kept for the operator.
#include <gtest/gtest.h>

#include "cs/cs_host.h"
#include "support/sources.h"

namespace cstest {
namespace {

const wire::Message kMadeRoom =
    wire::Error{"closed to make room for a newer connection; log in sooner"};
const wire::Message kLoginTime = wire::Error{"login time is up"};
const wire::Message kBusy = wire::Error{"too many sessions; try later"};

std::string frameBytes(const wire::Message& message) {
  auto frame = wire::encode(message);
  return std::string(reinterpret_cast<const char*>(frame->data()),
                     frame->size());
}

class Lockout : public ::testing::Test {
 protected:
  explicit Lockout(size_t maxSessions = 64, size_t reserve = 2) {
    makeRoot(dir_.path());
    bbs::ClientServerOptions o = testOptions();
    o.maxWaiting = 8;
    o.maxWaitingPerAddress = 8;
    o.maxSessions = maxSessions;
    o.operatorReserve = reserve;
    o.loginTimeout = std::chrono::milliseconds(1500);
    runner_ = std::make_unique<HostRunner>(dir_.path(), o);
  }

  TempDir dir_;
  std::unique_ptr<HostRunner> runner_;
};

TEST_F(Lockout, IdleAndDrippingConnectionsCannotKeepTheOperatorOut) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(runner_->port()));
    idle.back()->send(wire::Hello{});
    ASSERT_EQ(idle.back()->next(), wire::Message(wire::Hello{}));
  }

  RawClient dripper(runner_->port());
  EXPECT_EQ(idle[0]->next(), kMadeRoom);
  EXPECT_TRUE(idle[0]->closedByHost());

  RawClient op(runner_->port());
  ASSERT_TRUE(op.logIn(kOperator, kOperatorPassword));
  EXPECT_EQ(idle[1]->next(), kMadeRoom);

  // Hello, then a Login frame that never ends, one byte at a time.
  std::string drip = frameBytes(wire::Hello{}) +
                     frameBytes(wire::Login{kOperator, std::string(100, 'x')});
  drip.resize(drip.size() - 1);
  size_t sent = 0;
  std::vector<wire::Message> got;
  while (sent < drip.size()) {
    dripper.sendBytes(drip.substr(sent++, 1));
    if (dripper.answersWithin(std::chrono::milliseconds(50))) {
      auto m = dripper.next();
      if (!m) break;
      got.push_back(*m);
      if (got.size() == 2) break;
    }
  }
  ASSERT_LT(sent, drip.size()) << "the dripper outlived its deadline";
  EXPECT_EQ(got, (std::vector<wire::Message>{wire::Hello{}, kLoginTime}));
  EXPECT_TRUE(dripper.closedByHost());
  for (size_t i = 2; i < idle.size(); ++i) {
    EXPECT_EQ(idle[i]->next(), kLoginTime);
  }

  // The operator's session outlives them all.
  op.send(wire::Command{"sa(c=p):torvsh_defaults", std::nullopt});
  EXPECT_EQ(
      op.next(),
      wire::Message(wire::ReplyText{"SYSOP\t\t\t2\t18\t99\t30\tALL\t1\t"}));
}

class Reserve : public Lockout {
 protected:
  Reserve() : Lockout(2, 1) {}
};

TEST_F(Reserve, TheLastPlacesAreKeptForTheOperatorKey) {
  RawClient alice(runner_->port());
  ASSERT_TRUE(alice.logIn(kUser, kUserPassword));

  RawClient second(runner_->port());
  second.send(wire::Hello{});
  ASSERT_EQ(second.next(), wire::Message(wire::Hello{}));
  second.send(wire::Login{kUser, kUserPassword});
  EXPECT_EQ(second.next(), kBusy);
  EXPECT_TRUE(second.closedByHost());

  RawClient op(runner_->port());
  ASSERT_TRUE(op.logIn(kOperator, kOperatorPassword));
  RawClient third(runner_->port());
  third.send(wire::Hello{});
  ASSERT_EQ(third.next(), wire::Message(wire::Hello{}));
  third.send(wire::Login{kOperator, kOperatorPassword});
  EXPECT_EQ(third.next(), kBusy);
}

// Floods of connections that never log in, from many addresses of one
// /24 or of several /24s (fewer than half the waiting places), while the
// operator logs in with pauses (before Hello and before Login): the
// operator gets in every time, and the closing connections of the flood
// never keep anyone out.
class Flood : public ::testing::Test {
 protected:
  Flood() {
    makeRoot(dir_.path());
    bbs::ClientServerOptions o = testOptions();
    o.maxWaiting = 8;
    o.maxWaitingPerAddress = 4;
    o.maxSessions = 4;
    o.operatorReserve = 2;
    runner_ = std::make_unique<HostRunner>(dir_.path(), o);
  }

  // Connects `count` clients that send Hello and nothing more, each from
  // its own address; returns once the host has answered each (Hello for a
  // place, an Error for none).
  void flood(int count, bool oneNetwork) {
    for (int i = 0; i < count; ++i, ++sent_) {
      const std::string source = bbs::testing::floodSource(sent_, oneNetwork);
      auto c = std::make_unique<RawClient>(runner_->port(), source.c_str());
      c->send(wire::Hello{});
      std::optional<wire::Message> answer = c->next();
      ASSERT_TRUE(answer.has_value()) << source;
      if (!std::holds_alternative<wire::Hello>(*answer)) ++turnedAway_;
      silent_.push_back(std::move(c));
    }
  }

  void operatorGetsIn(bool oneNetwork) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      RawClient op(runner_->port());
      flood(12, oneNetwork);
      op.send(wire::Hello{});
      ASSERT_EQ(op.next(), wire::Message(wire::Hello{}));
      flood(12, oneNetwork);
      op.send(wire::Login{kOperator, kOperatorPassword});
      ASSERT_EQ(op.next(), wire::Message(wire::LoginOk{}));
    }
  }

  TempDir dir_;
  std::unique_ptr<HostRunner> runner_;
  std::vector<std::unique_ptr<RawClient>> silent_;
  int sent_ = 0;
  int turnedAway_ = 0;
};

TEST_F(Flood, FromOneNetworkTheOperatorGetsInAndTheNetworkIsTurnedAway) {
  operatorGetsIn(true);
  EXPECT_GT(turnedAway_, 0);
  // A newcomer of the flooding /24 is told why in one frame.
  RawClient late(runner_->port(), "127.0.5.251");
  late.send(wire::Hello{});
  EXPECT_EQ(late.next(),
            wire::Message(wire::Error{"too many connections from your network "
                                      "did not log in; try later"}));
  EXPECT_TRUE(late.closedByHost());
}

TEST_F(Flood, FromSeveralNetworksTheOperatorGetsIn) { operatorGetsIn(false); }

// Connections being closed (made room for, lingering until their client
// reads the last frame) hold no place: after a flood three times the size
// of all budgets together, the operator logs in at once.
TEST_F(Flood, ClosingConnectionsNeverKeepTheOperatorOut) {
  flood(40, false);
  RawClient op(runner_->port());
  ASSERT_TRUE(op.logIn(kOperator, kOperatorPassword));
}

// The default budgets take a burst of callers logging in at once.
TEST(Burst, TwentyCallersLoggingInAtOnceAllGetIn) {
  TempDir dir;
  makeRoot(dir.path());
  HostRunner runner(dir.path(), testOptions());
  for (bool oneNetwork : {true, false}) {
    SCOPED_TRACE(oneNetwork ? "one /24" : "20 /24s");
    std::vector<std::unique_ptr<RawClient>> callers;
    for (int i = 1; i <= 20; ++i) {
      const std::string source = bbs::testing::burstSource(i, oneNetwork);
      callers.push_back(
          std::make_unique<RawClient>(runner.port(), source.c_str()));
      callers.back()->send(wire::Hello{});
    }
    for (auto& c : callers) {
      ASSERT_EQ(c->next(), wire::Message(wire::Hello{}));
      c->send(wire::Login{kUser, kUserPassword});
    }
    for (auto& c : callers)
      EXPECT_EQ(c->next(), wire::Message(wire::LoginOk{}));
  }
}

}  // namespace
}  // namespace cstest
