// The whole system as an operator and a caller meet it: `bbshost serve` on a
// fresh root, mailings stored with torvs-ctl, a caller logging on over
// telnet and reading them, the return receipt in the sender's mailbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/telnet_bytes.h"
#include "support/temp_dir.h"
#include "support/zmodem_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern "C" char** environ;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Starts a program with stdin from a file, stdout and stderr to files, and
// the given environment added to a minimal one.
pid_t spawn(const std::vector<std::string>& args,
            const std::vector<std::string>& extraEnv, const fs::path& in,
            const fs::path& out, const fs::path& err) {
  return bbs::testing::startProcess(
      args, bbs::testing::testEnvironment(extraEnv), in, out, err);
}

int waitFor(pid_t pid) { return bbs::testing::waitProcess(pid); }

std::string bin(const char* name) {
  return (fs::path(TORVS_BIN_DIR) / name).string();
}

// Lays out dir/root with `bbshost init`; its path.
fs::path initRoot(const fs::path& dir) {
  const fs::path root = dir / "root";
  pid_t init = spawn({bin("bbshost"), "init", root.string()}, {}, "/dev/null",
                     dir / "init.out", dir / "init.err");
  EXPECT_EQ(waitFor(init), 0) << readFile(dir / "init.err");
  return root;
}

