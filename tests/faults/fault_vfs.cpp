/*
 * Wraps SQLite's default VFS in one that counts writes, syncs and locks and can make a chosen one
 * fail. The constructor registers the wrapper as the default, so connections opened afterwards by
 * default pass through shimOpen, which places the real file behind its own header. The write, sync
 * and lock shims first ask countdown, which compares the counters with the settings arm left in
 * the shared gState; the remaining shims just forward. One instance may exist at a time, and it
 * must outlive the connections opened through it.
 */
#include "faults/fault_vfs.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace faulttest {

// The arrays are indexed by VfsOp, so its values must stay within 0 to 2. SQLite keeps a pointer
// to vfs while it is registered, so a State must not move.
struct FaultVfs::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  // Counts every attempt since the last reset, the failed ones included.
  std::atomic<uint64_t> counts[3] = {};
  std::atomic<uint64_t> failed[3] = {};
  std::atomic<uint64_t> armedAt[3] = {};  // 0: not armed
  std::atomic<bool> persistent[3] = {};
  std::atomic<int> error[3] = {};
  std::mutex hookMutex;
  std::function<void(const std::string&)> hook;
};

namespace {

// File methods receive only the sqlite3_file, not the VFS, so they reach the counters through this
// pointer.
FaultVfs::State* gState = nullptr;

size_t index(VfsOp op) { return static_cast<size_t>(op); }

// Counts one operation of that kind; the code it must fail with, or
// SQLITE_OK to let it through.
int countdown(VfsOp op) {
  FaultVfs::State& s = *gState;
  const size_t i = index(op);
  const uint64_t seen = ++s.counts[i];
  const uint64_t at = s.armedAt[i].load();
  // With armedAt 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless persistent is
  // set.
  if (at == 0 || seen < at || (seen > at && !s.persistent[i].load())) {
    return SQLITE_OK;
  }
  ++s.failed[i];
  if (s.error[i].load() == static_cast<int>(VfsError::full)) return SQLITE_FULL;
  switch (op) {
    case VfsOp::write:
      return SQLITE_IOERR_WRITE;
    case VfsOp::sync:
      return SQLITE_IOERR_FSYNC;
    case VfsOp::lock:
      return SQLITE_IOERR_LOCK;
  }
  return SQLITE_IOERR;
}

// The shim's file: its own header, then the real VFS's file.
struct ShimFile {
  // Must stay the first member, because SQLite's sqlite3_file pointer is cast to ShimFile and
  // back.
  sqlite3_file base;
  sqlite3_file* real;
  // A pointer rather than a string, since SQLite supplies raw memory and runs no constructor;
  // shimClose deletes it.
  std::string* path;
};

sqlite3_file* realOf(sqlite3_file* f) {
  return reinterpret_cast<ShimFile*>(f)->real;
}

int shimClose(sqlite3_file* f) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  int rc = SQLITE_OK;
  if (shim->real->pMethods != nullptr) {
    rc = shim->real->pMethods->xClose(shim->real);
  }
  delete shim->path;
  shim->path = nullptr;
  return rc;
}

int shimRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return realOf(f)->pMethods->xRead(realOf(f), buf, amount, offset);
}

int shimWrite(sqlite3_file* f, const void* buf, int amount,
              sqlite3_int64 offset) {
  // An injected failure returns before the real write, so none of the bytes reach the file and the
  // hook does not run.
  if (int rc = countdown(VfsOp::write); rc != SQLITE_OK) return rc;
  const int rc = realOf(f)->pMethods->xWrite(realOf(f), buf, amount, offset);
  if (rc == SQLITE_OK) {
    std::function<void(const std::string&)> hook;
    {
      // The hook is copied under the lock and called after its release, so it may itself call
      // setWriteHook without deadlocking on the mutex.
      std::lock_guard lock(gState->hookMutex);
      hook = gState->hook;
    }
    if (hook) hook(*reinterpret_cast<ShimFile*>(f)->path);
  }
  return rc;
}

int shimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return realOf(f)->pMethods->xTruncate(realOf(f), size);
}

int shimSync(sqlite3_file* f, int flags) {
  if (int rc = countdown(VfsOp::sync); rc != SQLITE_OK) return rc;
  return realOf(f)->pMethods->xSync(realOf(f), flags);
}

int shimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realOf(f)->pMethods->xFileSize(realOf(f), size);
}

