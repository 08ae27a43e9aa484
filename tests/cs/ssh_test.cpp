// Callers over SSH with the real OpenSSH client (through sshpass for the
// password): logon, delivery, the mail reader, the pty's window size and
// the full-screen editor, places for callers, the delay after a wrong
// password and bans for wrong passwords.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/ssh/ssh_service.h"
#include "bbshost/store/database.h"
#include "cs/cs_host.h"
#include "support/sources.h"
#include "support/zmodem_program.h"

extern char** environ;

namespace cstest {
namespace {

// The window of a terminal the client runs in.
struct Window {
  unsigned short width, height;
};

// The ssh client under sshpass, with pipes for its terminal's input and
// output, or in a terminal (a pty) of the given size whose type is xterm.
// Waiting for output has a generous bound so that a broken host fails the
// test instead of hanging it.
class SshClient {
 public:
  SshClient(uint16_t port, const std::string& user, const std::string& password,
            const fs::path& knownHosts, const std::string& method,
            std::optional<Window> window = std::nullopt, bool askPty = true) {
    std::vector<std::string> args = {
        "sshpass",
        "-p",
        password,
        "ssh",
        askPty ? "-tt" : "-T",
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
        "-e",
        "none",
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
    if (window) {
      winsize size{window->height, window->width, 0, 0};
      int master = -1;
      pid_ = forkpty(&master, nullptr, nullptr, &size);
      if (pid_ == 0) {
        ::setenv("TERM", "xterm", 1);
        ::execvp("sshpass", argv.data());
        ::_exit(127);
      }
      input_ = master;
      output_ = ::dup(master);
      return;
    }
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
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
  // The terminal's window changes size; the client is told as by the
  // terminal itself.
  void resize(Window window) {
    winsize size{window.height, window.width, 0, 0};
    ASSERT_EQ(::ioctl(input_, TIOCSWINSZ, &size), 0);
  }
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
  // Carries a transfer between the host and a ZMODEM program until the
  // program has exited and the text has come; false when the output ended
  // first.
  bool relay(bbs::testing::ZmodemPeer& peer, const std::string& text) {
    peer.write(std::string_view(seen_).substr(from_));
    const size_t start = seen_.size();
    from_ = start;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool exited = false;
    int status = 0;
    while (!exited || seen_.find(text, start) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!exited) {
        const std::string out = peer.read();
        if (!out.empty()) type(out);
        exited = peer.exited(status);
      }
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 10) < 0) return false;
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<size_t>(n));
      if (!exited) peer.write(std::string_view(buffer, static_cast<size_t>(n)));
    }
    from_ = seen_.find(text, start) + text.size();
    return true;
  }
  // Reads to the end of the output (kept in seen()); the client's exit
  // code.
  int exitCode() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) {
      seen_.append(buffer, static_cast<size_t>(n));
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

// libssh's client as ALICE, connected (the key exchange done) and not
// authenticated yet; it can try several passwords on one connection, as
// sshpass cannot. Its authentications are made without blocking and waited
// for here: libssh's blocking call, once the host's disconnect has closed
// the session, waits on the closed socket for ever instead of failing.
class LibsshClient {
 public:
  // Connected from the loopback address source when given.
  explicit LibsshClient(uint16_t port, const char* source = nullptr)
      : session_(ssh_new()) {
    const unsigned int p = port;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    if (source != nullptr)
      ssh_options_set(session_, SSH_OPTIONS_BINDADDR, source);
    ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
    ssh_options_set(session_, SSH_OPTIONS_USER, kUser);
    // Only a guard for the calls that still block: a broken host fails
    // the test instead of hanging it.
    const long timeout = 60;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    connected_ = ssh_connect(session_) == SSH_OK;
  }
  ~LibsshClient() {
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  LibsshClient(const LibsshClient&) = delete;
  LibsshClient& operator=(const LibsshClient&) = delete;

  bool connected() const { return connected_; }
  // Whether the connection is still open as far as the client knows.
  bool open() const { return ssh_is_connected(session_) != 0; }
  int tryPassword(const char* password) {
    return answered(
        [&] { return ssh_userauth_password(session_, nullptr, password); });
  }
  // Keyboard-interactive: answers the one prompt with password and every
  // later round as asked; the prompts of each round in `rounds`. With
  // hangUpAfter, disconnects after that many rounds instead.
  int tryKbdint(const char* password, std::vector<int>* rounds,
                int hangUpAfter = -1) {
    auto round = [&] {
      return answered(
          [&] { return ssh_userauth_kbdint(session_, nullptr, nullptr); });
    };
    int rc = round();
    while (rc == SSH_AUTH_INFO) {
      // A round read together with the host's disconnect is not answered:
      // the answer would fail on the closed connection, and libssh would
      // keep that failure as its error instead of the disconnect's reason.
      if (!open()) return SSH_AUTH_ERROR;
      const int prompts = ssh_userauth_kbdint_getnprompts(session_);
      rounds->push_back(prompts);
      for (int i = 0; i < prompts; ++i) {
        ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i),
                                      password);
      }
      if (static_cast<int>(rounds->size()) == hangUpAfter) {
        ssh_disconnect(session_);
        return SSH_AUTH_ERROR;
      }
      rc = round();
    }
    return rc;
  }
  const char* error() const { return ssh_get_error(session_); }
  // The reason the host gave with its disconnect ("" without one), which
  // libssh keeps as its error "Received SSH_MSG_DISCONNECT: CODE:REASON".
  std::string disconnectReason() const {
    const std::string error = ssh_get_error(session_);
    const std::string head = "Received SSH_MSG_DISCONNECT: ";
    if (error.rfind(head, 0) != 0) return "";
    const size_t colon = error.find(':', head.size());
    return colon == std::string::npos ? "" : error.substr(colon + 1);
  }

  // After a successful authentication: opens a shell and reads until
  // `text` has come (or 20 s pass, or the host closes); what came.
  std::string shellUntil(const std::string& text) {
    ssh_channel channel = ssh_channel_new(session_);
    if (channel == nullptr) return {};
    std::string seen;
    if (ssh_channel_open_session(channel) == SSH_OK &&
        ssh_channel_request_pty(channel) == SSH_OK &&
        ssh_channel_request_shell(channel) == SSH_OK) {
      char buffer[4096];
      while (seen.find(text) == std::string::npos) {
        const int n =
            ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 20'000);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
      }
    }
    ssh_channel_free(channel);
    return seen;
  }

 private:
  // Repeats the non-blocking authentication call until it has its answer;
  // SSH_AUTH_ERROR as soon as the connection has ended, SSH_AUTH_AGAIN if
  // the host says nothing for a minute.
  template <typename Call>
  int answered(Call call) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ssh_set_blocking(session_, 0);
    int rc = call();
    while (rc == SSH_AUTH_AGAIN) {
      const socket_t fd = ssh_get_fd(session_);
      if (!open() || fd == SSH_INVALID_SOCKET) {
        rc = SSH_AUTH_ERROR;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const bool sending =
          (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        break;
      rc = call();
    }
    ssh_set_blocking(session_, 1);
    return rc;
  }

  ssh_session session_;
  bool connected_ = false;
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
    bbs::SshOptions o;
    o.terminal.caller.attemptsPerConnection = attempts;
    o.terminal.failuresBeforeBan = ban;
    restart(o);
  }
  // The service with these options, on a free port; no delay after a wrong
  // password unless the options ask for one.
  void restart(bbs::SshOptions o, std::chrono::milliseconds failureDelay = {}) {
    stopService();
    o.listen = "127.0.0.1:0";
    o.terminal.caller.failureDelay = failureDelay;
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

// Without a pty (ssh -T) the client's own terminal shows what its user
// types: the host echoing it as well showed every answer twice.
TEST_F(Ssh, AClientWithoutAPtyIsNotEchoedWhatItTypes) {
  SshClient alice(port_, kUser, kUserPassword, client_.path() / "known_hosts",
                  "password", std::nullopt, /*askPty=*/false);
  ASSERT_TRUE(alice.started());
  ASSERT_TRUE(alice.waitFor("Your choice: ")) << alice.seen();
  alice.type("P\n");
  const std::string answer = "Forms and the editor go line by line now.";
  ASSERT_TRUE(alice.waitFor(answer)) << alice.seen();
  const std::string seen = alice.seen();
  const size_t prompt = seen.find("Your choice: ") + 13;
  EXPECT_EQ(seen.substr(prompt, seen.find(answer) - prompt), "") << seen;
  alice.type("G\n");
  ASSERT_TRUE(alice.waitFor("Goodbye, ALICE.")) << alice.seen();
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
  // Banned now: the right password does not get in either, and OpenSSH
  // shows why and for how long.
  SshClient right(port_, kUser, kUserPassword, known, "password");
  ASSERT_TRUE(right.started());
  EXPECT_NE(right.exitCode(), 0) << right.seen();
  EXPECT_EQ(right.seen().find("Welcome, ALICE."), std::string::npos);
  EXPECT_NE(right.seen().find("Too many failed logons from your address; "
                              "try again in 15 minutes."),
            std::string::npos)
      << right.seen();
  EXPECT_EQ(failedLogons().size(), 3u);
}

// A failed SSH logon answers nothing through the host's output, yet its
// count, the ban and the audit entries are committed and synced within the
// batch interval: another connection (another process, or the host after
// a SIGKILL) sees them without anything else writing.
TEST_F(Ssh, FailedLogonsAndTheBanAreStoredWithoutAnythingElseWriting) {
  auto guard = runner_->onLoop([&] {
    return bbs::LogonGuard::open(runner_->host().hostDatabase(), 5,
                                 std::chrono::minutes(15));
  });
  ASSERT_TRUE(guard) << guard.status().message();
  bbs::SshOptions o;
  o.terminal.caller.attemptsPerConnection = 5;
  o.terminal.guard = std::move(guard.value());
  restart(o);
  const uint64_t syncsBefore =
      runner_->onLoop([&] { return runner_->host().syncCount(); });
  {
    LibsshClient client(port_);
    ASSERT_TRUE(client.connected()) << client.error();
    for (int attempt = 0; attempt < 5; ++attempt) {
      EXPECT_NE(client.tryPassword("not-the-password"), SSH_AUTH_SUCCESS);
    }
  }
  // What another connection sees: the failures, the ban, the audit trail.
  auto stored = [&] {
    auto db =
        bbs::Database::open((dir_.path() / bbs::kHostDatabaseName).string(),
                            bbs::OpenMode::openExisting);
    if (!db) return std::string("cannot open: ") + db.status().message();
    auto row = db.value()->prepare(
        "SELECT banned_until_ms > unixepoch() * 1000, (SELECT count(*) FROM "
        "audit "
        "WHERE summary = 'Logon failed' AND detail = 'from 127.0.0.1') "
        "FROM logon_failures WHERE address = '127.0.0.1'");
    if (!row) return std::string("no table yet");
    if (row.value().step() != bbs::Statement::Step::row) return std::string();
    return "banned " + std::to_string(row.value().columnInt64(0)) +
           ", audited " + std::to_string(row.value().columnInt64(1));
  };
  const std::string expected = "banned 1, audited 5";
  const auto giveUp =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stored() != expected && std::chrono::steady_clock::now() < giveUp) {
    // Another process polls no faster; the host's loop is not held meanwhile.
    runner_->onLoop([] { return 0; });
  }
  EXPECT_EQ(stored(), expected);
  // Synced as well, with no output waiting for it.
  while (runner_->onLoop([&] { return runner_->host().syncCount(); }) ==
             syncsBefore &&
         std::chrono::steady_clock::now() < giveUp) {
    runner_->onLoop([] { return 0; });
  }
  EXPECT_GT(runner_->onLoop([&] { return runner_->host().syncCount(); }),
            syncsBefore);
}

TEST_F(Ssh, AConnectionIsClosedAfterTheAllowedNumberOfTries) {
  restart(2, 10);
  {
    LibsshClient client(port_);
    ASSERT_TRUE(client.connected()) << client.error();
    EXPECT_EQ(client.tryPassword("wrong-1"), SSH_AUTH_DENIED);
    EXPECT_NE(client.tryPassword("wrong-2"), SSH_AUTH_SUCCESS);
    // The host hangs up: even the right password gets nowhere now, and the
    // connection ends (a try the host read before it hung up is refused).
    EXPECT_NE(client.tryPassword(kUserPassword), SSH_AUTH_SUCCESS);
    for (int i = 0; i < 10 && client.open(); ++i) {
      EXPECT_NE(client.tryPassword(kUserPassword), SSH_AUTH_SUCCESS);
    }
    EXPECT_FALSE(client.open());
  }
  EXPECT_EQ(failedLogons(), std::vector<std::string>(2, "from 127.0.0.1"));

  // Not banned: a new connection with the right password gets in.
  LibsshClient again(port_);
  ASSERT_TRUE(again.connected()) << again.error();
  EXPECT_EQ(again.tryPassword(kUserPassword), SSH_AUTH_SUCCESS);
}

// The last allowed try, and every try from a banned address, get no
// failure reply (after which a client would ask once more) but a
// disconnect whose reason says why; for a ban, for how long. By either
// method.
TEST_F(Ssh, ATurnedAwayClientIsToldWhyByTheDisconnect) {
  const std::string wrong = "Invalid user-id or password. ";
  const std::string banned =
      "Too many failed logons from your address; try again in 15 minutes.";
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "keyboard-interactive" : "password");
    restart(2, 3);
    auto attempt = [&](LibsshClient& client, const char* password) {
      std::vector<int> rounds;
      return interactive ? client.tryKbdint(password, &rounds)
                         : client.tryPassword(password);
    };
    {
      LibsshClient client(port_);
      ASSERT_TRUE(client.connected()) << client.error();
      EXPECT_EQ(attempt(client, "wrong-1"), SSH_AUTH_DENIED);
      EXPECT_EQ(attempt(client, "wrong-2"), SSH_AUTH_ERROR);
      EXPECT_EQ(client.disconnectReason(),
                wrong + "Too many attempts; goodbye.")
          << client.error();
    }
    {
      // The third failure bans the address.
      LibsshClient client(port_);
      ASSERT_TRUE(client.connected()) << client.error();
      EXPECT_EQ(attempt(client, "wrong-3"), SSH_AUTH_ERROR);
      EXPECT_EQ(client.disconnectReason(), wrong + banned) << client.error();
    }
    {
      LibsshClient client(port_);
      ASSERT_TRUE(client.connected()) << client.error();
      EXPECT_EQ(attempt(client, kUserPassword), SSH_AUTH_ERROR);
      EXPECT_EQ(client.disconnectReason(), banned) << client.error();
    }
    // Each restart starts from a fresh ban table; the audit trail stays.
    EXPECT_EQ(failedLogons().size(), interactive ? 6u : 3u);
  }
}

