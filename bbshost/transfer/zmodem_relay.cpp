/*
 * Runs a ZMODEM program in a private directory and passes bytes between it and the caller until it
 * ends. Both start functions go through prepare() and launch(); then readChild() carries the
 * child's output out, while fromCaller() and writeChild() carry input in. stop() and hangUp() do
 * not report an end themselves: they make the child end. maybeFinish() picks the result once the
 * child has exited and its output is drained, and armSettle() reports it after a quiet spell.
 * Handlers hold a weak reference to alive_, so those that run after destruction leave the object
 * alone.
 */
#include "bbshost/transfer/zmodem_relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace bbs::transfer {
namespace {

constexpr char kCan = 0x18;
// What a ZMODEM program sends to make the other side give up: eight CAN,
// then as many backspaces to wipe them from a terminal that shows them.
constexpr std::string_view kCancelSequence =
    "\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b";

// After the child has gone, the caller's side gets this long without a byte
// before the end is reported, and no longer than the second.
constexpr std::chrono::milliseconds kSettle{500};
constexpr std::chrono::milliseconds kSettleAtMost{10'000};

// "name" gives ".", "/name" gives "/", and "/a/name" gives "/a".
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Goes one level deep: entries are unlinked, and rmdir succeeds only if that left the directory
// empty. A directory already gone is no error.
void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

std::string seconds(std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono;
  // Cut off to tenths, not rounded: 12345 ms gives 12 and 345 / 100 = 3, so "12.3 s".
  auto ms = duration_cast<milliseconds>(elapsed).count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) +
         " s";
}

std::string speed(uint64_t size, std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono;
  // 1000000 bytes in 2000000 us give 500000 bytes/s. When no microsecond was measured, the size
  // itself stands in for the rate, which avoids a division by zero.
  auto us = duration_cast<microseconds>(elapsed).count();
  uint64_t perSecond =
      us > 0 ? size * 1000000ULL / static_cast<uint64_t>(us) : size;
  return std::to_string(perSecond) + " bytes/s";
}

}  // namespace

Result<TransferLimits> TransferLimits::fromConfig(const ConfigFile& config) {
  TransferLimits limits;
  // The values of a fresh TransferLimits serve as the defaults. The last argument, 4 << 30, is
  // 4294967296 bytes; it is computed as int64_t because it does not fit in 32 bits.
  auto size = config.getInt("transfer", "max_upload_bytes",
                            static_cast<int64_t>(limits.maxFileSize), 1,
                            int64_t{4} << 30);
  if (!size) return size.status();
  auto overall =
      config.getInt("transfer", "timeout_s", limits.overall.count(), 10, 86400);
  if (!overall) return overall.status();
  auto idle = config.getInt("transfer", "idle_s", limits.idle.count(), 5, 3600);
  if (!idle) return idle.status();
  limits.maxFileSize = static_cast<uint64_t>(size.value());
  limits.overall = std::chrono::seconds(overall.value());
  limits.idle = std::chrono::seconds(idle.value());
  return limits;
}

Result<std::string> transferWorkDirectory(const std::string& root) {
  std::string temp = root + "/" + kTransferWorkFolder;
  // EEXIST counts as success, so the call can be repeated for the same root.
  if (::mkdir(temp.c_str(), 0700) != 0 && errno != EEXIST) {
    return Status::error("cannot make " + temp + ": " + errnoText(errno));
  }
  return temp;
}

// Matches the directories made by prepare(), not the held files beside them: "rz-a1B2c3" is
// accepted, while "rz-a1B2c3.part" has a tail of 11 characters and is not.
bool isTransferWorkName(std::string_view name) {
  for (std::string_view prefix : {"rz-", "sz-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view tail = name.substr(prefix.size());
    // mkdtemp's six letters and digits.
    if (tail.size() != 6) return false;
    for (char c : tail) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                   (c >= 'A' && c <= 'Z');
      if (!alnum) return false;
    }
    return true;
  }
  return false;
}

