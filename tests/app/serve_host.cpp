/*
 * Drives the built bbshost and torvs-ctl as child processes for tests. The constructor makes a
 * root with init, adds the operator, edits two of the root's files, and only then serves, because
 * the profile it writes last needs the port that the server reports on its standard output. A
 * csPort_ of 0 means that one of these steps failed, and started() shows just that. Short commands
 * go through tool(), which waits for them, while serve() leaves its process running under server_
 * until stop() or kill() waits for it. A restart must follow one of those two.
 */
#include "serve_host.h"

#include "support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace apptest {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string bin(const char* name) {
  return (fs::path(TORVS_BIN_DIR) / name).string();
}

pid_t start(const std::vector<std::string>& args,
            const std::vector<std::string>& extraEnv, const fs::path& in,
            const fs::path& out, const fs::path& err) {
  return bbs::testing::startProcess(
      args, bbs::testing::testEnvironment(extraEnv), in, out, err);
}

int finish(pid_t pid) { return bbs::testing::waitProcess(pid); }

// Waits until the file holds a match of the pattern or the process ends:
// each change of the file wakes the wait (inotify), nothing is timed.
int portFrom(const fs::path& file, const std::regex& pattern, pid_t server) {
  const int fd = inotify_init1(IN_CLOEXEC);
  // The watch is set before the file is first read. A write that lands between the read and the
  // poll then leaves an event waiting, so the poll returns at once instead of missing it.
  inotify_add_watch(fd, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  int port = 0;
  for (;;) {
    std::smatch m;
    const std::string text = slurp(file);
    if (std::regex_search(text, m, pattern)) {
      port = std::stoi(m[1]);
      break;
    }
    int status = 0;
    // With WNOHANG the call gives 0 while the server still runs. When the server has ended without
    // a match, the loop stops with port 0.
    if (waitpid(server, &status, WNOHANG) == server) break;
    pollfd p{fd, POLLIN, 0};
    // Wakes on a write to the file; the bound only rechecks the process.
    if (::poll(&p, 1, 1000) > 0) {
      // The events are read only to empty the queue; left there, they would make each later poll
      // return at once. What they say does not matter, since the file is searched afresh on each
      // turn.
      char events[4096];
      [[maybe_unused]] ssize_t n = ::read(fd, events, sizeof events);
    }
  }
  ::close(fd);
  return port;
}

}  // namespace

// Each early return leaves csPort_ at 0, so a test has to check started() before it uses the host.
ServeHost::ServeHost(bool tls) : tls_(tls) {
  root_ = dir_.path() / "root";
  const CtlRun init = tool({bin("bbshost"), "init", root_.string()}, "", {});
  if (init.code != 0) return;
  std::smatch m;
  if (std::regex_search(init.out, m,
                        std::regex("TLS certificate (sha256:[0-9a-f]+)")))
    fingerprint_ = m[1];
  if (tool({bin("bbshost"), "user", "add", root_.string(), "SYSOP",
            "--password-stdin", "--age", "40", "--sex", "M", "--class", "SYSOP",
            "--key", "SYSOP"},
           "operator-pw\n", {})
          .code != 0)
    return;
  std::string mcv = slurp(root_ / "TORVSH.MCV");
  // The text must match to the blank; a line that is not found is left alone without an error.
  for (auto [from, to] :
       {std::pair{"8  DEFAGE1   {0}", "8  DEFAGE1   {18}"},
        std::pair{"9  DEFAGE2   {0}", "9  DEFAGE2   {99}"},
        std::pair{"12 DEFRCPT   {NO}", "12 DEFRCPT   {YES}"}}) {
    const auto at = mcv.find(from);
    if (at != std::string::npos) mcv.replace(at, std::string(from).size(), to);
  }
  // The unnamed stream is closed at the end of the statement, so the whole file is written before
  // the server reads it.
  std::ofstream(root_ / "TORVSH.MCV", std::ios::binary) << mcv;
  // A small upload limit, so that a file over it is cheap to make.
  std::string conf = slurp(root_ / "bbshost.conf");
  // "[host]\n" is 7 characters long, so host + 7 puts the new key on the first line inside that
  // section.
  const auto host = conf.find("[host]\n");
  if (host != std::string::npos)
    conf.insert(host + 7, "cs_max_upload_bytes = " +
                              std::to_string(kMaxUploadBytes) + "\n");
  std::ofstream(root_ / "bbshost.conf", std::ios::binary) << conf;

  dir_.write("password", "operator-pw\n");
  dir_.write("wrong", "not-the-password\n");
  // Port 0 lets the system pick a free port, which keeps test runs side by side from colliding.
  csPort_ = serve("127.0.0.1:0");
  dir_.write("kit/profiles.conf",
             "[Default]\nhost = 127.0.0.1\nport = " + std::to_string(csPort_) +
                 "\nuser = SYSOP\n" + (tls_ ? "tls = yes\n" : ""));
}

int ServeHost::serve(const std::string& address) {
  // Each run logs to files of its own; log() shows them all.
  const std::string run = std::to_string(runs_++);
  const fs::path out = dir_.path() / ("serve" + run + ".out");
  server_ = start({bin("bbshost"), "serve", root_.string(), "--telnet", "off",
                   "--cs", (tls_ ? "tls:" : "") + address},
                  {}, "/dev/null", out, dir_.path() / ("serve" + run + ".err"));
  if (server_ <= 0) return 0;
  return portFrom(out,
                  std::regex("client/server (?:\\(TLS\\) )?on "
                             "127\\.0\\.0\\.1:([0-9]+)"),
                  server_);
}

// A restart reuses the first port, so the profile written by the constructor stays valid.
bool ServeHost::restart() {
  if (server_ > 0 || csPort_ == 0) return false;
  return serve("127.0.0.1:" + std::to_string(csPort_)) == csPort_;
}

void ServeHost::kill() {
  if (server_ <= 0) return;
  ::kill(server_, SIGKILL);
  // Waiting here means the old process is gone before a restart asks for its port.
  finish(server_);
  server_ = -1;
}

ServeHost::~ServeHost() { stop(); }

bool ServeHost::stop() {
  if (server_ <= 0) return false;
  ::kill(server_, SIGTERM);
  const int code = finish(server_);
  server_ = -1;
  return code == 0;
}

CtlRun ServeHost::ctl(const std::vector<std::string>& args) {
  // The password option goes ahead of the caller's arguments, which begin with the command.
  std::vector<std::string> argv = {bin("torvs-ctl"), "--password-file",
                                   passwordFile()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tool(argv, "", {"TORVS_HOME=" + kitHome().string()});
}

std::string ServeHost::log() const {
  std::string text;
  for (int run = 0; run < runs_; ++run)
    text += slurp(dir_.path() / ("serve" + std::to_string(run) + ".out")) +
            slurp(dir_.path() / ("serve" + std::to_string(run) + ".err"));
  return text;
}

// Calls share the same three files, so the output is copied into the result before returning, and
// two calls must not overlap. The code stays -1 when no process could be started.
CtlRun ServeHost::tool(const std::vector<std::string>& args,
                       const std::string& input,
                       const std::vector<std::string>& env) {
  const fs::path in = dir_.path() / "in", out = dir_.path() / "out",
                 err = dir_.path() / "err";
  std::ofstream(in, std::ios::binary) << input;
  CtlRun run;
  pid_t pid = start(args, env, in, out, err);
  if (pid > 0) run.code = finish(pid);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

}  // namespace apptest