int shimLock(sqlite3_file* f, int level) {
  if (int rc = countdown(VfsOp::lock); rc != SQLITE_OK) return rc;
  return realOf(f)->pMethods->xLock(realOf(f), level);
}

int shimUnlock(sqlite3_file* f, int level) {
  return realOf(f)->pMethods->xUnlock(realOf(f), level);
}

int shimCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}

int shimFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}

int shimSectorSize(sqlite3_file* f) {
  return realOf(f)->pMethods->xSectorSize(realOf(f));
}

int shimDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}

int shimShmMap(sqlite3_file* f, int region, int size, int extend,
               void volatile** out) {
  return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}

int shimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  // In WAL mode a connection keeps its lock on the database file; its
  // transactions lock slots of the shared index instead.
  if ((flags & SQLITE_SHM_LOCK) != 0) {
    if (int rc = countdown(VfsOp::lock); rc != SQLITE_OK) {
      // Shared-memory locks have their own I/O error code, so the file-lock code is swapped for
      // it; SQLITE_FULL stays as it is.
      return rc == SQLITE_IOERR_LOCK ? SQLITE_IOERR_SHMLOCK : rc;
    }
  }
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}

void shimShmBarrier(sqlite3_file* f) {
  realOf(f)->pMethods->xShmBarrier(realOf(f));
}

int shimShmUnmap(sqlite3_file* f, int deleteFlag) {
  return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}

int shimFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}

int shimUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), offset, p);
}

// Version 3 tells SQLite that the shared-memory and fetch entries are present. The order is fixed
// by sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    shimShmMap,
    shimShmLock,
    shimShmBarrier,
    shimShmUnmap,
    shimFetch,
    shimUnfetch,
};

int shimOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f,
             int flags, int* outFlags) {
  auto* s = static_cast<FaultVfs::State*>(vfs->pAppData);
  auto* shim = reinterpret_cast<ShimFile*>(f);
  // While this is null, SQLite does not call xClose on the file, so the early returns below must
  // leave nothing open.
  shim->base.pMethods = nullptr;
  // The real file starts directly after the header, in the extra room that szOsFile reserves.
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->path = nullptr;
  const int rc = s->real->xOpen(s->real, name, shim->real, flags, outFlags);
  if (shim->real->pMethods == nullptr) return rc;
  // Every method below forwards to the real file's, which must have them.
  if (shim->real->pMethods->iVersion < 3) {
    // Closed here because base.pMethods is still null and shimClose would not be called.
    shim->real->pMethods->xClose(shim->real);
    return SQLITE_CANTOPEN;
  }
  shim->path = new std::string(name != nullptr ? name : "");
  // Set even if rc is an error: the real file has methods and needs closing, and SQLite calls
  // xClose after a failed open when methods are set.
  shim->base.pMethods = &kMethods;
  return rc;
}

int shimDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  // The real VFS gets its own struct rather than the wrapper's, as it may read its own pAppData
  // from it.
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xDelete(real, name, syncDir);
}

int shimAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xAccess(real, name, flags, out);
}

int shimFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xFullPathname(real, name, size, out);
}

void* shimDlOpen(sqlite3_vfs* vfs, const char* name) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xDlOpen(real, name);
}

void shimDlError(sqlite3_vfs* vfs, int size, char* out) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  real->xDlError(real, size, out);
}

void (*shimDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xDlSym(real, handle, symbol);
}

void shimDlClose(sqlite3_vfs* vfs, void* handle) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  real->xDlClose(real, handle);
}

int shimRandomness(sqlite3_vfs* vfs, int size, char* out) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xRandomness(real, size, out);
}

int shimSleep(sqlite3_vfs* vfs, int micros) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xSleep(real, micros);
}

int shimCurrentTime(sqlite3_vfs* vfs, double* out) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xCurrentTime(real, out);
}

int shimGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xGetLastError(real, size, out);
}

int shimCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xCurrentTimeInt64(real, out);
}

int shimSetSystemCall(sqlite3_vfs* vfs, const char* name,
                      sqlite3_syscall_ptr call) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xSetSystemCall(real, name, call);
}

sqlite3_syscall_ptr shimGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xGetSystemCall(real, name);
}

const char* shimNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  auto* real = static_cast<FaultVfs::State*>(vfs->pAppData)->real;
  return real->xNextSystemCall(real, name);
}

}  // namespace

