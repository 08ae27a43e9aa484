// who, status, kick and ban as an operator runs them beside `bbshost
// serve`: a telnet caller and a client/server operator on free ports, the
// control socket in the root, and the ban commands with no host serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bbshost/control/json.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "wire/frame.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bbs::control::Json;

// A file that cannot be opened gives an empty string, so serve() can read the host's output again
// and again until something is there.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string bin(const char* name) {
  return (fs::path(TORVS_BIN_DIR) / name).string();
}

// code stays -1 when the process could not be started, which matches neither the 0 nor the 1 the
// tests expect.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// A connection to a TCP port on 127.0.0.1 that collects what arrives.
class Peer {
 public:
  // A failed connect is only noted here, since a constructor cannot hand back a result; toMenu()
  // checks connected() before it waits for a prompt.
  explicit Peer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test program instead of failing one check.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Receives until `text` is among what came after the last text waited
  // for (true), or the connection ends or 20 s pass (false).
  bool waitFor(const std::string& text) {
    // Looks at what is already buffered before receiving, so two prompts that arrive in one read
    // are both found. The unmatched tail is searched again after each read, so a text split over
    // two reads is found too.
    while (seen_.find(text, from_) == std::string::npos) {
      if (!receive()) return false;
    }
    // Moves past the match, so the same text must arrive again to count a second time: "User-ID: "
    // found at offset 0 sets from_ to 9. A failed wait leaves from_ where it was.
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }
  // Receives until the host closes the connection (true) or 20 s pass.
  bool waitClosed() {
    // receive() gives false both for a timeout and for an ended connection; closed_ tells the two
    // apart.
    while (receive()) {
    }
    return closed_;
  }
  const std::string& seen() const { return seen_; }

  // Waits up to 20 s for more bytes; false when none came or it ended.
  bool receive() {
    // The 20 s start anew with each call, so they limit the silence between two arrivals and not
    // the whole of a waitFor().
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, 20'000) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed,
    // and later calls return at once.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    seen_.append(buffer, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  // Holds everything received since the connection began and is never trimmed, because from_ here
  // and fed_ in Operator are offsets into it.
  std::string seen_;
  size_t from_ = 0;
};

// The client/server operator: Hello and Login, then the frames the host
// sends, decoded.
class Operator {
 public:
  // Both frames go out in one send without waiting for an answer to Hello. Whether the login was
  // accepted shows only when a test awaits LoginOk.
  Operator(int port, const std::string& user, const std::string& password)
      : peer_(port) {
    std::string out;
    for (const wire::Message& m :
         {wire::Message{wire::Hello{}},
          wire::Message{wire::Login{user, password}}}) {
      auto frame = wire::encode(m);
      out.append(reinterpret_cast<const char*>(frame->data()), frame->size());
    }
    peer_.send(out);
  }
  // The next frame of the kind asked for, skipping others; nothing when
  // the connection ends first.
  template <typename T>
  std::optional<T> await() {
    // Empties the decoder before it receives more, since one read can carry several frames.
    // Skipped frames are gone for good, so a test must await kinds in the order the host sends
    // them. A silence of 20 s also ends in nothing.
    for (;;) {
      while (std::optional<wire::Message> m = decoder_.next()) {
        if (const T* wanted = std::get_if<T>(&*m)) return *wanted;
      }
      if (!peer_.receive()) return std::nullopt;
      // seen() returns all bytes so far, so only the part past fed_ may go to the decoder. With
      // 100 bytes fed and 40 new ones, substr(100) passes on the 40 and fed_ becomes 140.
      decoder_.feed(std::string_view(peer_.seen()).substr(fed_));
      fed_ = peer_.seen().size();
    }
  }

