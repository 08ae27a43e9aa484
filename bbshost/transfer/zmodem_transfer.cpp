/*
 * Runs one ZMODEM transfer as an rz or sz child and turns its pipes, timers and exit status into a
 * single outcome. After start(), caller bytes pass through a queue to the child and its answers go
 * straight back. The end of the child's output, or a failure, leads to polling for its exit; the
 * outcome is then built and held until the caller's side is quiet, and delivered from a timer.
 * Handlers reach the shared State through weak pointers, and its failure, draining and ended
 * members decide which late events still count.
 */
#include "bbshost/transfer/zmodem_transfer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "bbshost/config/config_file.h"

namespace bbs {

namespace fs = std::filesystem;

// After the child has gone, the caller's side gets this long without a byte
// before the end is reported (its program may still be sending: the rest
// of a cancelled file, the closing "OO"), and no longer than the second.
constexpr std::chrono::milliseconds kSettle{500};
constexpr std::chrono::milliseconds kSettleAtMost{10'000};

// ZMODEM's abort: eight CANs, then as many backspaces to clear them from a
// screen that shows them.
constexpr std::string_view kZmodemAbort =
    "\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b";

// The first setting in error ends the call with its status. Settings are in seconds but the limits
// hold milliseconds, so a timeout_s of 1800 is stored as 1,800,000.
Result<TransferLimits> transferLimits(const ConfigFile& config) {
  TransferLimits limits;
  auto maxBytes =
      config.getInt("transfer", "max_upload_bytes",
                    static_cast<int64_t>(limits.maxBytes), 1, int64_t{1} << 32);
  if (!maxBytes) return maxBytes.status();
  auto overall = config.getInt("transfer", "timeout_s", 1800, 10, 86400);
  if (!overall) return overall.status();
  auto idle = config.getInt("transfer", "idle_s", 60, 5, 3600);
  if (!idle) return idle.status();
  limits.maxBytes = static_cast<uint64_t>(maxBytes.value());
  limits.overall = std::chrono::seconds(overall.value());
  limits.idle = std::chrono::seconds(idle.value());
  return limits;
}

Result<fs::path> freshTransferDirectory(const fs::path& root,
                                        std::string_view kind) {
  std::error_code error;
  fs::path temp = root / "TEMP";
  fs::create_directories(temp, error);
  // mkdtemp writes over the six X's in this string, so afterwards it is the real path, such as
  // TEMP/rz-a1B2c3.
  std::string pattern = (temp / (std::string(kind) + "-XXXXXX")).string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) {
    return Status::error("cannot make a directory under " + temp.string());
  }
  return fs::path(pattern);
}

// Works byte by byte, so a two-byte UTF-8 letter becomes "__" and "..my file.txt" gives
// "my_file.txt". An empty name, or one of dots alone, gives an empty string, which as a sendName
// would mean receiving.
std::string cleanTransferName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (out.size() >= 64) break;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (out.empty() && c == '.') continue;
    out += ok ? c : '_';
  }
  return out;
}

// 100000 bytes in 2500 ms give 40000 a second; for a time of zero the size itself stands as the
// rate.
std::string transferSpeedText(const TransferOutcome& outcome) {
  double seconds = static_cast<double>(outcome.took.count()) / 1000.0;
  uint64_t perSecond =
      seconds > 0
          ? static_cast<uint64_t>(static_cast<double>(outcome.size) / seconds)
          : outcome.size;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f seconds, %llu bytes a second", seconds,
                static_cast<unsigned long long>(perSecond));
  return text;
}