const char* vfsOpName(VfsOp op) {
  switch (op) {
    case VfsOp::write:
      return "write";
    case VfsOp::sync:
      return "sync";
    case VfsOp::lock:
      return "lock";
  }
  return "?";
}

const char* vfsErrorName(VfsError error) {
  return error == VfsError::full ? "disk full" : "I/O error";
}

FaultVfs::FaultVfs() {
  if (gState != nullptr) throw std::logic_error("a FaultVfs is installed");
  // Initialization registers the built-in VFSes, so it must come before the lookup of the default.
  if (sqlite3_initialize() != SQLITE_OK) {
    throw std::runtime_error("SQLite does not start");
  }
  previous_ = sqlite3_vfs_find(nullptr);
  if (previous_ == nullptr || previous_->iVersion < 3) {
    throw std::runtime_error("no default VFS of version 3");
  }
  auto* s = new State;
  s->real = previous_;
  sqlite3_vfs& v = s->vfs;
  v.iVersion = 3;
  // SQLite allocates this many bytes per file: a 24-byte header and a real file of 120 bytes would
  // need 144.
  v.szOsFile = static_cast<int>(sizeof(ShimFile)) + previous_->szOsFile;
  v.mxPathname = previous_->mxPathname;
  v.zName = "torvs-faults";
  v.pAppData = s;
  v.xOpen = shimOpen;
  v.xDelete = shimDelete;
  v.xAccess = shimAccess;
  v.xFullPathname = shimFullPathname;
  v.xDlOpen = shimDlOpen;
  v.xDlError = shimDlError;
  v.xDlSym = shimDlSym;
  v.xDlClose = shimDlClose;
  v.xRandomness = shimRandomness;
  v.xSleep = shimSleep;
  v.xCurrentTime = shimCurrentTime;
  v.xGetLastError = shimGetLastError;
  v.xCurrentTimeInt64 = shimCurrentTimeInt64;
  v.xSetSystemCall = shimSetSystemCall;
  v.xGetSystemCall = shimGetSystemCall;
  v.xNextSystemCall = shimNextSystemCall;
  // Set before registration, so the state is in place as soon as SQLite can open files through the
  // wrapper.
  gState = s;
  if (sqlite3_vfs_register(&s->vfs, 1) != SQLITE_OK) {
    // Undone by hand, because the destructor does not run for a constructor that throws.
    gState = nullptr;
    delete s;
    throw std::runtime_error("cannot register the fault VFS");
  }
}

FaultVfs::~FaultVfs() {
  sqlite3_vfs_unregister(&gState->vfs);
  // Registering a VFS again with 1 makes it the default once more. The state is freed only after
  // the wrapper is out of SQLite's list, and files still open through it would be left pointing at
  // freed memory.
  sqlite3_vfs_register(previous_, 1);
  delete gState;
  gState = nullptr;
}

// Clears the counters but not the arming, so an armed fault starts its countdown afresh.
void FaultVfs::reset() {
  for (size_t i = 0; i < 3; ++i) {
    gState->counts[i] = 0;
    gState->failed[i] = 0;
  }
}

// Counting restarts here, so n is relative to this call: 1 means the next operation of that kind,
// and 0 leaves it unarmed. The reset covers all three kinds, while faults armed for the other
// kinds stay armed.
void FaultVfs::arm(VfsOp op, VfsError error, uint64_t n, bool persistent) {
  reset();
  const size_t i = index(op);
  gState->error[i] = static_cast<int>(error);
  gState->persistent[i] = persistent;
  // Stored last, so a thread that sees the new n also sees the error and persistence that go with
  // it.
  gState->armedAt[i] = n;
}

// Leaves the counters alone, so count and failures can still be read afterwards.
void FaultVfs::disarm() {
  for (auto& at : gState->armedAt) at = 0;
}

uint64_t FaultVfs::count(VfsOp op) const { return gState->counts[index(op)]; }

uint64_t FaultVfs::failures(VfsOp op) const {
  return gState->failed[index(op)];
}

// Sums three separate reads, so the total is no single snapshot while other threads use the files.
uint64_t FaultVfs::failures() const {
  return gState->failed[0] + gState->failed[1] + gState->failed[2];
}

// An empty function turns the hook off. A write that already copied the old hook may still call it
// after this returns.
void FaultVfs::setWriteHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(gState->hookMutex);
  gState->hook = std::move(hook);
}

}  // namespace faulttest