// Builds a short upper-case name from what the sender gave: "../a b.zip" loses its path and
// becomes "A_B.ZIP". The cut to 12 characters comes before leading dots are dropped, so "..x"
// becomes "X". The result is empty for a name that ends in a separator or has nothing but dots,
// and callers must expect that.
std::string cleanFileName(std::string_view name) {
  size_t cut = name.find_last_of("\\/:");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  name = name.substr(0, 12);
  std::string safe;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // '~' stays: it marks the 8.3 short form of a longer name.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == '~';
    safe += ok ? c : '_';
  }
  size_t dots = safe.find_first_not_of('.');
  safe.erase(0, dots == std::string::npos ? safe.size() : dots);
  return safe;
}

// Unlike cleanFileName() this keeps case, blanks and up to 255 bytes, replacing just the control
// characters.
std::string senderFileName(std::string_view name) {
  size_t cut = name.find_last_of("\\/:");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out(name.substr(0, 255));
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

Status commitReceived(const std::string& heldPath,
                      const std::string& finalPath) {
  // rz creates the file with the caller's umask; an attachment is readable
  // by the host alone, like one received over the client/server channel.
  if (::chmod(heldPath.c_str(), 0600) != 0) {
    return Status::error("cannot restrict " + heldPath + ": " +
                         errnoText(errno));
  }
  // The content must be on disk before the rename. Otherwise a crash could leave the final name on
  // a file whose data was not yet written.
  if (!syncPath(heldPath, O_RDONLY)) {
    return Status::error("cannot sync " + heldPath + ": " + errnoText(errno));
  }
  if (::rename(heldPath.c_str(), finalPath.c_str()) != 0) {
    // rename() cannot cross file systems; any other error is final and leaves the held file in
    // place.
    if (errno != EXDEV) {
      return Status::error("cannot move the received file to " + finalPath +
                           ": " + errnoText(errno));
    }
    // Another file system: copied under NAME.part (which a start-up after a
    // crash removes), synced, then renamed, so the final name only ever
    // holds the whole file.
    std::string part = finalPath + ".part";
    std::error_code error;
    std::filesystem::copy_file(
        heldPath, part, std::filesystem::copy_options::overwrite_existing,
        error);
    if (!error && !syncPath(part, O_RDONLY)) {
      error = std::make_error_code(std::errc::io_error);
    }
    if (!error && ::rename(part.c_str(), finalPath.c_str()) != 0) {
      error = std::error_code(errno, std::generic_category());
    }
    if (error) {
      ::unlink(part.c_str());
      return Status::error("cannot copy the received file to " + finalPath +
                           ": " + error.message());
    }
    ::unlink(heldPath.c_str());
  }
  // The rename itself lasts through a crash only once the directory is synced. If this fails, the
  // error is returned although the file already bears its final name.
  if (!syncPath(parentOf(finalPath), O_RDONLY | O_DIRECTORY)) {
    return Status::error("cannot sync the directory of " + finalPath + ": " +
                         errnoText(errno));
  }
  return Status::ok();
}

ZmodemRelay::ZmodemRelay(asio::io_context& io, Caller& caller)
    : io_(io),
      caller_(caller),
      child_(io),
      overall_(io),
      idle_(io),
      settle_(io) {}

// The exit handler is removed before the kill, so no report follows. child_ does its waiting in
// its own destructor, after this body. dropHeld() also deletes a completely received file that
// still has its held name, so the owner has to move it before the relay goes.
ZmodemRelay::~ZmodemRelay() {
  *alive_ = false;
  overall_.cancel();
  idle_.cancel();
  settle_.cancel();
  child_.onExit(nullptr);
  child_.kill();
  if (inotify_ >= 0) ::close(inotify_);
  cleanUp();
  dropHeld();
}

Status ZmodemRelay::prepare(const std::string& workDirectory,
                            const char* prefix) {
  if (started_) return Status::error("a transfer is already running");
  std::string pattern = workDirectory + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Status::error("cannot make a transfer directory in " +
                         workDirectory + ": " + errnoText(errno));
  }
  directory_ = pattern;
  return Status::ok();
}

