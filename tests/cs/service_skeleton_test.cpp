// The network services' shared skeleton over loopback TCP, driven from the
// test's own thread: listening, admission and its refusals, making room,
// the connection table, stop.
#include "bbshost/net/service_skeleton.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

namespace bbs::testing {
namespace {

using asio::ip::tcp;

// Connection type that the skeleton is instantiated with here. It does no network work of its own:
// it keeps the socket open and records what the skeleton asks of it, so the tests can read the
// calls back.
struct FakeConnection {
  FakeConnection(tcp::socket s, uint64_t i, std::string a)
      : socket(std::move(s)), id(i), address(std::move(a)) {}
  bool checkingPassword() const { return checking; }
  // Only counts the request and leaves the connection open and in the table. That is why two
  // connections are still listed after a newcomer has asked for room.
  void makeRoom() { ++roomMade; }
  SessionView view() const {
    SessionView v;
    v.id = "fake-" + std::to_string(id);
    v.address = address;
    return v;
  }
  bool kick(const std::string& why) {
    kicked = why;
    return true;
  }

  tcp::socket socket;
  uint64_t id;
  std::string address;
  bool checking = false;
  int roomMade = 0;
  std::string kicked;
};

using Skeleton = ServiceSkeleton<FakeConnection>;

class ServiceSkeletonTest : public ::testing::Test {
 protected:
  // With the default of one waiting place, the second client already meets a full house. The log
  // callback writes to a member, so logged has to be declared before skeleton.
  explicit ServiceSkeletonTest(size_t maxWaiting = 1)
      : skeleton(settings(maxWaiting),
                 [this](const std::string& text) { logged.push_back(text); }) {}

  static ServiceSettings settings(size_t maxWaiting) {
    ServiceSettings s;
    s.limits.maxWaiting = maxWaiting;
    s.limits.maxWaitingPerAddress = maxWaiting;
    return s;
  }

  Status start() {
    Skeleton::Hooks hooks;
    // Records the address whether or not it lets the connection pass; connect() relies on that to
    // know that an arrival was handled.
    hooks.screen = [this](tcp::socket&, const std::string& address) {
      screened.push_back(address);
      return !screenRefuses;
    };
    // The socket is taken by value, so a refused connection closes when this hook returns.
    hooks.refuse = [this](tcp::socket, const std::string& address,
                          Skeleton::Refusal refusal) {
      refused.push_back(address + (refusal == Skeleton::Refusal::noPlace
                                       ? " no place"
                                       : " penalty"));
    };
    // Puts the newcomer in the table first, then has the skeleton ask the connections in
    // arrival.closing to make room.
    hooks.admit = [this](tcp::socket socket, const Skeleton::Arrival& arrival) {
      auto c = std::make_shared<FakeConnection>(std::move(socket), arrival.id,
                                                arrival.address);
      skeleton.add(arrival.id, c);
      skeleton.makeRoom(arrival.closing);
    };
    // Port 0 lets the system pick a free port; skeleton.port() tells which one it was.
    return skeleton.start(io, ListenAddress{"127.0.0.1", 0}, hooks);
  }

  // Connects a client and runs the loop until the skeleton has dealt with
  // it (admitted, refused or screened out).
  void connect() {
    // The client's blocking connect can finish before the loop runs, as the system completes the
    // handshake for a listening socket. The loop then runs one handler at a time until the screen
    // hook has added an address. The tests look at the outcome straight afterwards, so admission
    // or refusal has to happen in the same handler as the screening.
    const size_t before = screened.size();
    clients.emplace_back(io);
    clients.back().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), skeleton.port()));
    while (screened.size() == before) io.run_one();
  }

  // Declared first so that it is destroyed last: the skeleton and the client sockets use it until
  // they are gone.
  asio::io_context io;
  std::vector<std::string> logged;
  std::vector<std::string> screened;
  std::vector<std::string> refused;
  bool screenRefuses = false;
  Skeleton skeleton;
  std::vector<tcp::socket> clients;
};

