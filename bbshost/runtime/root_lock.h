// RootLock: the one `bbshost serve` that may run on a root.
//
// acquire() opens (creating it when needed) ROOT/bbshost.lock and takes an
// exclusive flock on it without waiting; the lock lasts as long as the
// RootLock (the kernel drops it when the process ends, also by a crash, so
// a stale lock file never blocks a restart). A second serve on the same
// root gets an error that says so. The other commands take no lock: they
// work beside a running host as before. Single thread; not copyable.
//
// removeUnfinishedTransfers() is what a host that holds the lock does
// before it starts: every regular file under the root whose name marks an
// unfinished transfer (an upload being received, "NAME.partXXXXXX", or a
// mail copy being made, "NAME.part", an upload held by the ZMODEM relay,
// "TEMP/rz-XXXXXX.part") is left over from a host that ended in the middle
// of it, since no other host can be writing it; so is every work directory
// of a ZMODEM transfer ("TEMP/rz-XXXXXX", "TEMP/sz-XXXXXX"), removed with
// what it holds and returned with a trailing '/'. An upload
// keeps its unfinished name as a second link while the module settles the
// file under its final name; a final name that is still that same file was
// never settled and goes too. An upload that replaces a file keeps the
// earlier one as "NAME.prior" until the new one is settled: beside an
// unsettled final name, or where the final name is gone, it is put back
// under NAME (listed in `restored`); otherwise the replacement was settled
// and it goes. It removes the others and returns their paths relative to
// the root; symbolic links are neither followed nor removed, and an
// unreadable directory is skipped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

inline constexpr const char* kRootLockName = "bbshost.lock";

class RootLock {
 public:
  static Result<RootLock> acquire(const std::filesystem::path& root);
  RootLock(RootLock&& other) noexcept;
  RootLock& operator=(RootLock&& other) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock();

 private:
  explicit RootLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True for the names unfinished transfers are written under.
bool isUnfinishedTransferName(const std::string& name);

std::vector<std::string> removeUnfinishedTransfers(
    const std::filesystem::path& root,
    std::vector<std::string>* restored = nullptr);

// The name under which an upload keeps the file it replaces.
std::filesystem::path priorFileName(const std::filesystem::path& target);

}  // namespace bbs
