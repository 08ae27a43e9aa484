#include "bbshost/cs/upload_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <utility>

#include "bbshost/runtime/root_lock.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

void logLine(const std::string& text) {
  bbs::logLine(levelOf(text), "cs: " + text);
}

// Makes the names in a directory durable; false (logged) when they may not be.
bool syncDirectoryNames(const std::filesystem::path& directory) {
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    logLine("cannot sync the directory " + directory.string() + ": " +
            errnoText(errno));
    if (dir >= 0) ::close(dir);
    return false;
  }
  ::close(dir);
  return true;
}

bool syncDirectory(const UploadWriter::DirectorySync& sync,
                   const std::filesystem::path& file) {
  const std::filesystem::path directory = file.parent_path();
  if (!sync) return syncDirectoryNames(directory);
  if (sync(directory)) return true;
  logLine("cannot sync the directory " + directory.string());
  return false;
}

// Six letters and digits, as mkostemp makes them.
std::string randomSuffix() {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread: uploads are finished on the host's file worker.
  static thread_local std::minstd_rand engine(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(
          std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kChars[engine() % (sizeof kChars - 1)];
  return suffix;
}

}  // namespace

UploadWriter::~UploadWriter() {
  if (fd_ >= 0) discard();
}

UploadWriter::UploadWriter(UploadWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      prior_(std::exchange(other.prior_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      announced_(other.announced_),
      received_(other.received_),
      failed_(other.failed_),
      directorySync_(std::move(other.directorySync_)) {}

UploadWriter& UploadWriter::operator=(UploadWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, std::string());
    prior_ = std::exchange(other.prior_, std::string());
    fd_ = std::exchange(other.fd_, -1);
    announced_ = other.announced_;
    received_ = other.received_;
    failed_ = other.failed_;
    directorySync_ = std::move(other.directorySync_);
  }
  return *this;
}

Result<UploadWriter> UploadWriter::open(const std::filesystem::path& target,
                                        uint64_t announced) {
  UploadWriter writer;
  std::string pattern = target.string() + ".partXXXXXX";
  // mkostemp makes the file 0600 and never opens one that exists.
  writer.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (writer.fd_ < 0) {
    const int error = errno;
    logLine("cannot receive " + target.string() + ": " + errnoText(error));
    return Status::error("the host cannot store the file now");
  }
  writer.temp_ = std::move(pattern);
  writer.target_ = target;
  writer.announced_ = announced;
  return writer;
}

bool UploadWriter::write(std::string_view bytes) {
  if (received_ + bytes.size() > announced_) return false;
  received_ += bytes.size();
  if (failed_) return true;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logLine("cannot write " + temp_ + ": " + errnoText(errno));
      failed_ = true;
      return true;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool UploadWriter::finish() {
  if (!whole()) {
    discard();
    return false;
  }
  if (::fsync(fd_) != 0) {
    logLine("cannot sync " + temp_ + ": " + errnoText(errno));
    discard();
    return false;
  }
  ::close(fd_);
  fd_ = -1;
  // A file already under the final name keeps a second name until the
  // module settles the new one, so that a refusal can put it back.
  struct stat existing {};
  if (::lstat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    const std::string prior = priorFileName(target_).string();
    if ((::unlink(prior.c_str()) != 0 && errno != ENOENT) ||
        ::link(target_.c_str(), prior.c_str()) != 0) {
      logLine("cannot keep " + target_.string() + " under " + prior + ": " +
              errnoText(errno));
      discard();
      return false;
    }
    prior_ = prior;
  }
  // The file gets its final name through a second link renamed over it, so
  // that the unfinished name keeps naming it until the module settles it.
  std::string staged;
  for (int attempt = 0; attempt < 100 && staged.empty(); ++attempt) {
    std::string name = target_.string() + ".part" + randomSuffix();
    if (::link(temp_.c_str(), name.c_str()) == 0) {
      staged = std::move(name);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (staged.empty() || ::rename(staged.c_str(), target_.c_str()) != 0) {
    logLine("cannot put " + temp_ + " in place: " + errnoText(errno));
    if (!staged.empty()) ::unlink(staged.c_str());
    discard();
    return false;
  }
  if (!syncDirectory(directorySync_, target_)) {
    // The new name may not survive a crash: the client is not told the file
    // is in place, and the final name goes back to what it was.
    logLine("cannot make " + target_.string() + " durable; upload dropped");
    if (!prior_.empty()) {
      if (::rename(prior_.c_str(), target_.c_str()) != 0) {
        // The next start-up puts the earlier file back from its second name.
        logLine("cannot restore " + prior_ + ": " + errnoText(errno));
        ::unlink(target_.c_str());
      }
      prior_.clear();
    } else {
      ::unlink(target_.c_str());
    }
    discard();
    syncDirectory(directorySync_, target_);
    return false;
  }
  return true;
}

void UploadWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  // The target was never replaced: its second name goes.
  if (!prior_.empty()) ::unlink(prior_.c_str());
  prior_.clear();
}

void UploadWriter::settle(const std::filesystem::path& received,
                          const std::string& unfinished,
                          const std::string& prior, bool taken) {
  if (!taken && !prior.empty()) {
    if (::rename(prior.c_str(), received.c_str()) == 0) {
      logLine("restored the earlier " + received.string() +
              ": the module did not take the upload");
    } else {
      // Without the new file the next start-up puts the earlier one back.
      logLine("cannot restore " + prior + ": " + errnoText(errno));
      ::unlink(received.c_str());
    }
  } else if (!taken) {
    if (::unlink(received.c_str()) == 0) {
      logLine("removed " + received.string() +
              ": the module did not take the upload");
    } else if (errno != ENOENT) {
      logLine("cannot remove " + received.string() + ": " + errnoText(errno));
    }
  }
  if (!unfinished.empty() && ::unlink(unfinished.c_str()) != 0 &&
      errno != ENOENT) {
    logLine("cannot remove " + unfinished + ": " + errnoText(errno));
  }
  // Gone only once the new file is settled: a host that dies before
  // this finds it at start-up and puts it back (root_lock.h).
  if (taken && !prior.empty() && ::unlink(prior.c_str()) != 0 &&
      errno != ENOENT) {
    logLine("cannot remove " + prior + ": " + errnoText(errno));
  }
  // A failed sync is logged; the names are settled for this host, and one
  // that dies before they are on disk sorts them out at start-up.
  syncDirectory({}, received);
}

void UploadWriter::dropUnfinished(const std::filesystem::path& received,
                                  const std::string& unfinished) {
  if (::unlink(unfinished.c_str()) != 0 && errno != ENOENT) {
    logLine("cannot remove " + unfinished + ": " + errnoText(errno));
  }
  // A failed sync is logged; the names are settled for this host, and one
  // that dies before they are on disk sorts them out at start-up.
  syncDirectory({}, received);
}

}  // namespace bbs