// Keyboard-interactive passwords are checked off the loop: the answer to
// the prompt gets a round without prompts, and the verdict answers that
// round. A wrong one counts as a failure; a client gone while its
// password is checked leaves nothing behind and the host serves on.
TEST_F(Ssh, AKeyboardInteractivePasswordIsAnsweredAfterARoundWithoutPrompts) {
  {
    LibsshClient client(port_);
    ASSERT_TRUE(client.connected()) << client.error();
    std::vector<int> rounds;
    EXPECT_EQ(client.tryKbdint(kUserPassword, &rounds), SSH_AUTH_SUCCESS)
        << client.error();
    EXPECT_EQ(rounds, (std::vector<int>{1, 0}));
  }
  {
    LibsshClient client(port_);
    ASSERT_TRUE(client.connected()) << client.error();
    std::vector<int> rounds;
    EXPECT_EQ(client.tryKbdint("not-the-password", &rounds), SSH_AUTH_DENIED);
    EXPECT_EQ(rounds, (std::vector<int>{1, 0}));
  }
  EXPECT_EQ(failedLogons(), std::vector<std::string>{"from 127.0.0.1"});
  {
    LibsshClient client(port_);
    ASSERT_TRUE(client.connected()) << client.error();
    std::vector<int> rounds;
    client.tryKbdint(kUserPassword, &rounds, 1);
  }
  LibsshClient again(port_);
  ASSERT_TRUE(again.connected()) << again.error();
  std::vector<int> rounds;
  EXPECT_EQ(again.tryKbdint(kUserPassword, &rounds), SSH_AUTH_SUCCESS)
      << again.error();
  EXPECT_EQ(failedLogons(), std::vector<std::string>{"from 127.0.0.1"});
}