// A handler pins the State with weak.lock() while it runs, so a transfer destroyed from within a
// handler's callback leaves these members valid until that handler returns.
struct ZmodemTransfer::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, fs::path dir, std::string send, TransferLimits l,
        std::function<void(std::string_view)> out,
        std::function<void(TransferOutcome)> d)
      : workDir(std::move(dir)),
        sendName(std::move(send)),
        limits(l),
        toCaller(std::move(out)),
        done(std::move(d)),
        input(io),
        output(io),
        overall(io),
        idle(io),
        reap(io),
        settle(io) {}

  ~State() {
    // pid is reset once the child is reaped, so this cannot hit a reused number. SIGKILL cannot be
    // caught, which keeps the blocking wait short.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  void read();
  void write();
  void armIdle();
  void fail(const std::string& why, bool abortCaller);
  void exited(int status);
  void tryReap();
  void finish(TransferOutcome outcome);
  void armSettle();
  void complete();
  uint64_t received() const;

  fs::path workDir;
  std::string sendName;  // empty: receiving
  TransferLimits limits;
  std::function<void(std::string_view)> toCaller;
  std::function<void(TransferOutcome)> done;
  asio::posix::stream_descriptor input;   // to rz's standard input
  asio::posix::stream_descriptor output;  // from rz's standard output
  asio::steady_timer overall;
  asio::steady_timer idle;
  asio::steady_timer reap;
  asio::steady_timer settle;
  bool draining = false;  // the child is gone; the caller's side settles
  std::chrono::steady_clock::time_point drainUntil;
  TransferOutcome held;
  std::array<char, 8192> buffer{};
  // A deque, because adding at the back leaves the front string in place while async_write still
  // points into it.
  std::deque<std::string> pending;
  bool writing = false;
  pid_t pid = -1;
  bool ended = false;
  // The first reason given to fail(); once it is set, neither side's bytes are passed on.
  std::string failure;
  std::chrono::steady_clock::time_point began;
};

ZmodemTransfer::ZmodemTransfer(asio::io_context& io, fs::path workDir,
                               std::string sendName, TransferLimits limits,
                               std::function<void(std::string_view)> toCaller,
                               std::function<void(TransferOutcome)> done)
    : state_(std::make_shared<State>(io, std::move(workDir),
                                     std::move(sendName), limits,
                                     std::move(toCaller), std::move(done))) {}

ZmodemTransfer::~ZmodemTransfer() {
  // Set first, since the cancelled waits still run their handlers. Releasing state_ afterwards
  // lets ~State() kill and reap a running child.
  state_->ended = true;
  std::error_code ignored;
  state_->overall.cancel();
  state_->idle.cancel();
  state_->reap.cancel();
  state_->settle.cancel();
  state_->input.close(ignored);
  state_->output.close(ignored);
}

Status ZmodemTransfer::start() {
  State& s = *state_;
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    return Status::error(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(toChild[0]);
    ::close(toChild[1]);
    return Status::error(std::string("pipe: ") + std::strerror(saved));
  }
  // A write to a pipe whose reader has gone must be an error, not the
  // host's end: SIGPIPE is ignored from the first transfer on (rz gets the
  // default back).
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these out in order before the program starts. The copies on 0 and 1 lack the
  // pipes' close-on-exec mark, so of the pipes only these two ends survive.
  posix_spawn_file_actions_addchdir_np(&actions, s.workDir.c_str());
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string home = "HOME=" + s.workDir.string();
  bool sending = !s.sendName.empty();
  std::string name = s.sendName;
  char* receiveArgs[] = {
      const_cast<char*>("rz"),       const_cast<char*>("--restricted"),
      const_cast<char*>("--binary"), const_cast<char*>("--keep-uppercase"),
      const_cast<char*>("--quiet"),  nullptr};
  char* sendArgs[] = {const_cast<char*>("sz"),
                      const_cast<char*>("--restricted"),
                      const_cast<char*>("--binary"),
                      const_cast<char*>("--quiet"),
                      name.data(),
                      nullptr};
  char** argv = sending ? sendArgs : receiveArgs;
  char* envp[] = {const_cast<char*>("PATH=/usr/local/bin:/usr/bin:/bin"),
                  home.data(), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv, envp);
  // The host's copies of the child's ends must go too: while it held fromChild[1], read() would
  // not see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (error != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return Status::error(std::string("cannot run ") + argv[0] + ": " +
                         std::strerror(error));
  }
  s.pid = pid;
  s.input.assign(toChild[1]);
  s.output.assign(fromChild[0]);
  s.input.non_blocking(true);
  s.output.non_blocking(true);
  s.began = std::chrono::steady_clock::now();
  std::weak_ptr<State> weak = state_;
  // Armed once and never extended, unlike the idle timer.
  s.overall.expires_after(s.limits.overall);
  s.overall.async_wait([weak](const std::error_code& e) {
    auto self = weak.lock();
    if (!e && self) self->fail("the transfer took too long", true);
  });
  s.armIdle();
  s.read();
  return Status::ok();
}

