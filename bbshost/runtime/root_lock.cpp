/*
 * Holds a root's single-host lock as an flock on one descriptor, and clears away what a host that
 * ended in mid-transfer left behind. The clean-up makes three passes: work directories of ZMODEM
 * transfers, then unfinished files with any final name still linked to them, then the earlier
 * files that uploads had set aside. The last pass decides by whether the final name exists, so it
 * has to follow the second, which removes or restores such names. The clean-up does not test the
 * lock; its caller must hold it.
 */
#include "bbshost/runtime/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "bbshost/transfer/zmodem_relay.h"

namespace bbs {

namespace fs = std::filesystem;

Result<RootLock> RootLock::acquire(const fs::path& root) {
  const fs::path file = root / kRootLockName;
  // O_CLOEXEC keeps the descriptor, and the flock with it, out of programs the host executes; one
  // that outlived the host would otherwise keep the root locked.
  const int fd =
      ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return Status::error("cannot open " + file.string() + ": " +
                         errnoText(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may change errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return Status::error("another bbshost serve is running on " +
                           root.string() + " (it holds " + file.string() +
                           "); stop it first");
    }
    return Status::error("cannot lock " + file.string() + ": " +
                         errnoText(error));
  }
  return RootLock(fd);
}

RootLock::RootLock(RootLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

RootLock& RootLock::operator=(RootLock&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Judges by the last ".part" and what follows it: "a.zip.partAb12Cd" leaves the tail "Ab12Cd" and
// passes, "a.partial" leaves "ial" and does not. A name that is nothing but the mark and its tail
// is refused, as no final name would remain.
bool isUnfinishedTransferName(const std::string& name) {
  const size_t at = name.rfind(".part");
  if (at == std::string::npos || at == 0) return false;
  const std::string tail = name.substr(at + 5);
  if (tail.empty()) return true;  // a mail copy being made
  // An upload being received: mkostemp's six letters and digits.
  if (tail.size() != 6) return false;
  for (char c : tail) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kPriorSuffix = ".prior";

bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Puts a replaced file back under its own name; true when it is there.
bool restorePrior(const fs::path& root, const fs::path& target,
                  std::vector<std::string>* restored) {
  const fs::path prior = priorFileName(target);
  // The rename replaces a file already under the final name in one step, so there is no moment
  // without either.
  if (!isRegularFile(prior) || ::rename(prior.c_str(), target.c_str()) != 0) {
    return false;
  }
  std::error_code error;
  if (restored != nullptr) {
    restored->push_back(fs::relative(target, root, error).string());
  }
  return true;
}

}  // namespace

fs::path priorFileName(const fs::path& target) {
  return target.string() + std::string(kPriorSuffix);
}

std::vector<std::string> removeUnfinishedTransfers(
    const fs::path& root, std::vector<std::string>* restored) {
  std::vector<std::string> removed;
  std::error_code ec;
  // The work directories of ZMODEM transfers, with what rz had received.
  const fs::path work = root / transfer::kTransferWorkFolder;
  for (fs::directory_iterator it(work, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    // is_directory() follows links, so links are ruled out separately.
    if (it->is_symlink(statError) || !it->is_directory(statError) ||
        !transfer::isTransferWorkName(it->path().filename().string())) {
      continue;
    }
    std::error_code removeError;
    // On an error remove_all() returns the largest count, which is also above 0; hence the second
    // test.
    if (fs::remove_all(it->path(), removeError) > 0 && !removeError) {
      removed.push_back(fs::relative(it->path(), root, removeError).string() +
                        "/");
    }
  }
  ec.clear();
  fs::recursive_directory_iterator it(
      root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    if (!it->is_regular_file(statError) || it->is_symlink(statError)) continue;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!isUnfinishedTransferName(name)) continue;
    std::error_code removeError;
    // An upload put in place but never settled: its final name is a second
    // link to the same file, and goes with it.
    const fs::path target =
        path.parent_path() / name.substr(0, name.rfind(".part"));
    struct stat part {
    }, placed{};
    // The same device and inode under both names prove the upload was never settled.
    // restorePrior() acts within the condition, so it must stay behind those tests: if it
    // succeeds, the earlier file is back under the final name and must not be removed; if it
    // fails, the unsettled link goes.
    if (!name.ends_with(".part") && ::lstat(path.c_str(), &part) == 0 &&
        ::lstat(target.c_str(), &placed) == 0 && part.st_dev == placed.st_dev &&
        part.st_ino == placed.st_ino && !restorePrior(root, target, restored) &&
        fs::remove(target, removeError)) {
      removed.push_back(fs::relative(target, root, removeError).string());
    }
    if (fs::remove(path, removeError)) {
      removed.push_back(fs::relative(path, root, removeError).string());
    }
  }
  // Files an upload replaced and that were not put back above: the
  // replacement was settled, unless nothing is left under the final name.
  std::vector<fs::path> priors;
  fs::recursive_directory_iterator again(
      root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && again != fs::recursive_directory_iterator();
       again.increment(ec)) {
    const std::string name = again->path().filename().string();
    if (name.size() > kPriorSuffix.size() && name.ends_with(kPriorSuffix) &&
        isRegularFile(again->path())) {
      priors.push_back(again->path());
    }
  }
  // Worked through only after the walk, so that its renames and removals do not change directories
  // still being read.
  for (const fs::path& prior : priors) {
    const std::string name = prior.filename().string();
    const fs::path target =
        prior.parent_path() / name.substr(0, name.size() - kPriorSuffix.size());
    std::error_code removeError;
    // symlink_status() does not follow links: even a dangling link counts as something under the
    // final name.
    if (!fs::exists(fs::symlink_status(target, removeError))) {
      restorePrior(root, target, restored);
    } else if (fs::remove(prior, removeError)) {
      removed.push_back(fs::relative(prior, root, removeError).string());
    }
  }
  return removed;
}

}  // namespace bbs