// A "password" request is checked on the password workers: while the
// check waits in a helper held at a gate, the loop serves on and the
// request stays unanswered; released, the verdict answers it.
TEST_F(Ssh, APasswordIsCheckedOnThePasswordWorkersWhileTheLoopServesOn) {
  const fs::path gate = dir_.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path helper = dir_.path() / "held-helper";
  writeFile(helper, "#!/bin/sh\nread go < '" + gate.string() +
                        "'\nexec '" TORVS_BBSHOST "' \"$@\"\n");
  fs::permissions(helper, fs::perms::owner_all);
  stopService();
  runner_.reset();
  runner_ = std::make_unique<HostRunner>(dir_.path(), testOptions(), helper);
  restart(3, 3);

  LibsshClient client(port_);
  ASSERT_TRUE(client.connected()) << client.error();
  std::atomic<bool> answered{false};
  int verdict = SSH_AUTH_AGAIN;
  std::thread trying([&] {
    verdict = client.tryPassword(kUserPassword);
    answered = true;
  });
  bool checking = false;
  const auto giveUp =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answered && !checking && std::chrono::steady_clock::now() < giveUp) {
    checking = runner_->onLoop(
        [&] { return runner_->host().activity().passwordQueue == 1; });
  }
  EXPECT_TRUE(checking) << "the password was not checked on the workers";
  EXPECT_FALSE(answered);
  // Held, the helper comes to the gate; else nobody does, and opening it
  // for writing fails at once instead of waiting.
  const int opened =
      ::open(gate.c_str(), checking ? O_WRONLY : O_WRONLY | O_NONBLOCK);
  if (opened >= 0) {
    EXPECT_EQ(::write(opened, "go\n", 3), 3);
    ::close(opened);
  }
  trying.join();
  EXPECT_EQ(verdict, SSH_AUTH_SUCCESS) << client.error();
  EXPECT_TRUE(failedLogons().empty());
}

