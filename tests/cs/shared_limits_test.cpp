// The limits `bbshost serve` sets up for both of its services at once: one
// ban table for telnet and the client/server port, and the hourly sign-up
// limit, both kept across a restart of the host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/cli/cli.h"
#include "bbshost/cs/cs_service.h"
#include "bbshost/store/database.h"
#include "bbshost/telnet/telnet_service.h"
#include "cs/cs_host.h"

namespace cstest {
namespace {

// The host with the services serve would run, on free ports, its loop on a
// thread of its own.
class Served {
 public:
  // A failure on the way leaves loop_ without a thread, which the destructor allows for. Failures
  // are reported without ASSERT, as GoogleTest's fatal assertions cannot be used in a constructor.
  explicit Served(const fs::path& root) {
    host_ = openStartedHost(root);
    if (host_ == nullptr) return;
    bbs::Status status;
    auto made =
        bbs::makeNetworkServices(*host_, {"127.0.0.1:0", "127.0.0.1:0", ""});
    if (!made) {
      ADD_FAILURE() << made.status().message();
      return;
    }
    services_ = std::move(made.value());
    for (auto& service : services_) {
      // The services start before the loop has its thread, so nothing runs beside them here and
      // both ports are known once the constructor returns.
      status = service->start(*host_);
      EXPECT_TRUE(status) << status.message();
      if (auto* t = dynamic_cast<bbs::TelnetService*>(service.get())) {
        telnetPort = t->port();
      }
      if (auto* c = dynamic_cast<bbs::ClientServerService*>(service.get())) {
        csPort = c->port();
      }
    }
    loop_ = std::thread([this] { (void)host_->run(); });
  }
  // The order matters. The stop is posted so that it runs on the loop's own thread, and the join
  // waits for that loop to end. Only then are the services stopped from this thread, and they are
  // destroyed before the host they were started with.
  ~Served() {
    if (loop_.joinable()) {
      asio::post(host_->io(), [this] { host_->stop(); });
      loop_.join();
    }
    for (auto& service : services_) service->stop();
    services_.clear();
    host_.reset();
  }
  bbs::Host& host() { return *host_; }

  uint16_t telnetPort = 0;
  uint16_t csPort = 0;