Status ZmodemRelay::launch(const std::string& program,
                           const std::vector<std::string>& arguments,
                           uint64_t sizeLimit, const TransferLimits& limits) {
  Status status = child_.start(program, arguments, directory_, sizeLimit);
  if (!status) {
    cleanUp();
    return status;
  }
  started_ = true;
  begun_ = lastByte_ = std::chrono::steady_clock::now();
  std::weak_ptr<bool> alive = alive_;
  // Registered after start() without losing an exit: the child's end is noticed by the event loop,
  // which cannot run a handler until this function has returned.
  child_.onExit([this, alive](ChildExit exit) {
    if (alive.expired()) return;
    exited_ = true;
    exit_ = exit;
    maybeFinish();
  });
  overall_.expires_after(limits.overall);
  overall_.async_wait([this, alive](const asio::error_code& error) {
    if (error || alive.expired()) return;
    stop(TransferEnd::timedOut, true);
  });
  // Must be set before touch(), which computes the first idle deadline from it.
  idleLimit_ = limits.idle;
  touch();
  readChild();
  return Status::ok();
}

Status ZmodemRelay::startUpload(const Upload& upload) {
  // The held name beside the directory is taken (empty) together with it,
  // so that no other transfer can pick the same pair while this one holds
  // its file.
  for (int attempt = 0; held_.empty(); ++attempt) {
    if (Status status = prepare(upload.workDirectory, "rz-"); !status) {
      return status;
    }
    std::string held = directory_ + ".part";
    int fd =
        ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      held_ = held;
      rememberHeld();
      break;
    }
    // Kept before cleanUp(), whose system calls may overwrite errno.
    int error = errno;
    cleanUp();
    if (error != EEXIST || attempt == 8) {
      return Status::error("cannot make " + held + ": " + errnoText(error));
    }
  }
  report_.upload = true;
  report_.maxFileSize = upload.limits.maxFileSize;
  // The watch is in place before the child starts, so the first file it creates cannot be missed.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0 ||
      ::inotify_add_watch(inotify_, directory_.c_str(),
                          IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    int error = errno;
    cleanUp();
    dropHeld();
    return Status::error("cannot watch the transfer directory: " +
                         errnoText(error));
  }
  Status status = launch(upload.program, {"--restricted", "--binary"},
                         upload.limits.maxFileSize, upload.limits);
  if (!status) dropHeld();
  return status;
}

// Device and inode identify the file behind the name, so dropHeld() can tell it from a later file
// of the same name. Call this again whenever another file is put under held_.
void ZmodemRelay::rememberHeld() {
  struct stat info {};
  if (::lstat(held_.c_str(), &info) == 0) {
    heldDevice_ = info.st_dev;
    heldInode_ = info.st_ino;
  }
}

void ZmodemRelay::dropHeld() {
  // Only while the name is still this transfer's file: once the owner has
  // moved it away, another transfer may hold the same name.
  struct stat info {};
  if (!held_.empty() && ::lstat(held_.c_str(), &info) == 0 &&
      info.st_dev == heldDevice_ && info.st_ino == heldInode_) {
    ::unlink(held_.c_str());
  }
  held_.clear();
}