// The pty request's size reaches the full-screen editor, a change of the
// client's window redraws it at the new size, and its keys work: the
// answer is saved and reaches its addressee.
TEST_F(Ssh, TheFullScreenEditorFillsThePtysWindowAndFollowsItsChanges) {
  {
    auto op = logIn(*runner_);
    ASSERT_TRUE(runner_->callbacksFinished());
    Mailing question;
    question.topic = "Tell me";
    question.text = "Answer please";
    question.sex = "1";
    ASSERT_EQ(add(*op, question), 100);
  }
  ASSERT_TRUE(runner_->callbacksFinished());
  SshClient alice(port_, kUser, kUserPassword, client_.path() / "known_hosts",
                  "password", Window{100, 30});
  ASSERT_TRUE(alice.started());
  ASSERT_TRUE(alice.waitFor("Your choice: ")) << alice.seen();
  alice.type("M\r");
  ASSERT_TRUE(alice.waitFor("X to leave: ")) << alice.seen();
  alice.type("R 1\r");
  ASSERT_TRUE(alice.waitFor("Your answer to SYSOP.")) << alice.seen();
  // The status line is the window's bottom row.
  ASSERT_TRUE(alice.waitFor("\x1b[30;1H")) << alice.seen();
  alice.resize({120, 40});
  ASSERT_TRUE(alice.waitFor("\x1b[40;1H")) << alice.seen();
  // Typed text, a cursor key and Backspace, then Ctrl-Z saves.
  alice.type("Thanks!\x1b[D\x7f\x1a");
  ASSERT_TRUE(alice.waitFor("X to leave: ")) << alice.seen();
  alice.type("X\rG\r");
  ASSERT_TRUE(alice.waitFor("Goodbye, ALICE.")) << alice.seen();
  EXPECT_EQ(alice.exitCode(), 0) << alice.seen();
  auto answers = mailbox(kOperator);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].sender, kUser);
  EXPECT_EQ(answers[0].topic, "Re: Tell me");
  EXPECT_EQ(answers[0].body.substr(0, 6), "Thank!");
}

