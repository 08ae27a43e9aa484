// Callers over SSH with the real OpenSSH client (through sshpass for the
// password): logon, delivery, the mail reader, and bans for wrong
// passwords.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/ssh/ssh_service.h"
#include "cs/cs_host.h"

extern char** environ;

namespace cstest {
namespace {

// The ssh client under sshpass, with pipes for its terminal's input and
// output. Waiting for output has a generous bound so that a broken host
// fails the test instead of hanging it.
class SshClient {
 public:
  SshClient(uint16_t port, const std::string& user, const std::string& password,
            const fs::path& knownHosts, const std::string& method) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> args = {
        "sshpass",
        "-p",
        password,
        "ssh",
        "-tt",
        "-F",
        "/dev/null",
        "-o",
        "StrictHostKeyChecking=accept-new",
        "-o",
        "UserKnownHostsFile=" + knownHosts.string(),
        "-o",
        "PubkeyAuthentication=no",
        "-o",
        "PreferredAuthentications=" + method,
        "-o",
        "NumberOfPasswordPrompts=1",
        "-o",
        "ConnectTimeout=30",
        "-p",
        std::to_string(port),
        user + "@127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&pid_, "sshpass", &actions, nullptr, argv.data(),
                     environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~SshClient() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(input_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }
  // Reads until the text has come; false when the output ended first.
  bool waitFor(const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen_.find(text, from_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<size_t>(n));
    }
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }
  // Reads to the end of the output; the client's exit code.
  int exitCode() {
    char buffer[4096];
    while (::read(output_, buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  bool exited_ = false;
  std::string seen_;
  size_t from_ = 0;
};

class Ssh : public ::testing::Test {
 protected:
  Ssh() {
    makeRoot(dir_.path());
    runner_ = std::make_unique<HostRunner>(dir_.path());
    restart(3, 3);
  }
  ~Ssh() override { stopService(); }

  void stopService() {
    if (!service_) return;
    runner_->onLoop([&] {
      service_->stop();
      return 0;
    });
    service_.reset();
  }
  // The service with `attempts` tries per connection and a ban after
  // `ban` failures from one address.
  void restart(int attempts, int ban) {
    stopService();
    bbs::SshOptions o;
    o.listen = "127.0.0.1:0";
    o.terminal.caller.attemptsPerConnection = attempts;
    o.terminal.failuresBeforeBan = ban;
    service_ = std::make_unique<bbs::SshService>(o);
    bbs::Status started =
        runner_->onLoop([&] { return service_->start(runner_->host()); });
    EXPECT_TRUE(started) << started.message();
    port_ = service_->port();
  }

  std::vector<bbs::StoredMail> mailbox(const std::string& user) {
    return runner_->onLoop([&] {
      auto mails = runner_->host().mail().list(user);
      return mails ? mails.value() : std::vector<bbs::StoredMail>{};
    });
  }
  std::vector<std::string> failedLogons() {
    return runner_->onLoop([&] {
      std::vector<std::string> details;
      auto entries = runner_->host().audit().list();
      if (entries) {
        for (const auto& e : entries.value())
          if (e.summary == "Logon failed") details.push_back(e.detail);
      }
      return details;
    });
  }

  TempDir dir_, client_;
  std::unique_ptr<HostRunner> runner_;
  std::unique_ptr<bbs::SshService> service_;
  uint16_t port_ = 0;
};

TEST_F(Ssh, ACallerLogsOnGetsTheMailingsAndReadsThem) {
  {
    auto op = logIn(*runner_);
    Mailing welcome;
    welcome.topic = "Welcome over SSH";
    welcome.text = "Hello from the sysop";
    welcome.sex = "1";
    ASSERT_EQ(add(*op, welcome), 100);
  }
  ASSERT_TRUE(runner_->callbacksFinished());
  for (const char* method : {"password", "keyboard-interactive"}) {
    SCOPED_TRACE(method);
    SshClient alice(port_, kUser, kUserPassword, client_.path() / "known_hosts",
                    method);
    ASSERT_TRUE(alice.started());
    ASSERT_TRUE(alice.waitFor("Welcome, ALICE.")) << alice.seen();
    ASSERT_TRUE(alice.waitFor("Your choice: ")) << alice.seen();
    alice.type("M\r");
    ASSERT_TRUE(alice.waitFor("Welcome over SSH")) << alice.seen();
    ASSERT_TRUE(alice.waitFor("X to leave: ")) << alice.seen();
    alice.type("1\r");
    ASSERT_TRUE(alice.waitFor("Hello from the sysop")) << alice.seen();
    ASSERT_TRUE(alice.waitFor("X to leave: ")) << alice.seen();
    alice.type("X\rG\r");
    ASSERT_TRUE(alice.waitFor("Goodbye, ALICE.")) << alice.seen();
    EXPECT_EQ(alice.exitCode(), 0) << alice.seen();
  }
  // Delivered once, at the first logon, and read there.
  auto mails = mailbox(kUser);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].topic, "Welcome over SSH");
  EXPECT_TRUE(mails[0].read);
  EXPECT_TRUE(failedLogons().empty());
}

TEST_F(Ssh, WrongPasswordsAreAuditedAndBanTheAddress) {
  const fs::path known = client_.path() / "known_hosts";
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    SshClient wrong(port_, kUser, "not-the-password", known,
                    attempt % 2 ? "keyboard-interactive" : "password");
    ASSERT_TRUE(wrong.started());
    EXPECT_NE(wrong.exitCode(), 0) << wrong.seen();
  }
  EXPECT_EQ(failedLogons(), std::vector<std::string>(3, "from 127.0.0.1"));
  // Banned now: the right password does not get in either.
  SshClient right(port_, kUser, kUserPassword, known, "password");
  ASSERT_TRUE(right.started());
  EXPECT_NE(right.exitCode(), 0) << right.seen();
  EXPECT_EQ(right.seen().find("Welcome, ALICE."), std::string::npos);
  EXPECT_EQ(failedLogons().size(), 3u);
}

// libssh's client, to try several passwords on one connection as sshpass
// cannot.
TEST_F(Ssh, AConnectionIsClosedAfterTheAllowedNumberOfTries) {
  restart(2, 10);
  ssh_session client = ssh_new();
  ASSERT_NE(client, nullptr);
  const unsigned int port = port_;
  ssh_options_set(client, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(client, SSH_OPTIONS_PORT, &port);
  ssh_options_set(client, SSH_OPTIONS_USER, kUser);
  ASSERT_EQ(ssh_connect(client), SSH_OK) << ssh_get_error(client);
  EXPECT_EQ(ssh_userauth_password(client, nullptr, "wrong-1"), SSH_AUTH_DENIED);
  EXPECT_NE(ssh_userauth_password(client, nullptr, "wrong-2"),
            SSH_AUTH_SUCCESS);
  // The host has hung up: even the right password gets nowhere now.
  EXPECT_NE(ssh_userauth_password(client, nullptr, kUserPassword),
            SSH_AUTH_SUCCESS);
  ssh_disconnect(client);
  ssh_free(client);
  EXPECT_EQ(failedLogons(), std::vector<std::string>(2, "from 127.0.0.1"));

  // Not banned: a new connection with the right password gets in.
  ssh_session again = ssh_new();
  ssh_options_set(again, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(again, SSH_OPTIONS_PORT, &port);
  ssh_options_set(again, SSH_OPTIONS_USER, kUser);
  ASSERT_EQ(ssh_connect(again), SSH_OK) << ssh_get_error(again);
  EXPECT_EQ(ssh_userauth_password(again, nullptr, kUserPassword),
            SSH_AUTH_SUCCESS);
  ssh_disconnect(again);
  ssh_free(again);
}

}  // namespace
}  // namespace cstest