Status ZmodemRelay::startDownload(const Download& download) {
  std::string name = download.offeredName;
  // The name becomes one entry inside the private directory, so it must not be able to lead out of
  // it.
  if (name.empty() || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    return Status::error("the name " + name + " cannot be offered");
  }
  struct stat info {};
  if (::stat(download.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Status::error("no file " + download.file + " to send");
  }
  if (Status status = prepare(download.workDirectory, "sz-"); !status) {
    return status;
  }
  linked_ = directory_ + "/" + name;
  // A hard link is tried first; it cannot cross file systems, so a symbolic link is the fallback.
  // The child finds the file under the offered name in its working directory without a copy being
  // made.
  if (::link(download.file.c_str(), linked_.c_str()) != 0 &&
      ::symlink(download.file.c_str(), linked_.c_str()) != 0) {
    int error = errno;
    cleanUp();
    return Status::error("cannot offer " + download.file + ": " +
                         errnoText(error));
  }
  report_.upload = false;
  report_.fileName = name;
  report_.size = static_cast<uint64_t>(info.st_size);
  // "--" ends the options, so a name such as "-x" is still taken as a file. The size limit 0
  // leaves the child's file size unlimited.
  return launch(download.program, {"--restricted", "--binary", "--", name}, 0,
                download.limits);
}

// Called for bytes from either side, so the idle limit measures silence in both directions
// together. Setting a new expiry cancels the wait already pending, whose handler then sees an
// error and returns.
void ZmodemRelay::touch() {
  lastByte_ = std::chrono::steady_clock::now();
  if (finished_ || stopped_) return;
  std::weak_ptr<bool> alive = alive_;
  idle_.expires_at(lastByte_ + idleLimit_);
  idle_.async_wait([this, alive](const asio::error_code& error) {
    if (error || alive.expired()) return;
    stop(TransferEnd::idle, true);
  });
}

void ZmodemRelay::readChild() {
  // At most one read is outstanding, since all reads share readBuffer_.
  if (reading_ || paused_ || childOutputDone_) return;
  reading_ = true;
  std::weak_ptr<bool> alive = alive_;
  child_.output().async_read_some(
      asio::buffer(readBuffer_),
      [this, alive](const asio::error_code& error, size_t n) {
        if (alive.expired()) return;
        reading_ = false;
        if (error) {
          // Any read error counts as the end of the output, the normal end of file included.
          childOutputDone_ = true;
          maybeFinish();
          return;
        }
        touch();
        size_t backlog = 0;
        // After a hang-up the output is still read but dropped, so that the child does not block
        // on a full pipe.
        if (!hungUp_) {
          backlog = caller_.toCaller(std::string_view(readBuffer_.data(), n));
        }
        if (backlog > kCallerBacklog) {
          // No new read is started, so the pipe fills and the child's writes block until
          // callerDrained() resumes the loop. The end of the output is also seen only by this
          // loop, so maybeFinish() waits for that call too.
          paused_ = true;
          return;
        }
        readChild();
      });
}

void ZmodemRelay::callerDrained() {
  if (!paused_) return;
  paused_ = false;
  readChild();
}

void ZmodemRelay::fromCaller(std::string_view bytes) {
  if (settling_) {
    // What the caller's program still sends after the end (the rest of a
    // cancelled file, the sender's closing "OO") is dropped, and the end
    // waits until it is quiet.
    if (!bytes.empty()) armSettle();
    return;
  }
  if (!active() || stopped_ || hungUp_ || bytes.empty()) return;
  touch();
  for (char c : bytes) {
    // The run carries over between calls: three CAN at the end of one piece and two at the start
    // of the next make five. The bytes are still passed on, and the flag counts only if the child
    // then fails.
    cancelRun_ = c == kCan ? cancelRun_ + 1 : 0;
    if (cancelRun_ >= 5) callerCancelled_ = true;
  }
  if (childInputClosed_) return;
  // Bounds what gathers while the child does not read. Dropping bytes would corrupt the stream, so
  // the transfer is stopped instead.
  if (pending_.size() + bytes.size() > kMaxPendingInput) {
    stop(TransferEnd::failed, true);
    return;
  }
  pending_.append(bytes);
  writeChild();
}

void ZmodemRelay::writeChild() {
  if (!writing_.empty() || pending_.empty() || childInputClosed_) return;
  // The kernel queues a file's close before rz answers it, so a caller
  // byte sent after that answer finds the close here and the directory
  // already gone when it reaches rz.
  watchFiles();
  // writing_ must stay unchanged until the write completes, so new bytes gather in pending_ and
  // the two are swapped. A non-empty writing_ thus also marks a write in progress.
  writing_.swap(pending_);
  std::weak_ptr<bool> alive = alive_;
  asio::async_write(child_.input(), asio::buffer(writing_),
                    [this, alive](const asio::error_code& error, size_t) {
                      if (alive.expired()) return;
                      writing_.clear();
                      if (error) {
                        // The child no longer reads. This is not reported from here: the end comes
                        // from its exit and the end of its output.
                        childInputClosed_ = true;
                        pending_.clear();
                        return;
                      }
                      writeChild();
                      // Has an effect only after a hang-up, and only if writeChild() found nothing
                      // more to send.
                      endChildInput();
                    });
}

void ZmodemRelay::watchFiles() {
  if (inotify_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  while (true) {
    ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of a
    // wait.
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      // Records vary in length: len counts the name with its NUL padding, which is why the name is
      // measured with strnlen below. Leaving len out would misread every record after a named one.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Events without a name concern the directory itself, such as its removal.
      if (event->len == 0) continue;
      std::string name(event->name, strnlen(event->name, event->len));
      if (firstName_.empty()) firstName_ = name;
      if (name != firstName_) {
        extraFile_ = true;
      } else if ((event->mask & IN_CLOSE_WRITE) != 0 && !firstTaken_) {
        takeFirstFile(name);
      }
    }
  }
}

void ZmodemRelay::takeFirstFile(const std::string& name) {
  firstTaken_ = true;
  if (::rename((directory_ + "/" + name).c_str(), held_.c_str()) != 0) {
    stop(TransferEnd::failed, true);
    return;
  }
  // The rename replaced the empty reserved file, so the name now leads to another inode.
  rememberHeld();
  // With its directory gone rz can open no further file: it skips the rest
  // of a batch and the sender is told so.
  if (::rmdir(directory_.c_str()) != 0) {
    // The directory was not empty, so something besides the first file has been put there.
    extraFile_ = true;
    stop(TransferEnd::failed, true);
  }
}

// The first reason wins; later calls return at once. Nothing is reported here: the killed child's
// exit and the end of its output lead to maybeFinish(), which uses stopReason_.
void ZmodemRelay::stop(TransferEnd reason, bool cancelCaller) {
  if (finished_ || settling_ || stopped_) return;
  stopped_ = true;
  stopReason_ = reason;
  overall_.cancel();
  idle_.cancel();
  child_.kill();
  if (cancelCaller && !hungUp_) caller_.toCaller(kCancelSequence);
}

void ZmodemRelay::hangUp() {
  if (!active() || hungUp_) return;
  if (settling_) {
    // Nobody is left to send anything: the end is reported at once.
    hungUp_ = true;
    settleUntil_ = std::chrono::steady_clock::now();
    armSettle();
    return;
  }
  // The child gets what the caller sent, then the end of its input: a
  // transfer the caller had finished still completes, any other ends at
  // once with an error.
  hungUp_ = true;
  endChildInput();
}

// Closes the input only when both buffers are empty, so nothing the caller sent before hanging up
// is cut off. Called from hangUp() and again after each successful write.
void ZmodemRelay::endChildInput() {
  if (!hungUp_ || !writing_.empty() || !pending_.empty()) return;
  childInputClosed_ = true;
  child_.closeInput();
}

void ZmodemRelay::maybeFinish() {
  // The exit and the end of the output can come in either order, and each calls this; the later
  // one gets through. Going by the exit alone could lose the child's last bytes.
  if (finished_ || settling_ || !exited_ || !childOutputDone_) return;
  settling_ = true;
  overall_.cancel();
  idle_.cancel();
  // Picks up a file closed after the last caller byte, for which writeChild() had no further
  // occasion to look.
  watchFiles();
  report_.elapsed = std::chrono::steady_clock::now() - begun_;

  // The order of the tests matters, as the first match wins. A child killed by stop() for idleness
  // also ended without success, but is reported as idle, not failed. After a hang-up, a child that
  // still exits with 0 leaves the transfer complete.
  TransferEnd end = TransferEnd::complete;
  if (stopped_) {
    end = stopReason_;
  } else if (!exit_.exited && exit_.code == SIGXFSZ) {
    end = TransferEnd::tooLarge;
  } else if (callerCancelled_ && !exit_.success()) {
    // A caller who cancelled and then hung up still cancelled.
    end = TransferEnd::cancelled;
  } else if (hungUp_ && !exit_.success()) {
    end = TransferEnd::hungUp;
  } else if (!exit_.success()) {
    end = TransferEnd::failed;
  } else if (report_.upload && !firstTaken_) {
    // A clean exit without any file taken is no successful upload.
    end = TransferEnd::failed;
  }

  if (report_.upload) {
    struct stat info {};
    if (end == TransferEnd::complete &&
        (::stat(held_.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) {
      end = TransferEnd::failed;
    }
    if (end == TransferEnd::complete) {
      report_.size = static_cast<uint64_t>(info.st_size);
      // With a limit of 1000 bytes, a file of 1000 passes and one of 1001 is refused.
      if (report_.size > report_.maxFileSize) end = TransferEnd::tooLarge;
    }
    report_.senderName = firstName_;
    report_.extraFiles = extraFile_;
    report_.fileName = cleanFileName(firstName_);
    if (end == TransferEnd::complete) {
      // Set for a complete upload alone; in any other case the held file is deleted and the path
      // stays as it was.
      report_.heldPath = held_;
    } else {
      dropHeld();
    }
  }
  report_.end = end;
  if (!stopped_ && !hungUp_ && !exit_.exited) {
    // The child was killed (past the size limit, say) and could not tell
    // the caller's program, which would go on sending: it is told here.
    caller_.toCaller(kCancelSequence);
  }
  cleanUp();
  if (inotify_ >= 0) {
    ::close(inotify_);
    inotify_ = -1;
  }
  // The latest moment for the report, fixed once here; bytes that arrive later move the quiet
  // period but not this bound.
  settleUntil_ = std::chrono::steady_clock::now() + kSettleAtMost;
  if (hungUp_) settleUntil_ = std::chrono::steady_clock::now();
  armSettle();
}

void ZmodemRelay::armSettle() {
  auto now = std::chrono::steady_clock::now();
  // Counting from the child's end, a byte at 0.4 s moves the report to 0.9 s, while one at 9.8 s
  // gives min(10.3, 10.0) = 10.0 s. With settleUntil_ already reached, the timer expires at once.
  settle_.expires_at(std::min(now + kSettle, std::max(now, settleUntil_)));
  std::weak_ptr<bool> alive = alive_;
  settle_.async_wait([this, alive](const asio::error_code& error) {
    if (error || alive.expired() || finished_) return;
    // A wait that had already completed when the timer was set again is not cancelled. It stops
    // here, and the newer wait makes the report.
    if (settle_.expiry() > std::chrono::steady_clock::now()) return;
    finished_ = true;
    settling_ = false;
    // finished() may post the relay's destruction; nothing here runs after.
    caller_.finished(report_);
  });
}

// Removes the link, not the offered file behind it. Can be called repeatedly, as the error paths,
// maybeFinish() and the destructor do.
void ZmodemRelay::cleanUp() {
  if (!linked_.empty()) {
    ::unlink(linked_.c_str());
    linked_.clear();
  }
  removeTree(directory_);
}

// A clause without a full stop, which summaryLine() builds into its sentences; it is empty for a
// complete transfer.
std::string ZmodemRelay::failureReason(const TransferReport& report) {
  switch (report.end) {
    case TransferEnd::tooLarge:
      return "the file is larger than " + std::to_string(report.maxFileSize) +
             " bytes";
    case TransferEnd::timedOut:
      return "it took too long";
    case TransferEnd::idle:
      return "nothing came for too long";
    case TransferEnd::complete:
      return {};
    case TransferEnd::cancelled:
    case TransferEnd::hungUp:
    case TransferEnd::failed:
      break;
  }
  return "the transfer was cancelled or failed";
}

std::string ZmodemRelay::summaryLine(const TransferReport& report) {
  return summaryLine(report, report.fileName);
}

// shownName replaces the report's own name and appears only for a complete transfer, as in
// "Received A.ZIP: 2000000 bytes in 4.0 s (500000 bytes/s).".
std::string ZmodemRelay::summaryLine(const TransferReport& report,
                                     std::string_view shownName) {
  switch (report.end) {
    case TransferEnd::complete:
      return std::string(report.upload ? "Received " : "Sent ") +
             std::string(shownName) + ": " + std::to_string(report.size) +
             " bytes in " + seconds(report.elapsed) + " (" +
             speed(report.size, report.elapsed) + ").\r\n";
    case TransferEnd::tooLarge:
      return "Transfer refused: " + failureReason(report) + ".\r\n";
    case TransferEnd::timedOut:
    case TransferEnd::idle:
      return "Transfer ended: " + failureReason(report) + ".\r\n";
    case TransferEnd::cancelled:
      return "Transfer cancelled.\r\n";
    case TransferEnd::hungUp:
    case TransferEnd::failed:
      break;
  }
  return "Transfer failed; no file was " +
         std::string(report.upload ? "received" : "sent") + ".\r\n";
}

}  // namespace bbs::transfer