 private:
  std::unique_ptr<bbs::Host> host_;
  bbs::NetworkServices services_;
  std::thread loop_;
};

// A blocking telnet caller that ignores the negotiation it is offered.
class Caller {
 public:
  explicit Caller(uint16_t port) : fd_(connectLoopback(port)) {}
  ~Caller() { ::close(fd_); }
  void line(const std::string& text) {
    std::string bytes = text + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion reports;
    // otherwise SIGPIPE could end the whole test program.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until text has come after what earlier waits consumed; false at
  // the end of the stream.
  bool waitFor(const std::string& text) {
    for (;;) {
      // The search starts after the last match, so a second wait for "User-ID: " needs a new
      // prompt. It covers everything unconsumed, not just the latest read, so text split over two
      // reads is found too.
      size_t at = received_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      if (!readSome()) return false;
    }
  }
  // Reads everything that is left, so received() holds the host's last words afterwards. False
  // means that reading failed for some reason other than the connection's end.
  bool waitClosed() {
    while (readSome()) {
    }
    return closed_;
  }
  const std::string& received() const { return received_; }

 private:
  bool readSome() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // A reset counts as closed too: a host that closes with unread input may cause one. errno is
      // looked at only when recv did not return 0.
      closed_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string received_;
  size_t consumed_ = 0;
  bool closed_ = false;
};

class SharedLimits : public ::testing::Test {
 protected:
  // Appended before any host opens the directory. Three failures ban an address, one sign-up per
  // hour is allowed, and the delays are zero so that wrong passwords do not slow the tests.
  SharedLimits() {
    makeRoot(dir_.path());
    std::ofstream conf(dir_.path() / "bbshost.conf", std::ios::app);
    conf << "\n[host]\nban_failures = 3\ncs_logon_delay_ms = 0\n"
            "[telnet]\nlogon_delay_ms = 0\nsignup_per_address_hour = 1\n";
  }
  TempDir dir_;
};

const wire::Message kBanned =
    wire::Error{"too many failed logons; try again in 15 minutes"};

TEST_F(SharedLimits,
       FailuresOnBothServicesCountTogetherAndTheBanOutlastsARestart) {
  {
    Served served(dir_.path());
    Caller caller(served.telnetPort);
    // Two failures over telnet and the one on the client/server port below make three, the ban
    // limit. Neither service reaches it alone.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(caller.waitFor("User-ID: "));
      caller.line(kUser);
      ASSERT_TRUE(caller.waitFor("Password: "));
      caller.line("wrong");
      ASSERT_TRUE(caller.waitFor("Invalid user-id or password."));
    }
    RawClient raw(served.csPort);
    raw.send(wire::Hello{});
    raw.send(wire::Login{kOperator, "wrong"});
    EXPECT_EQ(raw.next(), wire::Message(wire::Hello{}));
    EXPECT_EQ(raw.next(),
              wire::Message(wire::LoginRefused{"invalid user-id or password"}));
    // The failure that completes the count gets its ordinary refusal first and then the ban
    // notice.
    EXPECT_EQ(raw.next(), kBanned);

    Caller late(served.telnetPort);
    // Waiting for the close first means that the whole farewell has been read before it is
    // searched.
    ASSERT_TRUE(late.waitClosed());
    EXPECT_NE(late.received().find("Too many failed logons"),
              std::string::npos);
  }
  {
    // Wrong passwords on either service are audited with the address only.
    auto db =
        bbs::Database::open((dir_.path() / bbs::kHostDatabaseName).string(),
                            bbs::OpenMode::openExisting);
    ASSERT_TRUE(db);
    bbs::AuditTrail trail(*db.value());
    auto audit = trail.list();
    ASSERT_TRUE(audit);
    std::vector<std::string> failed;
    for (const bbs::AuditRecord& r : audit.value()) {
      if (r.summary == "Logon failed") failed.push_back(r.detail);
    }
    EXPECT_EQ(failed, std::vector<std::string>(3, "from 127.0.0.1"));
  }
  // A new host on the same directory, after the first has been destroyed: it can know of the ban
  // only from what was stored. The ports are chosen anew, so they are read from this object.
  Served again(dir_.path());
  RawClient raw(again.csPort);
  // The client has sent nothing yet: the ban is told on connecting, before any Hello.
  EXPECT_EQ(raw.next(), kBanned);
  EXPECT_TRUE(raw.closedByHost());
  Caller caller(again.telnetPort);
  ASSERT_TRUE(caller.waitClosed());
  EXPECT_NE(caller.received().find("Too many failed logons"),
            std::string::npos);
  EXPECT_EQ(caller.received().find("User-ID: "), std::string::npos);
}

TEST_F(SharedLimits, TheHourlySignupLimitOutlastsARestart) {
  // Walks through the whole sign-up dialogue. An ASSERT in here leaves only the lambda, so after a
  // failure the test itself goes on to its next wait.
  auto signUp = [](Caller& caller, const std::string& userId) {
    ASSERT_TRUE(caller.waitFor("User-ID: "));
    caller.line("NEW");
    ASSERT_TRUE(caller.waitFor("Choose a user-id"));
    caller.line(userId);
    ASSERT_TRUE(caller.waitFor("Choose a password: "));
    // Five characters, below the minimum of eight, so the host explains and takes another. The
    // next try has eleven and is accepted.
    caller.line("short");
    ASSERT_TRUE(caller.waitFor("a password has at least 8 characters"));
    caller.line("long enough");
    ASSERT_TRUE(caller.waitFor("Type the password again: "));
    caller.line("long enough");
    ASSERT_TRUE(caller.waitFor("Your age: "));
    caller.line("30");
    ASSERT_TRUE(caller.waitFor("Your sex (M or F): "));
    caller.line("F");
  };
  const std::string refused =
      "Too many new accounts from your address lately; please try again "
      "later.";
  {
    Served served(dir_.path());
    Caller first(served.telnetPort);
    signUp(first, "CAROL");
    ASSERT_TRUE(first.waitFor("Account CAROL created."));
    Caller second(served.telnetPort);
    ASSERT_TRUE(second.waitFor("User-ID: "));
    // CAROL has used the single sign-up allowed to this address. The refusal comes right at NEW,
    // before any question, and the caller returns to the logon prompt instead of being cut off.
    second.line("NEW");
    ASSERT_TRUE(second.waitFor(refused));
    ASSERT_TRUE(second.waitFor("User-ID: "));
  }
  Served again(dir_.path());
  Caller caller(again.telnetPort);
  ASSERT_TRUE(caller.waitFor("User-ID: "));
  caller.line("NEW");
  ASSERT_TRUE(caller.waitFor(refused)) << caller.received();
  ASSERT_TRUE(caller.waitFor("User-ID: "));
  // The limit was applied before the first question, so the restarted host still counts CAROL's
  // sign-up.
  EXPECT_EQ(caller.received().find("Choose a user-id"), std::string::npos);
}

}  // namespace
}  // namespace cstest