// A wrong password holds the connection for the failure delay: the
// client's next try is taken only once it is over. (libssh's client, as
// sshpass gives up at a second password prompt.)
TEST_F(Ssh, TheNextTryAfterAWrongPasswordWaitsForTheDelay) {
  constexpr auto kDelay = std::chrono::milliseconds(1500);
  bbs::SshOptions o;
  o.terminal.caller.attemptsPerConnection = 3;
  o.terminal.failuresBeforeBan = 10;
  restart(o, kDelay);
  {
    LibsshClient client(port_);
    ASSERT_TRUE(client.connected()) << client.error();
    // The delay starts when the host refuses, which the client learns only
    // a little later: it is timed from before the wrong try.
    const auto tried = std::chrono::steady_clock::now();
    EXPECT_EQ(client.tryPassword("wrong"), SSH_AUTH_DENIED);
    EXPECT_EQ(client.tryPassword(kUserPassword), SSH_AUTH_SUCCESS)
        << client.error();
    EXPECT_GE(std::chrono::steady_clock::now() - tried, kDelay);
  }
  EXPECT_EQ(failedLogons(), std::vector<std::string>{"from 127.0.0.1"});
}

// Logged-on callers share the lines; the last of them is kept for the
// operator.
TEST_F(Ssh, TheLastLineIsKeptForTheOperator) {
  bbs::SshOptions o;
  o.terminal.maxSessions = 2;
  o.terminal.operatorReserve = 1;
  restart(o);
  const fs::path known = client_.path() / "known_hosts";
  SshClient first(port_, kUser, kUserPassword, known, "password");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.waitFor("Your choice: ")) << first.seen();
  SshClient second(port_, kUser, kUserPassword, known, "password");
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.waitFor("All lines are busy; please call again later."))
      << second.seen();
  second.exitCode();
  EXPECT_EQ(second.seen().find("Your choice: "), std::string::npos);
  SshClient op(port_, kOperator, kOperatorPassword, known, "password");
  ASSERT_TRUE(op.started());
  ASSERT_TRUE(op.waitFor("Your choice: ")) << op.seen();
}