TEST_F(ServiceSkeletonTest, ListensAndTellsWhere) {
  EXPECT_EQ(skeleton.listeningOn("test"), "");
  ASSERT_TRUE(start());
  ASSERT_NE(skeleton.port(), 0);
  EXPECT_TRUE(skeleton.running());
  EXPECT_EQ(skeleton.listeningOn("test"),
            "test on 127.0.0.1:" + std::to_string(skeleton.port()));
  EXPECT_EQ(logged, std::vector<std::string>{"listening on 127.0.0.1:" +
                                             std::to_string(skeleton.port())});

  // A second skeleton on the same port says where it could not listen.
  Skeleton other(settings(1), [](const std::string&) {});
  Status busy = other.start(io, ListenAddress{"127.0.0.1", skeleton.port()}, {},
                            "tls:127.0.0.1:" + std::to_string(skeleton.port()));
  ASSERT_FALSE(busy);
  // rfind with position 0 matches only at the very start, so this checks the prefix. The text
  // after it is the system's reason and is not compared. The prefix carries the label given to
  // start(), "tls:" included.
  EXPECT_EQ(busy.message().rfind("cannot listen on tls:127.0.0.1:" +
                                     std::to_string(skeleton.port()) + ": ",
                                 0),
            0u)
      << busy.message();
  EXPECT_FALSE(other.running());
}

TEST_F(ServiceSkeletonTest, ANewcomerMakesAWaitingConnectionMakeRoom) {
  ASSERT_TRUE(start());
  connect();
  ASSERT_EQ(skeleton.connections().size(), 1u);
  auto first = skeleton.connections().begin()->second;
  connect();
  EXPECT_EQ(skeleton.connections().size(), 2u);
  EXPECT_EQ(first->roomMade, 1);
  EXPECT_TRUE(refused.empty());
}

TEST_F(ServiceSkeletonTest, NoPlaceIsFreedFromAPasswordBeingChecked) {
  ASSERT_TRUE(start());
  connect();
  auto first = skeleton.connections().begin()->second;
  // The only connection that could give way is now busy with a password, so the newcomer is
  // refused and the first is not even asked.
  first->checking = true;
  connect();
  EXPECT_EQ(refused, std::vector<std::string>{"127.0.0.1 no place"});
  EXPECT_EQ(skeleton.connections().size(), 1u);
  EXPECT_EQ(first->roomMade, 0);
}

TEST_F(ServiceSkeletonTest, TheScreenDropsAConnectionBeforeAdmission) {
  ASSERT_TRUE(start());
  screenRefuses = true;
  connect();
  EXPECT_TRUE(skeleton.connections().empty());
  EXPECT_TRUE(refused.empty());
}

TEST_F(ServiceSkeletonTest, TheTableListsKicksAndStops) {
  ASSERT_TRUE(start());
  connect();
  auto c = skeleton.connections().begin()->second;
  const std::string id = "fake-" + std::to_string(c->id);
  std::vector<SessionView> views = skeleton.views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].id, id);
  EXPECT_FALSE(skeleton.kick("fake", "fake-999", "no such"));
  // The id is the text from view(), such as "fake-1", not the number in the table. A kick leaves
  // the entry in place, so stop() below still finds it.
  EXPECT_TRUE(skeleton.kick("fake", id, "enough"));
  EXPECT_EQ(c->kicked, "enough");

  std::vector<uint64_t> ended;
  EXPECT_TRUE(skeleton.stop([&](const std::shared_ptr<FakeConnection>& conn) {
    ended.push_back(conn->id);
    // An end that takes the connection out of the table itself.
    skeleton.remove(conn->id);
  }));
  EXPECT_EQ(ended, std::vector<uint64_t>{c->id});
  EXPECT_TRUE(skeleton.connections().empty());
  EXPECT_FALSE(skeleton.running());
  // A second stop reports that nothing was running and must not call back for any connection.
  EXPECT_FALSE(skeleton.stop([](const auto&) { FAIL(); }));
}

}  // namespace
}  // namespace bbs::testing