// Waits until a serve says it is serving (true) or has ended (false).
bool serving(pid_t serve, const fs::path& out) {
  for (;;) {
    if (readFile(out).find("serving") != std::string::npos) return true;
    int status = 0;
    if (waitpid(serve, &status, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A telnet caller over a plain socket: what the host sends, with its
// negotiation bytes left in (they never contain the texts looked for).
class Caller {
 public:
  explicit Caller(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) == 0;
  }
  ~Caller() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // Everything received until `text` arrives (then true), or 20 s pass.
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen_.find(text, from_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (receive(seen_, static_cast<int>(left.count())) <= 0) return false;
    }
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }
  void line(const std::string& text) { send(text + "\r\n"); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  const std::string& seen() const { return seen_; }

  // Relays a file transfer between the host and a ZMODEM program until the
  // program has exited and `text` has arrived (then true), or 120 s pass.
  // The host's bytes reach the program with telnet's layer taken off, the
  // program's reach the host with IAC doubled; the text the host sent is
  // kept, so that waitFor() goes on after it.
  bool relay(bbs::testing::ZmodemPeer& peer, const std::string& text) {
    bbs::testing::TelnetStripper stripper;
    // What arrived with the last text waited for already belongs to the
    // transfer.
    std::string raw = seen_.substr(from_);
    seen_.erase(from_);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool exited = false;
    for (;;) {
      const std::string bytes = stripper.take(raw);
      seen_ += bytes;
      if (!exited) peer.write(bytes);
      const std::string back = peer.read();
      if (!back.empty()) send(bbs::testing::doubledIac(back));
      int status = 0;
      if (!exited) exited = peer.exited(status);
      if (exited && seen_.find(text, from_) != std::string::npos) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits for the host's next bytes, looking at the program's output
      // often enough to keep the transfer going.
      raw.clear();
      if (receive(raw, back.empty() ? 5 : 0) < 0) return false;
    }
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }

 private:
  // Waits up to `ms` for the host's bytes and appends them to `into`: 1
  // when some came, 0 when none did, -1 when the connection ended.
  int receive(std::string& into, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    into.append(buffer, static_cast<size_t>(n));
    return 1;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string seen_;
  size_t from_ = 0;
};

class ServeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    ASSERT_EQ(tool({bin("bbshost"), "init", root_.string()}).code, 0);
    addUser(
        "SYSOP", "operator-pw",
        {"--age", "40", "--sex", "M", "--class", "SYSOP", "--key", "SYSOP"});
    addUser("ALICE", "alice-password", {"--age", "34", "--sex", "F"});
    addUser("BOB", "bob-password", {"--age", "17", "--sex", "M"});
    addUser(
        "CAROL", "carol-password",
        {"--age", "52", "--sex", "F", "--class", "MEMBER", "--key", "GOLD"});

    const fs::path null = "/dev/null";
    serveOut_ = dir_.path() / "serve.out";
    server_ = spawn({bin("bbshost"), "serve", root_.string(), "--telnet",
                     "127.0.0.1:0", "--cs", "127.0.0.1:0"},
                    {}, null, serveOut_, dir_.path() / "serve.err");
    ASSERT_GT(server_, 0);
    const std::regex telnet("telnet on 127\\.0\\.0\\.1:([0-9]+)");
    const std::regex cs("client/server on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 200 && (telnetPort_ == 0 || csPort_ == 0); ++i) {
      const std::string out = readFile(serveOut_);
      std::smatch m;
      if (std::regex_search(out, m, telnet)) telnetPort_ = std::stoi(m[1]);
      if (std::regex_search(out, m, cs)) csPort_ = std::stoi(m[1]);
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(telnetPort_, 0)
        << readFile(serveOut_) << readFile(dir_.path() / "serve.err");
    ASSERT_NE(csPort_, 0);
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      EXPECT_EQ(waitFor(server_), 0) << readFile(dir_.path() / "serve.err");
      EXPECT_NE(readFile(serveOut_).find("stopped"), std::string::npos);
    }
  }

  Outcome tool(const std::vector<std::string>& args,
               const std::vector<std::string>& env = {},
               const std::string& input = "") {
    const fs::path in = dir_.path() / "in", out = dir_.path() / "out",
                   err = dir_.path() / "err";
    std::ofstream(in, std::ios::binary) << input;
    Outcome run;
    pid_t pid = spawn(args, env, in, out, err);
    if (pid > 0) run.code = waitFor(pid);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
  }

  void addUser(const std::string& id, const std::string& password,
               std::vector<std::string> options) {
    std::vector<std::string> args = {
        bin("bbshost"), "user", "add", root_.string(), id, "--password-stdin"};
    args.insert(args.end(), options.begin(), options.end());
    Outcome run = tool(args, {}, password + "\n");
    ASSERT_EQ(run.code, 0) << run.err;
  }

  Outcome ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        bin("torvs-ctl"), "--port", std::to_string(csPort_), "--user", "SYSOP"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool(argv, {"TORVS_PASSWORD=operator-pw",
                       "TORVS_HOME=" + (dir_.path() / "kit").string()});
  }

  // The lines of a mailbox, as `bbshost mail list` prints them.
  std::vector<std::string> mailbox(const std::string& user) {
    Outcome run = tool({bin("bbshost"), "mail", "list", root_.string(), user});
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void logOn(Caller& caller, const std::string& id,
             const std::string& password) {
    ASSERT_TRUE(caller.connected());
    ASSERT_TRUE(caller.waitFor("User-ID: "));
    caller.line(id);
    ASSERT_TRUE(caller.waitFor("Password: "));
    caller.line(password);
  }

  bbs::testing::TempDir dir_;
  fs::path root_, serveOut_;
  pid_t server_ = -1;
  int telnetPort_ = 0, csPort_ = 0;
};

TEST_F(ServeEndToEnd, MailingsFromTorvsCtlReachTheCallersTheyAreMeantFor) {
  Outcome everybody = ctl({"add", "--topic", "For everybody", "--receipt",
                           "--text", "Hello to all callers"});
  ASSERT_EQ(everybody.code, 0) << everybody.err;
  EXPECT_EQ(everybody.out, "100\n");
  Outcome women = ctl({"add", "--topic", "Women only", "--sex", "female",
                       "--text", "Book club on Thursday"});
  ASSERT_EQ(women.code, 0) << women.err;
  EXPECT_EQ(women.out, "101\n");

  {
    Caller bob(static_cast<uint16_t>(telnetPort_));
    logOn(bob, "BOB", "bob-password");
    ASSERT_TRUE(bob.waitFor("You have 1 new mail")) << bob.seen();
    bob.line("G");
    ASSERT_TRUE(bob.waitFor("Goodbye"));
  }

  Caller alice(static_cast<uint16_t>(telnetPort_));
  logOn(alice, "ALICE", "alice-password");
  ASSERT_TRUE(alice.waitFor("You have 2 new mails")) << alice.seen();
  alice.line("M");
  ASSERT_TRUE(alice.waitFor("For everybody")) << alice.seen();
  ASSERT_TRUE(alice.waitFor("Women only"));
  alice.line("1");
  ASSERT_TRUE(alice.waitFor("Hello to all callers")) << alice.seen();

  // The sender asked for a receipt: one arrives while the host serves.
  auto receipts = [&] {
    int count = 0;
    for (const std::string& line : mailbox("SYSOP")) {
      if (line.find("\tALICE\tSYSOP\tReturn receipt\t") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  EXPECT_EQ(receipts(), 1);

  alice.line("1");
  ASSERT_TRUE(alice.waitFor("Hello to all callers"));
  alice.line("X");
  ASSERT_TRUE(alice.waitFor("Your choice"));
  EXPECT_EQ(receipts(), 1) << "a second reading sends no second receipt";

  const std::vector<std::string> bobs = mailbox("BOB");
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_NE(bobs[0].find("\tFor everybody\t"), std::string::npos) << bobs[0];

  Outcome audit = tool({bin("bbshost"), "audit", root_.string()});
  EXPECT_NE(audit.out.find("Pelmora Sent\tUser-ID: ALICE -> Women only"),
            std::string::npos)
      << audit.out;
  alice.line("G");
  ASSERT_TRUE(alice.waitFor("Goodbye"));
}

// The host database's log cannot be synced for a while (its name made a
// symbolic-link loop, as a failing disk would refuse it): the caller
// logging on then is told that the host cannot store the work instead of
// waiting for a menu. The host stops taking writes but goes on serving
// reads: the next caller reaches the menu. A stop exits 0 saying that
// writes were stopped and that every write acknowledged before is on disk.
TEST_F(ServeEndToEnd, AStopAfterAStorageFailureSaysWritesWereStopped) {
  const fs::path wal = root_ / "host.db-wal";
  const fs::path aside = wal.string() + ".aside";
  ASSERT_TRUE(fs::exists(wal));
  fs::rename(wal, aside);
  fs::create_symlink(wal, wal);
  {
    Caller alice(static_cast<uint16_t>(telnetPort_));
    logOn(alice, "ALICE", "alice-password");
    EXPECT_TRUE(
        alice.waitFor("The host cannot store your work now; please "
                      "call again later."))
        << alice.seen();
    EXPECT_EQ(alice.seen().find("Main menu"), std::string::npos);
  }
  fs::remove(wal);
  fs::rename(aside, wal);
  {
    Caller alice(static_cast<uint16_t>(telnetPort_));
    logOn(alice, "ALICE", "alice-password");
    ASSERT_TRUE(alice.waitFor("Your choice")) << alice.seen();
    alice.line("G");
    ASSERT_TRUE(alice.waitFor("Goodbye"));
  }
  ::kill(server_, SIGTERM);
  const int code = waitFor(server_);
  server_ = -1;
  const std::string err = readFile(dir_.path() / "serve.err");
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(readFile(serveOut_).find("stopped"), std::string::npos);
  EXPECT_NE(err.find("writes stopped: cannot sync"), std::string::npos) << err;
  EXPECT_NE(err.find("writes were stopped at "), std::string::npos) << err;
  EXPECT_NE(err.find("every write acknowledged before is on disk and none "
                     "was taken since"),
            std::string::npos)
      << err;
}

// An operator makes a whole mailing at the terminal: the header form, the
// text in the editor and a file sent with a real sz over the telnet
// connection. A caller the criteria pick gets it with the file, and
// torvs-ctl shows what was typed.
TEST_F(ServeEndToEnd, AMailingMadeAtTheTerminalWithAnUploadReachesItsCaller) {
  const fs::path sender = dir_.path() / "sender";
  fs::create_directories(sender);
  const std::string content = bbs::testing::randomBytes(60000);
  std::ofstream(sender / "report.bin", std::ios::binary) << content;

  Caller sysop(static_cast<uint16_t>(telnetPort_));
  logOn(sysop, "SYSOP", "operator-pw");
  ASSERT_TRUE(sysop.waitFor("Your choice")) << sysop.seen();
  sysop.line("1");
  ASSERT_TRUE(sysop.waitFor("Your choice")) << sysop.seen();
  sysop.line("S");
  // The header form asks field by field in plain mode. The lowest age may
  // not pass the highest (0 at first): the highest comes first, then "^"
  // goes back to the lowest.
  const std::pair<std::string, std::string> answers[] = {
      {"CLASS", "MEMBER"}, {"KEY", "GOLD"},   {"SEX", "FEMALE"},
      {"AGE1", ""},        {"AGE2", "65"},    {"DAYS", "^"},
      {"AGE2", "^"},       {"AGE1", "21"},    {"AGE2", ""},
      {"DAYS", "30"},      {"FROM", "SYSOP"}, {"RECEIPT", "YES"},
      {"DIST", "Members"}, {"DONE", "SAVE"},
  };
  for (const auto& [field, answer] : answers) {
    ASSERT_TRUE(sysop.waitFor(field + " ")) << field << sysop.seen();
    ASSERT_TRUE(sysop.waitFor("]: ")) << field << sysop.seen();
    sysop.line(answer);
  }
  ASSERT_TRUE(sysop.waitFor("Topic [")) << sysop.seen();
  ASSERT_TRUE(sysop.waitFor("]: ")) << sysop.seen();
  sysop.line("Quarterly report");
  sysop.line("The figures are attached.");
  sysop.line("Ask me about them.");
  sysop.line("/S");
  ASSERT_TRUE(sysop.waitFor("Upload a file")) << sysop.seen();
  sysop.line("Y");
  ASSERT_TRUE(sysop.waitFor("Start your ZMODEM upload now")) << sysop.seen();
  ASSERT_TRUE(sysop.waitFor("\n")) << sysop.seen();
  {
    bbs::testing::ZmodemPeer sz({"sz", "--binary", "--quiet", "report.bin"},
                                sender);
    ASSERT_TRUE(sysop.relay(sz, "Mailing stored.")) << sysop.seen();
    int status = -1;
    ASSERT_TRUE(sz.exited(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_NE(sysop.seen().find("Received report.bin: 60000 bytes in"),
            std::string::npos)
      << sysop.seen();
  sysop.line("X");
  ASSERT_TRUE(sysop.waitFor("Your choice")) << sysop.seen();

  Outcome get = ctl({"get", "100"});
  ASSERT_EQ(get.code, 0) << get.err;
  // Everything typed, in the stored mailing (the dates are today's).
  const std::string shown = std::regex_replace(
      get.out, std::regex("(Created|Expires): +[0-9/]+\n"), "");
  EXPECT_EQ(shown,
            "Id:           100\n"
            "Active:       YES\n"
            "Class:        MEMBER\n"
            "Key:          GOLD\n"
            "Topic:        Quarterly report\n"
            "Min age:      21\n"
            "Max age:      65\n"
            "Sex:          female (1)\n"
            "Days active:  30\n"
            "Receipt:      YES\n"
            "Distribution: Members\n"
            "From:         SYSOP\n"
            "Attachment:   REPORT.BIN\n"
            "Text:\n"
            "The figures are attached.\n"
            "Ask me about them.\n")
      << get.out;

  // BOB is outside the criteria; CAROL is inside them and gets the file.
  {
    Caller bob(static_cast<uint16_t>(telnetPort_));
    logOn(bob, "BOB", "bob-password");
    ASSERT_TRUE(bob.waitFor("Your choice")) << bob.seen();
    bob.line("G");
    ASSERT_TRUE(bob.waitFor("Goodbye"));
  }
  EXPECT_TRUE(mailbox("BOB").empty());
  Caller carol(static_cast<uint16_t>(telnetPort_));
  logOn(carol, "CAROL", "carol-password");
  ASSERT_TRUE(carol.waitFor("You have 1 new mail")) << carol.seen();
  const std::vector<std::string> mails = mailbox("CAROL");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("\tSYSOP\tCAROL\tQuarterly report\t"),
            std::string::npos)
      << mails[0];
  EXPECT_TRUE(mails[0].ends_with("\tREPORT.BIN\tfile")) << mails[0];
  Outcome show = tool({bin("bbshost"), "mail", "show", root_.string(), "CAROL",
                       mails[0].substr(0, mails[0].find('\t'))});
  ASSERT_EQ(show.code, 0) << show.err;
  const std::regex attachment(
      "Attachment: REPORT\\.BIN \\(60000 bytes, (.+)\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(show.out, m, attachment)) << show.out;
  fs::path file = m[1].str();
  if (file.is_relative()) file = root_ / file;
  EXPECT_TRUE(readFile(file) == content) << file;
  EXPECT_NE(show.out.find("Distribution: Members\n"), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("The figures are attached.\nAsk me about them.\n"),
            std::string::npos)
      << show.out;
  carol.line("G");
  ASSERT_TRUE(carol.waitFor("Goodbye"));
}

// An operator's `bbshost cleanup` runs as a second process on the files
// serve has open while serve delivers and stores mailings: neither side
// fails on the other's commits (serve's reads never hold a snapshot that a
// later write of its own would have to extend), and nothing is lost.
TEST_F(ServeEndToEnd, CleanupFromASecondProcessWhileServeDeliversLosesNothing) {
  constexpr int kLive = 120, kHeld = 120, kLater = 80;
  std::string first;
  for (int i = 0; i < kLive; ++i)
    first += "add --topic \"Live " + std::to_string(i) + "\" --text x\n";
  for (int i = 0; i < kHeld; ++i)
    first += "add --hold --topic \"Held " + std::to_string(i) + "\" --text x\n";
  const fs::path firstScript = dir_.path() / "first.txt";
  std::ofstream(firstScript) << first;
  Outcome stored = ctl({"script", firstScript.string()});
  ASSERT_EQ(stored.code, 0) << stored.err;

  std::string later;
  for (int i = 0; i < kLater; ++i)
    later += "add --topic \"Later " + std::to_string(i) + "\" --text x\n";
  const fs::path laterScript = dir_.path() / "later.txt";
  std::ofstream(laterScript) << later;

  // Callers log on and take their deliveries and the cleanup runs again
  // and again, for as long as an operator stores more mailings.
  std::atomic<bool> adding{true};
  std::vector<Outcome> cleanups;
  std::thread cleaner([&] {
    while (adding && cleanups.size() < 200) {
      Outcome& run = cleanups.emplace_back();
      const fs::path out = dir_.path() / "cleanup.out",
                     err = dir_.path() / "cleanup.err";
      pid_t pid = spawn({bin("bbshost"), "cleanup", root_.string()}, {},
                        "/dev/null", out, err);
      if (pid > 0) run.code = waitFor(pid);
      run.out = readFile(out);
      run.err = readFile(err);
    }
  });
  Outcome added;
  std::thread adder([&] {
    const fs::path out = dir_.path() / "later.out",
                   err = dir_.path() / "later.err";
    pid_t pid = spawn({bin("torvs-ctl"), "--port", std::to_string(csPort_),
                       "--user", "SYSOP", "script", laterScript.string()},
                      {"TORVS_PASSWORD=operator-pw",
                       "TORVS_HOME=" + (dir_.path() / "kit").string()},
                      "/dev/null", out, err);
    if (pid > 0) added.code = waitFor(pid);
    added.out = readFile(out);
    added.err = readFile(err);
    adding = false;
  });
  const std::pair<std::string, std::string> callers[] = {
      {"ALICE", "alice-password"}, {"BOB", "bob-password"}};
  // Logs on, takes the delivery (the menu follows it) and logs off.
  auto visit = [&](const std::string& id, const std::string& password) {
    Caller caller(static_cast<uint16_t>(telnetPort_));
    logOn(caller, id, password);
    ASSERT_TRUE(caller.waitFor("Your choice")) << caller.seen();
    caller.line("G");
    ASSERT_TRUE(caller.waitFor("Goodbye"));
  };
  for (int round = 0; adding && round < 100; ++round) {
    for (const auto& [id, password] : callers) visit(id, password);
  }
  adder.join();
  cleaner.join();
  for (const Outcome& run : cleanups) {
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("nightly cleanup done\n")) << run.out;
  }
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(std::count(added.out.begin(), added.out.end(), '\n'), kLater);

  // One more logon each, after everything: every live mailing reached each
  // caller exactly once.
  for (const auto& [id, password] : callers) {
    visit(id, password);
    std::map<std::string, int> topics;
    for (const std::string& line : mailbox(id)) {
      for (const char* kind : {"\tLive ", "\tLater ", "\tHeld "}) {
        size_t at = line.find(kind);
        if (at == std::string::npos) continue;
        ++topics[line.substr(at + 1, line.find('\t', at + 1) - at - 1)];
      }
    }
    EXPECT_EQ(topics.size(), static_cast<size_t>(kLive + kLater)) << id;
    for (const auto& [topic, count] : topics) {
      EXPECT_EQ(count, 1) << id << ": " << topic;
      EXPECT_EQ(topic.rfind("Held ", 0), std::string::npos) << id;
    }
  }
  // The held mailings are gone; the live and later ones are all listed.
  Outcome list = ctl({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'),
            1 + kLive + kLater);
  EXPECT_EQ(list.out.find("Held "), std::string::npos);
  const std::string serveErr = readFile(dir_.path() / "serve.err");
  for (const char* fault : {"locked", "snapshot", "cannot", "lost", "withheld"})
    EXPECT_EQ(serveErr.find(fault), std::string::npos) << serveErr;
}

}  // namespace

namespace {

TEST(ServeListeners, OffInTheConfigurationOrOnTheCommandLineTurnsOneOff) {
  bbs::testing::TempDir dir;
  const fs::path root = initRoot(dir.path()), null = "/dev/null";
  std::string conf = readFile(root / "bbshost.conf");
  const std::string commented = "# telnet_listen = 127.0.0.1:2323";
  ASSERT_NE(conf.find(commented), std::string::npos) << conf;
  conf.replace(conf.find(commented), commented.size(), "telnet_listen = off");
  std::ofstream(root / "bbshost.conf", std::ios::binary) << conf;

  const fs::path out = dir.path() / "serve.out", err = dir.path() / "serve.err";
  pid_t serve = spawn({bin("bbshost"), "serve", root.string(), "--cs", "off"},
                      {}, null, out, err);
  ASSERT_GT(serve, 0);
  serving(serve, out);
  ::kill(serve, SIGTERM);
  EXPECT_EQ(waitFor(serve), 0) << readFile(err);
  const std::string said = readFile(out);
  EXPECT_NE(said.find("serving"), std::string::npos) << readFile(err);
  EXPECT_EQ(said.find("telnet on"), std::string::npos) << said;
  EXPECT_EQ(said.find("client/server on"), std::string::npos) << said;
}

}  // namespace

namespace {

// One serve per root: a second one is refused while the first runs, and the
// other commands keep working beside it. Leftovers of a host that ended in
// the middle of a transfer are removed when the next one starts.
TEST(ServeRoot, OneHostPerRootAndNoUnfinishedTransfersLeft) {
  bbs::testing::TempDir dir;
  const fs::path root = initRoot(dir.path()), null = "/dev/null";
  const std::vector<std::pair<std::string, bool>> planted = {
      {"MAIL/A1B2.part", false},
      {"TORVSH/DATA/100.ATT.partQ7xZ3k", false},
      {"TORVSH/DATA/100.ATT", true},
      {"TORVSH/DATA/party.txt", true},
      {"TORVSH/DATA/101.ATT.partial", true},
      // A ZMODEM upload's held file, the transfers' work directories with
      // what they held, and what only looks like them.
      {"TEMP/rz-Ab12Cd.part", false},
      {"TEMP/rz-Q7xZ3k/REPORT.TXT", false},
      {"TEMP/sz-Xy34Zw/NOTES.BIN", false},
      {"TEMP/rz-short/KEEP.TXT", true},
      {"TEMP/notes/rz-Ab12Cd", true},
  };
  for (const auto& [name, kept] : planted) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << "bytes of " << name;
  }
  // An upload in place whose module never settled it: its final name is
  // still a second link of the unfinished one.
  std::ofstream(root / "TORVSH/DATA/107.ATT.partAb12Cd", std::ios::binary)
      << "never settled";
  fs::create_hard_link(root / "TORVSH/DATA/107.ATT.partAb12Cd",
                       root / "TORVSH/DATA/107.ATT");
  // Replacements: 108's was never settled, 109's was, and 110's final name
  // is gone; the file each replaced waits under its .prior name.
  const fs::path data = root / "TORVSH/DATA";
  std::ofstream(data / "108.ATT.partXy34Zw", std::ios::binary) << "new 108";
  fs::create_hard_link(data / "108.ATT.partXy34Zw", data / "108.ATT");
  std::ofstream(data / "108.ATT.prior", std::ios::binary) << "earlier 108";
  std::ofstream(data / "109.ATT", std::ios::binary) << "new 109";
  std::ofstream(data / "109.ATT.prior", std::ios::binary) << "earlier 109";
  std::ofstream(data / "110.ATT.prior", std::ios::binary) << "earlier 110";

  const fs::path out = dir.path() / "serve.out", err = dir.path() / "serve.err";
  const std::vector<std::string> serveArgs = {
      bin("bbshost"), "serve", root.string(), "--telnet",
      "127.0.0.1:0",  "--cs",  "127.0.0.1:0"};
  pid_t serve = spawn(serveArgs, {}, null, out, err);
  ASSERT_GT(serve, 0);
  ASSERT_TRUE(serving(serve, out)) << readFile(err);
  for (const auto& [name, kept] : planted) {
    EXPECT_EQ(fs::exists(root / name), kept) << name;
  }
  for (const char* dir : {"TEMP/rz-Q7xZ3k", "TEMP/sz-Xy34Zw"}) {
    EXPECT_FALSE(fs::exists(root / dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(root / "TORVSH/DATA/107.ATT"));
  EXPECT_FALSE(fs::exists(root / "TORVSH/DATA/107.ATT.partAb12Cd"));
  EXPECT_EQ(readFile(data / "108.ATT"), "earlier 108");
  EXPECT_EQ(readFile(data / "109.ATT"), "new 109");
  EXPECT_EQ(readFile(data / "110.ATT"), "earlier 110");
  for (const char* gone : {"108.ATT.partXy34Zw", "108.ATT.prior",
                           "109.ATT.prior", "110.ATT.prior"}) {
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  }
  const std::string log = readFile(err);
  EXPECT_NE(log.find("put back TORVSH/DATA/108.ATT, which an unsettled upload "
                     "was replacing"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("put back TORVSH/DATA/110.ATT"), std::string::npos) << log;
  EXPECT_NE(log.find("removed the unfinished transfer file MAIL/A1B2.part"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("removed the unfinished transfer file "
                     "TORVSH/DATA/100.ATT.partQ7xZ3k"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("removed the unfinished transfer file TEMP/rz-Q7xZ3k/"),
            std::string::npos)
      << log;
  // Logged as every line of a serving host is: with its level.
  EXPECT_NE(log.find(" WARN bbshost: removed the unfinished transfer file "
                     "MAIL/A1B2.part"),
            std::string::npos)
      << log;

  pid_t second = spawn(serveArgs, {}, null, dir.path() / "second.out",
                       dir.path() / "second.err");
  EXPECT_EQ(waitFor(second), 1);
  EXPECT_NE(readFile(dir.path() / "second.err")
                .find("another bbshost serve is running on " + root.string()),
            std::string::npos)
      << readFile(dir.path() / "second.err");
  EXPECT_EQ(readFile(dir.path() / "second.out").find("serving"),
            std::string::npos);

  pid_t list = spawn({bin("bbshost"), "user", "list", root.string()}, {}, null,
                     dir.path() / "list.out", dir.path() / "list.err");
  EXPECT_EQ(waitFor(list), 0) << readFile(dir.path() / "list.err");
  pid_t cleanup = spawn({bin("bbshost"), "cleanup", root.string()}, {}, null,
                        dir.path() / "cleanup.out", dir.path() / "cleanup.err");
  EXPECT_EQ(waitFor(cleanup), 0) << readFile(dir.path() / "cleanup.err");

  ::kill(serve, SIGTERM);
  EXPECT_EQ(waitFor(serve), 0) << readFile(err);

  // Once the first host is gone, a new one starts on the same root.
  pid_t again = spawn(serveArgs, {}, null, dir.path() / "again.out",
                      dir.path() / "again.err");
  ASSERT_GT(again, 0);
  ASSERT_TRUE(serving(again, dir.path() / "again.out"))
      << readFile(dir.path() / "again.err");
  ::kill(again, SIGTERM);
  EXPECT_EQ(waitFor(again), 0);
}

// torvs-ctl pointed at the telnet port by mistake.
TEST_F(ServeEndToEnd, TorvsCtlAtTheTelnetPortSaysItIsNoClientServerPort) {
  std::vector<std::string> argv = {bin("torvs-ctl"), "--port",
                                   std::to_string(telnetPort_), "list"};
  Outcome run = tool(argv, {"TORVS_PASSWORD=operator-pw",
                            "TORVS_HOME=" + (dir_.path() / "kit").string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "torvs-ctl: 127.0.0.1:" + std::to_string(telnetPort_) +
                         " is not a client/server port: it answered with "
                         "telnet negotiation (is it the telnet port?)\n");
  EXPECT_EQ(ctl({"defaults"}).code, 0);
}

}  // namespace
