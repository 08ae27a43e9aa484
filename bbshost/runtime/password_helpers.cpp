/*
 * Checks passwords in child processes, each reached over a socket pair that serves as its standard
 * input and output. verify() takes an idle helper or starts one, sends a request, reads a one-byte
 * verdict and returns the helper to the pool; runPasswordHelper() is the loop at the other end.
 * The mutex guards idle_ and started_ but is not held during an exchange, so concurrent checks
 * each use a helper of their own. If a helper cannot be started or does not answer properly, the
 * check runs in the calling process instead.
 */
#include "bbshost/runtime/password_helpers.h"

#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

extern char** environ;

namespace bbs {
namespace {

// A request: hash length (2 bytes), hash, whether the user is known (1),
// attempt length (1), attempt. An attempt one byte over the longest
// password still costs a whole check, and is refused as too long.
constexpr size_t kMaxHash = 512;
constexpr size_t kMaxAttempt = kPasswordMaxLength + 1;

// A stream socket may take fewer bytes than offered, so this loops until all are sent.
// MSG_NOSIGNAL makes a peer that has gone a false return instead of a SIGPIPE.
bool sendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns false on an error and also when the stream ends before size bytes have come.
bool readAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PasswordHelpers::~PasswordHelpers() {
  // Reaches only the helpers in the pool; one that verify() has taken out is not in idle_, so no
  // check may still be running here.
  for (Helper& helper : idle_) stop(helper);
}

size_t PasswordHelpers::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool PasswordHelpers::start(Helper* helper) {
  int pair[2];
  // Close-on-exec keeps both ends out of other programs the host starts. The copies dup2 makes as
  // descriptors 0 and 1 do not carry the flag, so the helper keeps those.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return false;
  }
  const std::string path = program_.string();
  char* argv[] = {const_cast<char*>(path.c_str()),
                  const_cast<char*>("--password-helper"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // The mask and ignored signals would pass through exec, so the helper starts with nothing
  // blocked and these three at their defaults.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  // The parent has closed its copy of the child's end by now, on success too; with that copy open,
  // a read from a helper that died would never see the end of the stream.
  if (rc != 0) {
    ::close(pair[0]);
    return false;
  }
  helper->pid = pid;
  helper->fd = pair[0];
  std::lock_guard lock(mutex_);
  ++started_;
  return true;
}

void PasswordHelpers::stop(Helper& helper) {
  // Closing comes before waiting: the end of the stream is what makes an idle helper leave its
  // loop, so waiting first would block for ever.
  if (helper.fd >= 0) ::close(helper.fd);
  helper.fd = -1;
  if (helper.pid > 0) {
    int status = 0;
    while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  helper.pid = -1;
}

bool PasswordHelpers::verify(const PasswordCheck& check,
                             std::string_view password) {
  // An overlong attempt is cut to one byte over the limit, which is enough for the helper to see
  // that it is too long.
  const std::string_view attempt = password.substr(0, kMaxAttempt);
  Helper helper;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The most recently used helper is taken, and it leaves the pool, so no other thread can mix
      // its bytes into this exchange.
      helper = idle_.back();
      idle_.pop_back();
    }
  }
  // Runs outside the lock because start() takes mutex_ itself.
  if (helper.fd < 0 && !start(&helper)) {
    return AccountStore::passwordMatches(check, password);
  }
  // For an unknown user an empty hash is sent, and the request still goes through the helper like
  // any other.
  const std::string& hash = check.known ? check.hash : std::string();
  // The hash length goes high byte first: 300 is sent as 1 and 44, and the helper computes 1 * 256
  // + 44.
  uint8_t head[4] = {static_cast<uint8_t>(hash.size() >> 8),
                     static_cast<uint8_t>(hash.size()),
                     static_cast<uint8_t>(check.known ? 1 : 0),
                     static_cast<uint8_t>(attempt.size())};
  // Bit 0 of this byte says whether the user is known and bit 1 asks for the minimum cost, so a
  // known user at minimum cost gives 3.
  head[2] |=
      static_cast<uint8_t>((check.cost == PasswordCost::minimum ? 1 : 0) << 1);
  uint8_t verdict = 0;
  // The steps stop at the first failure. A hash over kMaxHash is not sent at all, as the helper
  // would exit on it, and a verdict other than 0 or 1 counts as no answer.
  const bool answered = hash.size() <= kMaxHash &&
                        sendAll(helper.fd, head, sizeof head) &&
                        sendAll(helper.fd, hash.data(), hash.size()) &&
                        sendAll(helper.fd, attempt.data(), attempt.size()) &&
                        readAll(helper.fd, &verdict, 1) && verdict <= 1;
  if (!answered) {
    // After a broken exchange the position in the stream is unknown, so the helper is ended and
    // not pooled; a later check could otherwise read a stale verdict.
    stop(helper);
    return AccountStore::passwordMatches(check, password);
  }
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(helper);
  }
  return verdict == 1;
}

int runPasswordHelper() {
  if (sodium_init() < 0) return 1;
  std::string hash, attempt;
  for (;;) {
    uint8_t head[4];
    // The host closing its end between two requests is the normal way to finish, hence exit status
    // 0.
    if (!readAll(STDIN_FILENO, head, sizeof head)) return 0;
    const size_t hashSize = (size_t{head[0]} << 8) | head[1];
    const size_t attemptSize = head[3];
    // The sizes are checked before the buffers are filled, with the same limits the sender keeps.
    if (hashSize > kMaxHash || attemptSize > kMaxAttempt) return 1;
    hash.assign(hashSize, '\0');
    attempt.assign(attemptSize, '\0');
    if (!readAll(STDIN_FILENO, hash.data(), hashSize) ||
        !readAll(STDIN_FILENO, attempt.data(), attemptSize)) {
      sodium_memzero(attempt.data(), attempt.size());
      return 1;
    }
    PasswordCheck check;
    check.known = (head[2] & 1) != 0;
    check.cost =
        (head[2] & 2) != 0 ? PasswordCost::minimum : PasswordCost::interactive;
    check.hash = hash;
    const uint8_t verdict =
        AccountStore::passwordMatches(check, attempt) ? 1 : 0;
    // The attempt is wiped before the reply, so it does not stay in memory while the helper waits
    // for its next request.
    sodium_memzero(attempt.data(), attempt.size());
    if (!sendAll(STDOUT_FILENO, &verdict, 1)) return 1;
  }
}

}  // namespace bbs