 private:
  Peer peer_;
  wire::Decoder decoder_;
  size_t fed_ = 0;
};

// Gives each test its own root with the users SYSOP and ALICE, made by the real command. SetUp()
// starts no host: a test calls serve() when it wants one, so it can act on the root before that.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    ASSERT_EQ(tool({bin("bbshost"), "init", root_.string()}).code, 0);
    addUser(
        "SYSOP", "operator-pw",
        {"--age", "40", "--sex", "M", "--class", "SYSOP", "--key", "SYSOP"});
    addUser("ALICE", "alice-password", {"--age", "34", "--sex", "F"});
  }

  // Runs also after a failed ASSERT in the test body, so no host is left behind. Where the test
  // has already stopped the host it does nothing.
  void TearDown() override { stopServing(); }

  void serve() {
    serveOut_ = dir_.path() / "serve.out";
    // Port 0 lets the system choose free ports, so tests can run side by side; the ports chosen
    // must then be read from the host's output.
    server_ = bbs::testing::startProcess(
        {bin("bbshost"), "serve", root_.string(), "--telnet", "127.0.0.1:0",
         "--cs", "127.0.0.1:0"},
        env(), "/dev/null", serveOut_, dir_.path() / "serve.err");
    ASSERT_GT(server_, 0);
    const std::regex telnet("telnet on 127\\.0\\.0\\.1:([0-9]+)");
    const std::regex cs("client/server on 127\\.0\\.0\\.1:([0-9]+)");
    for (;;) {
      const std::string out = readFile(serveOut_);
      std::smatch m;
      if (std::regex_search(out, m, telnet)) telnetPort_ = std::stoi(m[1]);
      if (std::regex_search(out, m, cs)) csPort_ = std::stoi(m[1]);
      if (telnetPort_ != 0 && csPort_ != 0) break;
      int status = 0;
      // With WNOHANG waitpid gives 0 while the host still runs. Any other result means it ended
      // before naming its ports, and the test fails with its error output instead of waiting on.
      ASSERT_EQ(waitpid(server_, &status, WNOHANG), 0)
          << readFile(dir_.path() / "serve.err");
      std::this_thread::sleep_for(20ms);
    }
  }

  void stopServing() {
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    // Every test that serves thereby also checks that SIGTERM leads to exit code 0.
    EXPECT_EQ(bbs::testing::waitProcess(server_), 0)
        << readFile(dir_.path() / "serve.err");
    // Marks the host as gone, so a second call, as from TearDown(), sends no signal to a process
    // id that is no longer ours.
    server_ = -1;
  }

  static std::vector<std::string> env() {
    // The commands that store the passwords and the host that checks them are started with this
    // same setting.
    return bbs::testing::testEnvironment({"BBSHOST_PASSWORD_COST=minimum"});
  }

  // Runs one program to its end with files for all three streams, so a long output cannot block it
  // as a full pipe would. Each call overwrites the files of the last one; the host writes to
  // serve.out and serve.err, so it is not disturbed.
  Outcome tool(const std::vector<std::string>& args,
               const std::string& input = "") {
    const fs::path in = dir_.path() / "in", out = dir_.path() / "out",
                   err = dir_.path() / "err";
    // The temporary stream closes at the end of this statement, so the input is complete on disk
    // before the program starts.
    std::ofstream(in, std::ios::binary) << input;
    Outcome run;
    pid_t pid = bbs::testing::startProcess(args, env(), in, out, err);
    if (pid > 0) run.code = bbs::testing::waitProcess(pid);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
  }

  Outcome bbshost(std::vector<std::string> args) {
    args.insert(args.begin(), bin("bbshost"));
    return tool(args);
  }

  // A command's --json answer, parsed; a null value when it does not parse.
  Json json(std::vector<std::string> args) {
    // The exit code is not looked at here; callers judge the answer by its "ok" field.
    args.push_back("--json");
    Outcome run = bbshost(args);
    auto parsed = Json::parse(run.out);
    EXPECT_TRUE(parsed.has_value()) << run.out << run.err;
    return parsed ? *parsed : Json();
  }

  void addUser(const std::string& id, const std::string& password,
               std::vector<std::string> options) {
    // The password goes in on standard input, ended by a newline, and not among the arguments.
    std::vector<std::string> args = {
        bin("bbshost"), "user", "add", root_.string(), id, "--password-stdin"};
    args.insert(args.end(), options.begin(), options.end());
    Outcome run = tool(args, password + "\n");
    ASSERT_EQ(run.code, 0) << run.err;
  }

  // A telnet caller logged on and at the main menu.
  void toMenu(Peer& caller) {
    ASSERT_TRUE(caller.connected());
    // Each answer is sent only after its prompt has come. A caller turned away, for example by a
    // ban, fails here with what the host sent shown.
    ASSERT_TRUE(caller.waitFor("User-ID: ")) << caller.seen();
    caller.send("ALICE\r\n");
    ASSERT_TRUE(caller.waitFor("Password: "));
    caller.send("alice-password\r\n");
    ASSERT_TRUE(caller.waitFor("Your choice: ")) << caller.seen();
  }

  // The sessions `who --json` lists, once `until` holds for them.
  template <typename Pred>
  Json sessionsOnce(Pred until) {
    // Asks again every 20 ms, because the host's list may lag behind what a client has just seen.
    // There is no time limit of its own.
    for (;;) {
      Json who = json({"who", root_.string()});
      // An answer that is not ok is returned whole instead of the list, so the loop ends and the
      // caller's lookups find no session.
      if (!who["ok"].asBool()) return who;
      if (until(who["sessions"])) return who["sessions"];
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string socketPath() const { return (root_ / "control.sock").string(); }

  // One raw request line on the control socket; the answer.
  std::string raw(const std::string& bytes) {
    // Goes round the command-line program, so a test can send requests that the program itself
    // might never form.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array; snprintf cuts a longer path instead of writing past it, and
    // always ends it with a zero byte.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                  socketPath().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // Reads until the host closes the connection, so the answer keeps its closing newline and
    // callers cut it off before parsing.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  bbs::testing::TempDir dir_;
  fs::path root_, serveOut_;
  // Above zero only while a host started by serve() is running.
  pid_t server_ = -1;
  // Zero means not yet announced; serve() waits for both to change. stopServing() does not reset
  // them, so a test calls serve() once.
  int telnetPort_ = 0, csPort_ = 0;
};

// Compares the name exactly, so it must be given in capitals as stored. The result points into the
// list passed in, which must outlive it; nullptr when the user has no session.
const Json* findSession(const Json& sessions, const std::string& user) {
  for (const Json& s : sessions.items()) {
    if (s["user"].text() == user) return &s;
  }
  return nullptr;
}

TEST_F(Control, WhoShowsATelnetCallerAtTheMenuAndAClientServerOperator) {
  serve();
  Peer alice(telnetPort_);
  toMenu(alice);
  Operator sysop(csPort_, "SYSOP", "operator-pw");
  ASSERT_TRUE(sysop.await<wire::LoginOk>());

  const Json sessions = sessionsOnce([](const Json& s) {
    return findSession(s, "ALICE") && findSession(s, "SYSOP");
  });
  const Json* a = findSession(sessions, "ALICE");
  const Json* o = findSession(sessions, "SYSOP");
  // Stops before the pointers are used, and shows the list when one of the two is missing.
  ASSERT_TRUE(a && o) << sessions.dump();
  EXPECT_EQ((*a)["service"].text(), "telnet");
  EXPECT_EQ((*a)["doing"].text(), "menu");
  EXPECT_EQ((*a)["address"].text(), "127.0.0.1");
  EXPECT_TRUE(
      std::regex_match((*a)["session"].text(), std::regex("telnet-[0-9]+")));
  EXPECT_TRUE(std::regex_match(
      (*a)["since"].text(),
      std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  // Only the type is checked, since the value depends on how long the test has been running.
  EXPECT_TRUE((*a)["idle"].isInt());
  EXPECT_EQ((*o)["service"].text(), "cs");
  EXPECT_EQ((*o)["doing"].text(), "client");

  Outcome table = bbshost({"who", root_.string()});
  ASSERT_EQ(table.code, 0) << table.err;
  std::istringstream lines(table.out);
  std::string header, row;
  std::getline(lines, header);
  EXPECT_TRUE(std::regex_match(
      header,
      std::regex("SESSION +SERVICE +USER +ADDRESS +SINCE +IDLE +DOING")))
      << header;
  // Columns line up: each row's user starts under USER.
  const size_t userColumn = header.find("USER");
  // Without this flag a table with no row for ALICE would pass, because the checks in the loop
  // would not run.
  bool sawAlice = false;
  while (std::getline(lines, row)) {
    if (row.find("ALICE") == std::string::npos) continue;
    sawAlice = true;
    EXPECT_EQ(row.find("ALICE"), userColumn) << table.out;
    // Idle time is shown as hours, minutes and seconds, such as 0:00:05, and the activity must
    // close the row.
    EXPECT_TRUE(
        std::regex_search(row, std::regex(" [0-9]+:[0-9]{2}:[0-9]{2}  menu$")))
        << row;
  }
  EXPECT_TRUE(sawAlice) << table.out;
}

TEST_F(Control, StatusCountsSessionsWaitingConnectionsBansAndTheNightlyRun) {
  serve();
  Peer alice(telnetPort_);
  toMenu(alice);
  Peer waiting(telnetPort_);
  // Seeing the prompt proves that the host has taken this connection. It never logs on, so it must
  // count as waiting and not as a session.
  ASSERT_TRUE(waiting.waitFor("User-ID: "));
  Operator sysop(csPort_, "SYSOP", "operator-pw");
  ASSERT_TRUE(sysop.await<wire::LoginOk>());
  // Run so that lastNightly has something to show further down.
  ASSERT_EQ(bbshost({"cleanup", root_.string()}).code, 0);
  ASSERT_EQ(
      bbshost({"ban", "add", root_.string(), "192.0.2.7", "--minutes", "30"})
          .code,
      0);

  Json status = json({"status", root_.string()});
  ASSERT_TRUE(status["ok"].asBool()) << status.dump();
  EXPECT_EQ(status["sessions"].asInt(), 2) << status.dump();
  EXPECT_EQ(status["waiting"].asInt(), 1);
  EXPECT_EQ(status["bans"].asInt(), 1);
  EXPECT_EQ(status["passwordQueue"].asInt(), 0);
  EXPECT_GT(status["commits"].asInt(), 0);
  EXPECT_FALSE(status["lastCommit"].text().empty());
  EXPECT_FALSE(status["lastSync"].text().empty());
  EXPECT_FALSE(status["lastNightly"].text().empty());
  // Keyed by service name, so the order of the list does not matter. Each pair is sessions, then
  // waiting: telnet 1 and 1, cs 1 and 0, which add up to the 2 and 1 above.
  std::map<std::string, std::pair<int64_t, int64_t>> perService;
  for (const Json& s : status["services"].items()) {
    perService[s["service"].text()] = {s["sessions"].asInt(),
                                       s["waiting"].asInt()};
  }
  EXPECT_EQ(perService["telnet"], std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(perService["cs"], std::make_pair(int64_t{1}, int64_t{0}));

  Outcome table = bbshost({"status", root_.string()});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(std::regex_search(
      table.out,
      std::regex("\ntelnet +telnet on 127\\.0\\.0\\.1:[0-9]+ +1 +1\n")))
      << table.out;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nBans: +1\n")))
      << table.out;
  EXPECT_TRUE(
      std::regex_search(table.out, std::regex("\nWaiting to log on: +1\n")));
}

TEST_F(Control, KickTellsTheCallerWhyAndEndsTheSession) {
  serve();
  Peer alice(telnetPort_);
  toMenu(alice);
  Operator sysop(csPort_, "SYSOP", "operator-pw");
  ASSERT_TRUE(sysop.await<wire::LoginOk>());

  // The user is given in small letters though stored as ALICE: kick must find names whatever their
  // case.
  Outcome kicked = bbshost(
      {"kick", root_.string(), "alice", "--reason", "maintenance at noon"});
  ASSERT_EQ(kicked.code, 0) << kicked.err;
  EXPECT_TRUE(
      std::regex_match(kicked.out, std::regex("logged off telnet-[0-9]+\n")))
      << kicked.out;
  EXPECT_TRUE(
      alice.waitFor("The operator has logged you off: maintenance at noon"))
      << alice.seen();
  // The reason has to arrive before the connection ends, so the text is awaited first and the
  // close after it.
  EXPECT_TRUE(alice.waitClosed());

  // The operator by the session who shows.
  const Json sessions = sessionsOnce(
      [](const Json& s) { return findSession(s, "ALICE") == nullptr; });
  const Json* o = findSession(sessions, "SYSOP");
  ASSERT_TRUE(o);
  // Names the session by its id this time and gives no reason, so the default text must appear
  // both in this answer and in the frame the client gets.
  Json kick = json({"kick", root_.string(), (*o)["session"].text()});
  EXPECT_TRUE(kick["ok"].asBool()) << kick.dump();
  EXPECT_EQ(kick["reason"].text(), "no reason was given");
  auto error = sysop.await<wire::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text,
            "The operator has logged you off: no reason was given");

  Outcome nobody = bbshost({"kick", root_.string(), "NOBODY"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_NE(nobody.err.find("no session of or named NOBODY"), std::string::npos)
      << nobody.err;
  // ALICE is already logged off, yet the error expected is about the character in the reason and
  // not about a missing session.
  Outcome control = bbshost(
      {"kick", root_.string(), "ALICE", "--reason", std::string("bad\x01")});
  EXPECT_EQ(control.code, 1);
  EXPECT_NE(control.err.find("control character"), std::string::npos);
}

TEST_F(Control, BansChangeWithAndWithoutAHostServingAndALiftedBanLetsInAgain) {
  // No host serves: host.db's table alone.
  Outcome who = bbshost({"who", root_.string()});
  EXPECT_EQ(who.code, 1);
  EXPECT_NE(who.err.find("no host serves"), std::string::npos) << who.err;
  Outcome added =
      bbshost({"ban", "add", root_.string(), "127.0.0.1", "--minutes", "30"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "banned 127.0.0.1 for 30 minute(s)\n");
  Outcome list = bbshost({"ban", "list", root_.string()});
  ASSERT_EQ(list.code, 0) << list.err;
  // The time left reads 0:30:00 if no second has passed since the ban was added, otherwise 0:29
  // and some seconds, hence the two choices.
  EXPECT_TRUE(std::regex_search(
      list.out, std::regex("ADDRESS +UNTIL +LEFT\n127\\.0\\.0\\.1 +[0-9-]+ "
                           "[0-9:]+ +0:(30|29):[0-9]{2}\n")))
      << list.out;

  serve();
  {
    // The ban was made before the host started, so being turned away shows that the host takes up
    // bans already stored.
    Peer refused(telnetPort_);
    EXPECT_TRUE(refused.waitFor("Too many failed logons")) << refused.seen();
    EXPECT_TRUE(refused.waitClosed());
  }
  Json bans = json({"ban", "list", root_.string()});
  ASSERT_EQ(bans["bans"].items().size(), 1u) << bans.dump();
  EXPECT_EQ(bans["bans"].items()[0]["address"].text(), "127.0.0.1");

  Outcome lifted = bbshost({"ban", "lift", root_.string(), "127.0.0.1"});
  ASSERT_EQ(lifted.code, 0) << lifted.err;
  EXPECT_EQ(lifted.out, "lifted the ban on 127.0.0.1\n");
  {
    // The same address now gets as far as the menu, so the lift takes effect without a restart.
    Peer alice(telnetPort_);
    toMenu(alice);
  }
  // Added through the host: its next caller is turned away at once.
  ASSERT_EQ(
      bbshost({"ban", "add", root_.string(), "127.0.0.1", "--minutes", "5"})
          .code,
      0);
  {
    Peer refused(telnetPort_);
    EXPECT_TRUE(refused.waitFor("Too many failed logons")) << refused.seen();
  }
  stopServing();
  EXPECT_FALSE(fs::exists(socketPath()));

  // The ban the host made is in host.db.
  bans = json({"ban", "list", root_.string()});
  ASSERT_EQ(bans["bans"].items().size(), 1u) << bans.dump();
  // Five minutes are 300 seconds. Some have passed since the ban was made, so only the upper bound
  // is certain.
  EXPECT_LE(bans["bans"].items()[0]["left"].asInt(), 300);
  EXPECT_EQ(bbshost({"ban", "lift", root_.string(), "127.0.0.1"}).code, 0);
  // Lifting is not silently repeatable: the second time there is no ban left, and the command must
  // say so and fail.
  Outcome again = bbshost({"ban", "lift", root_.string(), "127.0.0.1"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("127.0.0.1 is not banned"), std::string::npos);
  Outcome bad =
      bbshost({"ban", "add", root_.string(), "999.1.1.1", "--minutes", "5"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("not an IP address"), std::string::npos) << bad.err;
}

TEST_F(Control, TheSocketIsTheOwnersAloneAndRefusesWhatItDoesNotKnow) {
  // A socket left by a host that crashed is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                  socketPath().c_str());
    // bind creates the socket file and closing the descriptor does not remove it, which leaves
    // just what a crashed host would. It must happen before serve().
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  serve();
  struct stat st {};
  ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // error is looked for in the raw answer, not in the parsed value, so quotation marks in it are
  // written with the backslash JSON puts before them. Request fields are separated by tabs and a
  // newline ends the request.
  struct Case {
    std::string request, error;
  } cases[] = {
      {std::string(2000, 'x') + "\n", "request longer than 1024 bytes"},
      {"reboot\n", "unknown request \\\"reboot\\\""},
      {"who\textra\n", "wrong arguments for who"},
      {"ban-add\t127.0.0.1\tmany\n", "the minutes must be a whole number"},
      {"ban-add\t127.0.0.1\t0\n", "the minutes must be 1 to"},
  };
  for (const Case& c : cases) {
    const std::string answer = raw(c.request);
    auto parsed = Json::parse(answer.substr(0, answer.find('\n')));
    ASSERT_TRUE(parsed) << answer;
    EXPECT_FALSE((*parsed)["ok"].asBool()) << answer;
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
  }
  // A valid request after all the refused ones shows that the host still serves.
  const std::string status = raw("status\n");
  EXPECT_TRUE(Json::parse(status.substr(0, status.find('\n'))).has_value());

  // Another user is refused even when the file's mode would let him in.
  if (::geteuid() == 0) {
    // Other users need search permission on both directories to reach the socket. With that and
    // mode 0666 on the socket, only the host's own check of who is asking can refuse.
    for (const fs::path& path : {dir_.path(), root_}) {
      ASSERT_EQ(::chmod(path.c_str(), 0711), 0);
    }
    ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
    // The child is a separate process, so a check failing there would not reach this test; its
    // answer comes back through the pipe to be compared here.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      // Exit code 3 makes the check on the child below fail if the user could not be changed.
      // _exit leaves without running the fixture's clean-up a second time in the child.
      if (::setuid(65534) != 0) ::_exit(3);
      const std::string answer = raw("who\n");
      (void)!::write(pipeFds[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buf[512];
    // Ends when the child has exited, since the parent has closed its own write end; otherwise
    // read would wait for ever.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    EXPECT_EQ(bbs::testing::waitProcess(child), 0);
    EXPECT_EQ(answer,
              "{\"ok\":false,\"error\":\"refused: only the host's own user "
              "may ask\"}\n");
  }
  stopServing();
  EXPECT_FALSE(fs::exists(socketPath()));

  // A file there that is no socket is not taken away.
  std::ofstream(socketPath()) << "keep me";
  // Started directly and not through serve(), which waits for ports and would fail when the host
  // exits. server_ stays -1, so TearDown() has nothing to stop.
  const pid_t refused = bbs::testing::startProcess(
      {bin("bbshost"), "serve", root_.string(), "--telnet", "127.0.0.1:0",
       "--cs", "127.0.0.1:0"},
      env(), "/dev/null", dir_.path() / "refused.out",
      dir_.path() / "refused.err");
  EXPECT_EQ(bbs::testing::waitProcess(refused), 1);
  EXPECT_NE(readFile(dir_.path() / "refused.err").find("is not a socket"),
            std::string::npos)
      << readFile(dir_.path() / "refused.err");
  // The refusal must leave the file's content as it was, not only the file in place.
  EXPECT_EQ(readFile(socketPath()), "keep me");
}

}  // namespace
