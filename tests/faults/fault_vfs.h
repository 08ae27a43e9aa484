// FaultVfs: a countdown fault injector under SQLite. While installed it is
// SQLite's default VFS: every file a connection opens from then on (the
// database, its WAL and journal) goes through it to the VFS that was the
// default before. Each write, sync and lock of such a file is counted per
// kind (a lock: of the file, or of a slot of a WAL's shared index, which
// WAL-mode transactions take); an armed kind fails its Nth operation from the
// arming on (and, when persistent, every later one) with an I/O error or a full
// disk, without touching the file. A write hook, when set, runs after every
// write that reached the file (a crash there leaves the files as they are).
//
// One FaultVfs at a time; its connections must all be closed before it
// goes. Counting and arming are safe from any thread (the host's
// checkpointer and syncer threads open files of their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct sqlite3_vfs;

namespace faulttest {

enum class VfsOp { write, sync, lock };
inline constexpr VfsOp kVfsOps[] = {VfsOp::write, VfsOp::sync, VfsOp::lock};
const char* vfsOpName(VfsOp op);

enum class VfsError { io, full };
inline constexpr VfsError kVfsErrors[] = {VfsError::io, VfsError::full};
const char* vfsErrorName(VfsError error);

class FaultVfs {
 public:
  FaultVfs();
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // The Nth operation of that kind from now fails (n >= 1); counts restart.
  void arm(VfsOp op, VfsError error, uint64_t n, bool persistent = false);
  void disarm();
  // Counts from zero again (arm() does so too).
  void reset();
  // Operations of that kind seen, and failed, since the last arm().
  uint64_t count(VfsOp op) const;
  uint64_t failures(VfsOp op) const;
  uint64_t failures() const;

  // Runs after each write that reached a file, with that file's path; on
  // the writing thread. Empty: none.
  void setWriteHook(std::function<void(const std::string& path)> hook);

  // For the shim's own methods.
  struct State;

 private:
  sqlite3_vfs* previous_ = nullptr;
};

}  // namespace faulttest