// What the bytes do depends on the stage: they prolong the settling, are dropped after a failure,
// or restart the idle time and join the queue.
void ZmodemTransfer::fromCaller(std::string_view bytes) {
  State& s = *state_;
  if (s.ended || bytes.empty()) return;
  if (s.draining) {
    // What the caller's program still sends after the end is dropped, and
    // the end waits until it is quiet (within kSettleAtMost).
    if (std::chrono::steady_clock::now() < s.drainUntil) s.armSettle();
    return;
  }
  if (!s.failure.empty()) return;
  s.armIdle();
  s.pending.emplace_back(bytes);
  s.write();
  // The bytes just queued may not be on disk yet, so exited() checks the final size again. With a
  // limit of 1000, 1000 bytes pass and 1001 fail.
  if (s.sendName.empty() && s.received() > s.limits.maxBytes) {
    s.fail("the file is larger than " + std::to_string(s.limits.maxBytes) +
               " bytes",
           true);
  }
}

// done is not called from inside this: the outcome still waits for the reaping and the settle
// timer. No abort bytes go to the caller.
void ZmodemTransfer::cancel(const std::string& reason) {
  state_->fail(reason, false);
}

uint64_t ZmodemTransfer::State::received() const {
  uint64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(workDir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code e;
    if (it->is_regular_file(e)) total += it->file_size(e);
  }
  return total;
}

// Setting a new expiry cancels the earlier wait, whose handler then gets an error code and does
// nothing.
void ZmodemTransfer::State::armIdle() {
  std::weak_ptr<State> weak = weak_from_this();
  idle.expires_after(limits.idle);
  idle.async_wait([weak](const std::error_code& e) {
    auto self = weak.lock();
    if (!e && self) self->fail("nothing came for too long", true);
  });
}

// One read is outstanding at a time, as they share buffer. After a failure the output is still
// read but discarded, so the child cannot block on a full pipe.
void ZmodemTransfer::State::read() {
  std::weak_ptr<State> weak = weak_from_this();
  output.async_read_some(
      asio::buffer(buffer), [weak](const std::error_code& e, size_t n) {
        auto self = weak.lock();
        if (!self || self->ended) return;
        if (e) {
          // rz closed its output: it is ending.
          self->tryReap();
          return;
        }
        if (self->failure.empty()) {
          self->toCaller(std::string_view(self->buffer.data(), n));
        }
        self->read();
      });
}

// One async_write runs at a time, since overlapping ones could mix their bytes; its handler pops
// the finished chunk and starts the next.
void ZmodemTransfer::State::write() {
  if (writing || pending.empty() || ended) return;
  writing = true;
  std::weak_ptr<State> weak = weak_from_this();
  asio::async_write(input, asio::buffer(pending.front()),
                    [weak](const std::error_code& e, size_t) {
                      auto self = weak.lock();
                      if (!self) return;
                      self->writing = false;
                      if (e) {
                        // rz no longer reads: its exit tells the outcome.
                        self->pending.clear();
                        return;
                      }
                      self->pending.pop_front();
                      self->write();
                    });
}