// The operator's own session, from the same address, takes none of the
// callers' places of that address.
TEST_F(Ssh, TheOperatorIsNotCountedInTheAddressLimit) {
  bbs::SshOptions o;
  o.terminal.maxSessionsPerAddress = 3;
  restart(o);
  const fs::path known = client_.path() / "known_hosts";
  SshClient op(port_, kOperator, kOperatorPassword, known, "password");
  ASSERT_TRUE(op.started());
  ASSERT_TRUE(op.waitFor("Your choice: ")) << op.seen();
  std::vector<std::unique_ptr<SshClient>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::make_unique<SshClient>(port_, kUser, kUserPassword,
                                                  known, "password"));
    ASSERT_TRUE(callers.back()->started());
    ASSERT_TRUE(callers.back()->waitFor("Your choice: "))
        << i << "\n"
        << callers.back()->seen();
  }
  SshClient fourth(port_, kUser, kUserPassword, known, "password");
  ASSERT_TRUE(fourth.started());
  ASSERT_TRUE(
      fourth.waitFor("Too many callers from your address are logged on."))
      << fourth.seen();
  fourth.exitCode();
  EXPECT_EQ(fourth.seen().find("Your choice: "), std::string::npos);
}

// Connections that have not logged on have their own budget: a newcomer
// who finds it full makes the oldest of them go.
TEST_F(Ssh, ANewcomerTakesTheOldestWaitingPlace) {
  bbs::SshOptions o;
  o.terminal.maxWaiting = 1;
  o.terminal.maxWaitingPerAddress = 1;
  restart(o);
  LibsshClient oldest(port_);
  ASSERT_TRUE(oldest.connected()) << oldest.error();
  LibsshClient newer(port_);
  ASSERT_TRUE(newer.connected()) << newer.error();
  EXPECT_NE(oldest.tryPassword(kUserPassword), SSH_AUTH_SUCCESS);
  EXPECT_EQ(newer.tryPassword(kUserPassword), SSH_AUTH_SUCCESS)
      << newer.error();
}

// A mail's file goes out over SSH with ZMODEM, byte for byte, and the
// mailbox takes lines again afterwards.
TEST_F(Ssh, AMailsFileIsFetchedWithZmodem) {
  std::string bytes(100'000, '\0');
  uint32_t x = 2463534242u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);  // every byte value, NUL and 0xFF included
  }
  {
    auto op = logIn(*runner_);
    ASSERT_TRUE(runner_->callbacksFinished());
    Mailing withFile;
    withFile.topic = "The notes";
    withFile.sex = "1";
    withFile.hold = "YES";
    withFile.attachment = "NOTES.BIN";
    ASSERT_EQ(add(*op, withFile), 100);
    const fs::path local = client_.path() / "upload";
    writeFile(local, bytes);
    kit::Reply reply = op->uploadFile("saf:torvsh_addfile 100", local);
    ASSERT_EQ(reply.kind, kit::Reply::Kind::kStatus) << op->lastError();
  }
  ASSERT_TRUE(runner_->callbacksFinished());
  SshClient alice(port_, kUser, kUserPassword, client_.path() / "known_hosts",
                  "password");
  ASSERT_TRUE(alice.started());
  ASSERT_TRUE(alice.waitFor("Your choice: ")) << alice.seen();
  alice.type("M\r");
  ASSERT_TRUE(alice.waitFor("X to leave: ")) << alice.seen();
  alice.type("F 1\r");
  ASSERT_TRUE(alice.waitFor("Start your ZMODEM download: NOTES.BIN"))
      << alice.seen();
  const fs::path inbox = client_.path() / "inbox";
  fs::create_directories(inbox);
  bbs::testing::ZmodemPeer rz({"rz", "--binary", "--quiet", "--keep-uppercase"},
                              inbox);
  ASSERT_TRUE(alice.relay(rz, "X to leave: ")) << alice.seen().size();
  EXPECT_EQ(readFile(inbox / "NOTES.BIN"), bytes);
  EXPECT_NE(alice.seen().find("Sent NOTES.BIN: 100000 bytes in"),
            std::string::npos);
  alice.type("L\r");
  ASSERT_TRUE(alice.waitFor("1 mail(s), 1 new.")) << alice.seen();
  alice.type("X\rG\r");
  ASSERT_TRUE(alice.waitFor("Goodbye, ALICE."));
  EXPECT_EQ(alice.exitCode(), 0);
}