// The first reason wins, and it is stored before toCaller runs, so a cancel() from within that
// callback returns at once. Closing the input and SIGTERM press the child to end.
void ZmodemTransfer::State::fail(const std::string& why, bool abortCaller) {
  if (ended || !failure.empty()) return;
  failure = why;
  if (abortCaller) toCaller(kZmodemAbort);
  if (pid > 0) ::kill(pid, SIGTERM);
  std::error_code ignored;
  input.close(ignored);
  tryReap();
}

// Both read() and fail() may come here; a second call re-arms the same timer, so one poll is
// pending at a time. WNOHANG keeps the event loop free, and pid is cleared before exited() so that
// nothing signals a reaped process.
void ZmodemTransfer::State::tryReap() {
  if (ended || pid <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    pid = -1;
    exited(status);
    return;
  }
  // rz has closed its output but not yet exited: look again shortly.
  std::weak_ptr<State> weak = weak_from_this();
  reap.expires_after(std::chrono::milliseconds(5));
  reap.async_wait([weak](const std::error_code& e) {
    auto self = weak.lock();
    if (!e && self) self->tryReap();
  });
}

// A recorded failure outranks the exit status, which after our SIGTERM would say less. The time is
// taken here and so leaves out the settling.
void ZmodemTransfer::State::exited(int status) {
  TransferOutcome outcome;
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  if (!failure.empty()) {
    outcome.reason = failure;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.reason = "the transfer was cancelled or failed";
  }
  if (!sendName.empty()) {
    outcome.ok = outcome.reason.empty();
    std::error_code e;
    outcome.size = fs::file_size(workDir / sendName, e);
    outcome.senderName = sendName;
    finish(std::move(outcome));
    return;
  }
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(workDir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code e;
    if (it->is_regular_file(e)) files.push_back(it->path());
  }
  // Directory order is unspecified, so sorting settles which file is kept: B.TXT and A.TXT leave
  // A.TXT, with refused at 1.
  std::sort(files.begin(), files.end());
  if (outcome.reason.empty() && files.empty()) {
    outcome.reason = "no file came";
  }
  if (outcome.reason.empty()) {
    outcome.file = files.front();
    outcome.senderName = files.front().filename().string();
    std::error_code e;
    outcome.size = fs::file_size(outcome.file, e);
    if (outcome.size > limits.maxBytes) {
      outcome.reason = "the file is larger than " +
                       std::to_string(limits.maxBytes) + " bytes";
    }
  }
  outcome.ok = outcome.reason.empty();
  // Success keeps files[0] and removes the rest, so three files give refused 2; a failure starts
  // at 0 and removes partial files too.
  for (size_t i = outcome.ok ? 1 : 0; i < files.size(); ++i) {
    std::error_code e;
    fs::remove(files[i], e);
    if (outcome.ok) ++outcome.refused;
  }
  if (!outcome.ok) outcome.file.clear();
  finish(std::move(outcome));
}

void ZmodemTransfer::State::finish(TransferOutcome outcome) {
  if (ended || draining) return;
  draining = true;
  held = std::move(outcome);
  overall.cancel();
  idle.cancel();
  reap.cancel();
  std::error_code ignored;
  input.close(ignored);
  output.close(ignored);
  drainUntil = std::chrono::steady_clock::now() + kSettleAtMost;
  armSettle();
}

// Each call starts the quiet time anew: a byte 300 ms into it moves the end to 800 ms. After
// drainUntil fromCaller() no longer calls this.
void ZmodemTransfer::State::armSettle() {
  std::weak_ptr<State> weak = weak_from_this();
  settle.expires_after(kSettle);
  settle.async_wait([weak](const std::error_code& e) {
    auto self = weak.lock();
    if (!e && self) self->complete();
  });
}

// done is moved out and ended set before the call, so it cannot run twice, and the callback may
// destroy the transfer.
void ZmodemTransfer::State::complete() {
  if (ended) return;
  ended = true;
  auto callback = std::move(done);
  if (callback) callback(std::move(held));
}

}  // namespace bbs