// Floods of connections that never log on, from many addresses of one /24
// or of several /24s (fewer than half the waiting places), while a person
// logs on with pauses (after the key exchange and after the password): the
// person gets in every time.
class SshFlood : public Ssh {
 protected:
  SshFlood() {
    bbs::SshOptions o;
    o.terminal.maxWaiting = 8;
    o.terminal.maxSessionsPerAddress = 8;
    restart(o);
  }
  ~SshFlood() override {
    for (int fd : silent_) ::close(fd);
  }
  // Opens `count` TCP connections that send nothing, each from its own
  // address; returns once the host has sent each something (its version
  // line, or why it is turned away) or closed it.
  void flood(int count, bool oneNetwork) {
    for (int i = 0; i < count; ++i, ++sent_) {
      const std::string source = bbs::testing::floodSource(sent_, oneNetwork);
      const int fd = connectLoopback(port_, source.c_str());
      char first[256];
      const ssize_t n = ::recv(fd, first, sizeof first, 0);
      ASSERT_GE(n, 0) << source;
      if (std::string(first, static_cast<size_t>(std::max<ssize_t>(n, 0)))
              .rfind("SSH-", 0) != 0) {
        ++turnedAway_;
      }
      silent_.push_back(fd);
    }
  }
  void personGetsIn(bool oneNetwork) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      LibsshClient person(port_);
      ASSERT_TRUE(person.connected()) << person.error();
      flood(12, oneNetwork);
      ASSERT_EQ(person.tryPassword(kUserPassword), SSH_AUTH_SUCCESS)
          << person.error();
      flood(12, oneNetwork);
      const std::string seen = person.shellUntil("Your choice: ");
      ASSERT_NE(seen.find("Your choice: "), std::string::npos) << seen;
    }
  }

  std::vector<int> silent_;
  int sent_ = 0;
  int turnedAway_ = 0;
};

TEST_F(SshFlood, FromOneNetworkThePersonGetsInAndTheNetworkIsTurnedAway) {
  personGetsIn(true);
  EXPECT_GT(turnedAway_, 0);
  const int late = connectLoopback(port_, "127.0.5.251");
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::recv(late, buffer, sizeof buffer, 0)) > 0;) {
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(late);
  EXPECT_EQ(said,
            "Too many connections from your network did not log on; please "
            "call again later.\r\n");
}

TEST_F(SshFlood, FromSeveralNetworksThePersonGetsIn) { personGetsIn(false); }

// The default budgets take a burst of callers logging on at once.
TEST_F(Ssh, TwentyCallersLoggingOnAtOnceAllGetIn) {
  restart(bbs::SshOptions{});
  for (bool oneNetwork : {true, false}) {
    SCOPED_TRACE(oneNetwork ? "one /24" : "20 /24s");
    std::vector<std::unique_ptr<LibsshClient>> callers;
    for (int i = 1; i <= 20; ++i) {
      const std::string source = bbs::testing::burstSource(i, oneNetwork);
      callers.push_back(std::make_unique<LibsshClient>(port_, source.c_str()));
      ASSERT_TRUE(callers.back()->connected()) << callers.back()->error();
    }
    for (auto& c : callers) {
      EXPECT_EQ(c->tryPassword(kUserPassword), SSH_AUTH_SUCCESS) << c->error();
    }
    for (auto& c : callers) {
      const std::string seen = c->shellUntil("Your choice: ");
      EXPECT_NE(seen.find("Your choice: "), std::string::npos) << seen;
    }
  }
}

}  // namespace
}  // namespace cstest
