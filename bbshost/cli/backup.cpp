/*
 * Copies a root that may be in use into a backup directory, and turns such a backup into a root
 * again. backupRoot() copies the plain files first, then pins the databases at one instant (Cut)
 * and walks the root again, repeating until the files match their copies or the attempts run out.
 * The databases are copied from the pinned snapshots, and a marker file goes in last.
 * restoreRoot() requires that marker, checks the databases, builds a full copy in a staging
 * directory inside the root and then swaps it for the old content.
 */
#include "bbshost/cli/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "bbshost/runtime/host.h"
#include "bbshost/runtime/root_lock.h"
#include "bbshost/store/database.h"
#include "bbshost/transfer/zmodem_relay.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

// Tells whether a path still holds the content that was copied: a replaced file differs in inode,
// a rewritten one in size or modification time.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Identity&) const = default;
};

// The time is folded into one number of nanoseconds: 5 s and 7 ns give 5000000007.
Identity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
              st.st_mtim.tv_nsec};
}

// Owns one descriptor and closes it once; -1 means none. Move assignment swaps, so the descriptor
// held before is closed when the other object dies.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Conn = std::unique_ptr<sqlite3, SqliteClose>;

// SQLite usually hands out a handle even when opening fails, so conn takes it before rc is looked
// at; that closes it on the error path, after its message was read. A null handle (out of memory)
// leaves just the text for rc.
Result<Conn> openConn(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  Conn conn(raw);
  if (rc != SQLITE_OK) {
    return Status::error(
        Database::errorCodeOf(rc,
                              raw != nullptr ? sqlite3_system_errno(raw) : 0),
        "cannot open " + path.string() + ": " +
            (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  return conn;
}

// sql may hold several statements; their rows are discarded. The message belongs to SQLite, so it
// is copied before sqlite3_free, which accepts null.
Status execSql(sqlite3* db, const char* sql, const std::string& what) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Status::ok();
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Status::error(
      Database::errorCodeOf(rc, sqlite3_system_errno(db)),
      std::string(sqlite3_db_filename(db, "main")) + ": " + what + ": " + text);
}

Status checkIntegrity(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return Status::error(std::string(sqlite3_db_filename(db, "main")) +
                         ": cannot check integrity: " + sqlite3_errmsg(db));
  }
  std::string result;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!result.empty()) result += "; ";
    const auto* text = sqlite3_column_text(stmt, 0);
    result += text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE || result != "ok") {
    return Status::error(std::string(sqlite3_db_filename(db, "main")) +
                         " fails integrity_check: " +
                         (rc != SQLITE_DONE ? "cannot run" : result));
  }
  return Status::ok();
}

// The 15 characters and their terminating NUL make up the 16 bytes compared. A file shorter than
// that, an empty one included, is no database here and gets copied as a plain file; a symbolic
// link is not followed.
bool isSqliteFile(const fs::path& path) {
  static constexpr char kMagic[16] = "SQLite format 3";
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  char head[16];
  return fd.get() >= 0 && ::pread(fd.get(), head, sizeof head, 0) == 16 &&
         std::memcmp(head, kMagic, 16) == 0;
}

// Works for directories as well as files: syncing a directory is what makes names created or
// renamed in it last through a crash.
Status syncPath(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return Status::error("cannot sync " + path.string() + ": " +
                         errnoText(errno));
  }
  return Status::ok();
}

// Copies what fd holds into to (replacing it), with the source's permission
// bits; the identity read before the copy, or nullopt when the file changed
// while it was read.
Result<std::optional<Identity>> copyFromFd(int fd, const fs::path& from,
                                           const fs::path& to) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    return Status::error("cannot read " + from.string() + ": " +
                         errnoText(errno));
  }
  // A newly created copy stays private to its owner until the content is complete; the source's
  // permission bits are set only after the last write.
  Fd out(::open(to.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) {
    return Status::error("cannot write " + to.string() + ": " +
                         errnoText(errno));
  }
  char buffer[1 << 16];
  off_t at = 0;
  for (;;) {
    // Reading by offset leaves the descriptor's own position alone, so the copy starts at byte 0
    // wherever that position stands.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::error("cannot read " + from.string() + ": " +
                           errnoText(errno));
    }
    if (got == 0) break;
    // write() may take fewer bytes than offered, so the rest of the buffer is offered again from
    // where it stopped.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, got - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return Status::error("cannot write " + to.string() + ": " +
                             errnoText(errno));
      }
      done += put;
    }
    at += got;
  }
  if (::fchmod(out.get(), before.st_mode & 0777) != 0 ||
      ::fsync(out.get()) != 0) {
    return Status::error("cannot write " + to.string() + ": " +
                         errnoText(errno));
  }
  // The copy counts as whole only if the identity is the same before and after and the bytes read
  // equal the size. A file of 100 bytes that grows to 120 during the read fails this, and the
  // caller gets nullopt instead of an error.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || identityOf(after) != identityOf(before) ||
      at != before.st_size) {
    return std::optional<Identity>();
  }
  return std::optional<Identity>(identityOf(before));
}

// What one walk of the root found. Paths are relative to the root.
struct RootFile {
  std::string name;  // under the root and in the backup
  fs::path source;   // where it is read from (a replaced file for NAME)
};

// Directories come parent before child, so they can be created in this order. The order of
// databases also matters: Cut numbers its readers by it.
struct Walk {
  std::vector<std::pair<std::string, mode_t>> directories;
  std::vector<RootFile> files;
  std::vector<std::string> databases;
  // Final names of uploads not yet settled (left out of `files`).
  std::vector<std::string> unsettled;
};

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Sorts what lies under the root into groups in one pass, then settles the cases that need the
// complete picture: whether a file is also an unfinished upload, and whether a ".prior" file has
// to stand in for its target. Symbolic links and other special files are left out, since lstat
// does not follow them.
Result<Walk> walkRoot(const fs::path& root) {
  Walk walk;
  std::set<std::pair<dev_t, ino_t>> unfinished;
  std::vector<RootFile> candidates;
  std::vector<std::string> priors;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) {
    return Status::error("cannot read " + root.string() + ": " + ec.message());
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      return Status::error("cannot read " + root.string() + ": " +
                           ec.message());
    }
    const fs::path path = it->path();
    const std::string name = path.lexically_relative(root).generic_string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      walk.directories.emplace_back(name, st.st_mode & 0777);
      // The work folder itself is recorded, so the backup gets it, but nothing inside it is
      // visited.
      if (name == transfer::kTransferWorkFolder) it.disable_recursion_pending();
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string leaf = path.filename().string();
    const bool top = it.depth() == 0;
    // SQLite's side files must not be copied beside a database: the snapshot copy already contains
    // what was committed, and a stray log could be applied to the wrong state.
    if ((top && leaf == kRootLockName) || endsWith(leaf, "-wal") ||
        endsWith(leaf, "-shm") || endsWith(leaf, "-journal")) {
      continue;
    }
    if (isUnfinishedTransferName(leaf)) {
      // Remembered by device and inode, because the same upload may also be present under its
      // final name as a hard link.
      unfinished.insert({st.st_dev, st.st_ino});
      continue;
    }
    if (endsWith(leaf, ".prior")) {
      priors.push_back(name);
      continue;
    }
    // Databases are looked for directly under the root; a SQLite file further down is handled as a
    // plain file.
    if (top && isSqliteFile(path)) {
      walk.databases.push_back(name);
      continue;
    }
    candidates.push_back({name, path});
  }
  std::set<std::string> kept;
  // Done after the walk because the unfinished name of an upload may turn up later than its final
  // one.
  for (RootFile& file : candidates) {
    struct stat st {};
    if (::lstat(file.source.c_str(), &st) == 0 &&
        unfinished.contains({st.st_dev, st.st_ino})) {
      walk.unsettled.push_back(file.name);
      continue;  // an upload not yet settled under this name
    }
    kept.insert(file.name);
    walk.files.push_back(std::move(file));
  }
  // ".prior" has 6 characters, so "files/a.zip.prior" stands for "files/a.zip". If that target is
  // absent or still unsettled, the older content is backed up under the target's name; if the
  // target was kept, the prior file is ignored.
  for (const std::string& prior : priors) {
    const std::string target = prior.substr(0, prior.size() - 6);
    if (!kept.contains(target)) walk.files.push_back({target, root / prior});
  }
  return walk;
}

// The databases' committed state at one instant (see the header): one open
// read transaction per database, in walk order.
class Cut {
 public:
  // Takes the write lock of every listed database, starts a read transaction on each, then lets
  // the locks go. While all locks are held no commit can land in any of them, so the snapshots
  // belong to the same instant; writers can go on once the locks are released. Each database needs
  // two connections, since rolling back the lock must not end the snapshot.
  static Result<Cut> take(const fs::path& root,
                          const std::vector<std::string>& databases) {
    Cut cut;
    std::vector<Conn> lockers;
    for (const std::string& name : databases) {
      auto locker = openConn(root / name, SQLITE_OPEN_READWRITE);
      if (!locker) return locker.status();
      // No waiting on a lock: waiting here would keep the databases already locked blocked for
      // their writers. The loop below releases everything and tries again instead.
      sqlite3_busy_timeout(locker->get(), 0);
      lockers.push_back(std::move(locker.value()));
      auto reader = openConn(root / name, SQLITE_OPEN_READWRITE);
      if (!reader) return reader.status();
      sqlite3_busy_timeout(reader->get(), 5000);
      cut.readers_.push_back(std::move(reader.value()));
    }
    // Seeding with the process id makes the pauses of two backups running at once differ, so they
    // are less likely to keep colliding.
    std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
    const auto deadline = std::chrono::steady_clock::now() + kCutTimeout;
    for (;;) {
      size_t held = 0;
      int rc = SQLITE_OK;
      // held ends as the number of locks obtained. With three databases and the second one busy it
      // is 1: locker 0 gets rolled back, and lockers[1] is the one whose error is examined.
      for (; held < lockers.size(); ++held) {
        rc = sqlite3_exec(lockers[held].get(), "BEGIN IMMEDIATE", nullptr,
                          nullptr, nullptr);
        if (rc != SQLITE_OK) break;
      }
      Status pinned = Status::ok();
      if (held == lockers.size()) {
        for (const Conn& reader : cut.readers_) {
          // BEGIN alone takes no snapshot in SQLite; the first read does, hence the SELECT. It has
          // to run while the write locks are still held.
          pinned = execSql(reader.get(),
                           "BEGIN; SELECT count(*) FROM sqlite_schema;",
                           "cannot begin a snapshot");
          if (!pinned) break;
        }
      }
      for (size_t i = 0; i < held; ++i) {
        sqlite3_exec(lockers[i].get(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
      if (held == lockers.size()) {
        if (!pinned) return pinned;
        return cut;
      }
      // Only a busy database is worth another try; any other failure would repeat until the
      // deadline.
      const ErrorCode kind =
          Database::errorCodeOf(rc, sqlite3_system_errno(lockers[held].get()));
      if (kind != ErrorCode::busy) {
        return Status::error(kind, std::string(sqlite3_db_filename(
                                       lockers[held].get(), "main")) +
                                       ": cannot lock: " + sqlite3_errstr(rc));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return Status::error("the databases of " + root.string() +
                             " were never all free of writes at once for " +
                             std::to_string(kCutTimeout.count()) +
                             " s; try again");
      }
      // Pauses between 500 and 2499 microseconds.
      std::this_thread::sleep_for(
          std::chrono::microseconds(500 + jitter() % 2000));
    }
  }

  sqlite3* reader(size_t i) const { return readers_[i].get(); }

  // Ends the snapshots before the connections close. A Cut that was moved from has an empty
  // vector, so it does nothing here.
  ~Cut() {
    for (const Conn& reader : readers_) {
      if (reader) {
        sqlite3_exec(reader.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
  }
  Cut(Cut&&) = default;

 private:
  Cut() = default;
  std::vector<Conn> readers_;
};

// Copies the state that source's open read transaction sees, not later commits, so the Cut must
// still be alive. Integrity is checked on the copy, which covers the copying as well as the
// source.
Status backupDatabase(sqlite3* source, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  auto dest = openConn(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!dest) return dest.status();
  sqlite3_backup* backup =
      sqlite3_backup_init(dest->get(), "main", source, "main");
  if (backup == nullptr) {
    return Status::error("cannot copy into " + to.string() + ": " +
                         sqlite3_errmsg(dest->get()));
  }
  // -1 copies all pages in one step, so anything but SQLITE_DONE means the copy is incomplete.
  const int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return Status::error(
        Database::errorCodeOf(rc, sqlite3_system_errno(dest->get())),
        "cannot copy " + std::string(sqlite3_db_filename(source, "main")) +
            " into " + to.string() + ": " + sqlite3_errstr(rc));
  }
  // A file of its own, without -wal beside it; the host opens it in WAL.
  Status status = execSql(dest->get(), "PRAGMA journal_mode=DELETE",
                          "cannot set the journal");
  if (status) status = checkIntegrity(dest->get());
  return status;
}

// A file that no longer exists yields the message "gone", which isGone() compares literally; the
// two texts must stay the same. Callers treat that case as normal in a root that is in use, and
// other failures as errors.
Result<std::optional<Identity>> copyFile(const fs::path& from,
                                         const fs::path& to) {
  Fd fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Status::error("gone");
    return Status::error("cannot read " + from.string() + ": " +
                         errnoText(errno));
  }
  return copyFromFd(fd.get(), from, to);
}

bool isGone(const Status& status) { return status.message() == "gone"; }

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The files the mails of a copied host.db name, relative to the root.
Result<std::vector<std::string>> namedByMails(const fs::path& hostDb) {
  auto db = openConn(hostDb, SQLITE_OPEN_READONLY);
  if (!db) return db.status();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db->get(),
                         "SELECT file_path FROM mail WHERE file_path <> '' "
                         "UNION SELECT file_path FROM attachment_copy",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return Status::error(hostDb.string() + ": cannot list attachment copies: " +
                         sqlite3_errmsg(db->get()));
  }
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    if (text != nullptr)
      names.emplace_back(reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    return Status::error(hostDb.string() + ": cannot list attachment copies");
  }
  return names;
}

// A name a database holds, safe to join to a directory.
bool isPlainRelative(const std::string& name) {
  // Joining an absolute path with operator/ would discard the directory on its left, and ".."
  // could climb out of it. "files/a.zip" passes; "/a.zip", "files/../a.zip" and an empty name do
  // not.
  const fs::path path(name);
  if (name.empty() || path.is_absolute() || name.size() > 1024) return false;
  for (const fs::path& part : path) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// Removes what a failed backup left under its destination.
class DestGuard {
 public:
  explicit DestGuard(fs::path dest) : dest_(std::move(dest)) {}
  ~DestGuard() {
    if (dest_.empty()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dest_, ec)) {
      fs::remove_all(entry.path(), ec);
    }
  }
  void keep() { dest_.clear(); }

 private:
  fs::path dest_;
};

// except names one entry that may be present. A directory that cannot be read counts as not empty,
// so callers refuse it instead of writing into it.
bool emptyDirectory(const fs::path& path, const char* except = nullptr) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (except == nullptr || entry.path().filename() != except) return false;
  }
  return !ec;
}

}  // namespace

// The destination must be absent or empty. Until keep() at the end, each return empties it again,
// so a failed backup leaves no partial content that could pass for a good one.
Result<BackupReport> backupRoot(const fs::path& root, const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_regular_file(root / kConfigFileName, ec)) {
    return Status::error(root.string() + " is no root (it has no " +
                         kConfigFileName + ")");
  }
  if (fs::exists(dest, ec)) {
    if (!fs::is_directory(dest, ec) || !emptyDirectory(dest)) {
      return Status::error(dest.string() + " exists and is not empty");
    }
  } else if (::mkdir(dest.c_str(), 0700) != 0) {
    return Status::error("cannot create " + dest.string() + ": " +
                         errnoText(errno));
  }
  ::chmod(dest.c_str(), 0700);
  DestGuard guard(dest);

  auto walk = walkRoot(root);
  if (!walk) return walk.status();
  if (walk->databases.empty()) {
    return Status::error(root.string() + " holds no database");
  }
  for (const auto& [name, mode] : walk->directories) {
    const fs::path dir = dest / name;
    // Owner access is added because files must be created inside even if the original directory is
    // read-only.
    if (::mkdir(dir.c_str(), mode | 0700) != 0 && errno != EEXIST) {
      return Status::error("cannot create " + dir.string() + ": " +
                           errnoText(errno));
    }
    ::chmod(dir.c_str(), mode | 0700);
  }

  BackupReport report;
  // Three states per name: no entry means never copied, nullopt means the file changed while it
  // was read, and a value is the identity the copy was made from.
  std::map<std::string, std::optional<Identity>> copied;
  auto copyOne = [&](const RootFile& file) -> Status {
    auto made = copyFile(file.source, dest / file.name);
    if (!made) {
      // A file that vanished before it could be opened is no failure. Its entry in copied stays as
      // it was, so a file of that name that appears later is treated as new.
      if (isGone(made.status())) return Status::ok();
      return made.status();
    }
    copied[file.name] = made.value();
    return Status::ok();
  };
  for (const RootFile& file : walk->files) {
    if (Status status = copyOne(file); !status) return status;
  }

  std::optional<Cut> cut;
  int unsettledWaits = 0;
  // Each round pins the databases first and walks second. If the files then still match their
  // copies, these fit the pinned databases. Otherwise the snapshots are dropped, the changed files
  // copied again and a new cut taken.
  for (int attempt = 1;; ++attempt) {
    auto taken = Cut::take(root, walk->databases);
    if (!taken) return taken.status();
    cut.emplace(std::move(taken.value()));
    auto now = walkRoot(root);
    if (!now) return now.status();
    if (!now->unsettled.empty()) {
      if (unsettledWaits < kUnsettledWaits) {
        // A row of this cut may name the upload already: the host settles
        // it as soon as that commit is synced.
        ++unsettledWaits;
        // Cancels the loop's increment: waiting for an upload has its own limit and uses up none
        // of the cut attempts.
        --attempt;
        cut.reset();
        std::this_thread::sleep_for(kUnsettledPause);
        continue;
      }
      report.unsettled = now->unsettled;
    }
    std::vector<RootFile> changed;
    for (const RootFile& file : now->files) {
      const auto known = copied.find(file.name);
      if (known == copied.end()) {
        // New since the first walk: copied at once, from the file it is now.
        Fd fd(::open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // Removed between the walk and the open, so there is nothing to copy.
        if (fd.get() < 0) continue;
        // The directories made at the start come from the first walk; a folder created since then
        // has to be added here.
        if (fs::path dir = (dest / file.name).parent_path();
            !fs::exists(dir, ec)) {
          fs::create_directories(dir, ec);
        }
        auto made = copyFromFd(fd.get(), file.source, dest / file.name);
        if (!made) return made.status();
        copied[file.name] = made.value();
        if (!made.value()) changed.push_back(file);
        continue;
      }
      struct stat st {};
      // A file deleted since it was copied keeps its copy in the backup.
      if (::lstat(file.source.c_str(), &st) != 0) continue;
      if (!known->second || *known->second != identityOf(st)) {
        changed.push_back(file);
      }
    }
    if (changed.empty()) break;
    // On the last attempt the changed files are copied while this cut stays open, and their names
    // are reported, because their content may be newer than the databases.
    if (attempt == kCutAttempts) {
      for (const RootFile& file : changed) {
        if (Status status = copyOne(file); !status) return status;
        report.changed.push_back(file.name);
      }
      break;
    }
    cut.reset();
    for (const RootFile& file : changed) {
      if (Status status = copyOne(file); !status) return status;
    }
  }

  // The same list was passed to Cut::take, so reader i belongs to database i. The cut is released
  // only after the last copy.
  for (size_t i = 0; i < walk->databases.size(); ++i) {
    Status status = backupDatabase(cut->reader(i), dest / walk->databases[i]);
    if (!status) return status;
  }
  cut.reset();
  report.databases = walk->databases.size();

  if (fs::is_regular_file(dest / kHostDatabaseName, ec)) {
    auto named = namedByMails(dest / kHostDatabaseName);
    if (!named) return named.status();
    for (const std::string& name : named.value()) {
      // Looks just for files that the snapshot names but the walks did not bring in. One that has
      // also gone from the root is reported as missing and does not fail the backup.
      if (!isPlainRelative(name) || fs::exists(dest / name, ec)) continue;
      fs::create_directories((dest / name).parent_path(), ec);
      auto made = copyFile(root / name, dest / name);
      if (!made) {
        if (!isGone(made.status())) return made.status();
        report.missing.push_back(name);
        continue;
      }
      copied[name] = made.value();
    }
  }
  report.files = 0;
  // Names are unique in the map, so a file copied three times counts once. Databases are not in it
  // and are counted apart.
  for (const auto& [name, identity] : copied) {
    if (fs::is_regular_file(dest / name, ec)) ++report.files;
  }

  for (const auto& [name, mode] : walk->directories) {
    if (Status status = syncPath(dest / name); !status) return status;
  }
  {
    // The marker vouches for everything before it, so it comes after all copies and directory
    // syncs. Writing a ".part" file, syncing it and renaming it means the final name never shows a
    // half-written marker.
    const fs::path part = dest / (std::string(kBackupMarkerName) + ".part");
    std::ofstream marker(part);
    marker << "bbshost backup\n"
           << "version " << TORVS_VERSION << "\n"
           << "root " << fs::absolute(root, ec).string() << "\n"
           << "taken " << utcNow() << "\n"
           << "databases " << report.databases << "\n"
           << "files " << report.files << "\n"
           << "missing " << report.missing.size() << "\n";
    // Closing flushes the stream, so a full disk shows up in the test that follows.
    marker.close();
    if (!marker) return Status::error("cannot write " + part.string());
    if (Status status = syncPath(part); !status) return status;
    if (::rename(part.c_str(), (dest / kBackupMarkerName).c_str()) != 0) {
      return Status::error("cannot write " +
                           (dest / kBackupMarkerName).string() + ": " +
                           errnoText(errno));
    }
    if (Status status = syncPath(dest); !status) return status;
  }
  guard.keep();
  return report;
}

// Nothing the root already holds is removed until the backup has been checked and completely
// copied and synced beside it. A failure before that point leaves the old content in place.
Result<RestoreReport> restoreRoot(const fs::path& backup, const fs::path& root,
                                  bool replace) {
  std::error_code ec;
  {
    std::ifstream marker(backup / kBackupMarkerName);
    std::string first;
    // This line must match the first one backupRoot() writes into the marker.
    if (!marker || !std::getline(marker, first) || first != "bbshost backup") {
      return Status::error(backup.string() +
                           " is no complete bbshost backup (it has no " +
                           kBackupMarkerName + " file)");
    }
  }
  RestoreReport report;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(backup, ec)) {
    if (entry.path().filename() == kBackupMarkerName) continue;
    entries.push_back(entry.path());
    if (entry.is_regular_file(ec) && isSqliteFile(entry.path())) {
      auto db = openConn(entry.path(), SQLITE_OPEN_READONLY);
      if (!db) return db.status();
      // Checked before the root is even created or locked, so a damaged backup is refused without
      // touching it.
      if (Status status = checkIntegrity(db->get()); !status) return status;
      ++report.databases;
    }
  }
  if (ec) {
    return Status::error("cannot read " + backup.string() + ": " +
                         ec.message());
  }
  if (!fs::exists(root, ec) && !fs::create_directories(root, ec)) {
    return Status::error("cannot create " + root.string() + ": " +
                         ec.message());
  }
  auto lock = RootLock::acquire(root);
  if (!lock) return lock.status();
  // Tested under the lock, whose own file is not counted as content.
  if (!emptyDirectory(root, kRootLockName) && !replace) {
    return Status::error(root.string() +
                         " is not empty; restore --replace removes what it "
                         "holds and puts the backup in its place");
  }

  // Staging lies inside the root so that the later renames stay on one file system. mkdtemp
  // replaces the X characters in pattern itself.
  std::string pattern = (root / ".restore-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Status::error("cannot create a directory in " + root.string() +
                         ": " + errnoText(errno));
  }
  const fs::path staging = pattern;
  auto copyTree = [&]() -> Status {
    for (const fs::path& top : entries) {
      // The top entry comes first and the iterator lists a directory before its content, so each
      // mkdir finds its parent in place.
      std::vector<fs::path> paths{top};
      if (fs::is_directory(fs::symlink_status(top, ec))) {
        for (fs::recursive_directory_iterator it(top, ec);
             !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          paths.push_back(it->path());
        }
      }
      if (ec) {
        return Status::error("cannot read " + top.string() + ": " +
                             ec.message());
      }
      for (const fs::path& path : paths) {
        const fs::path to = staging / path.lexically_relative(backup);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          return Status::error("cannot read " + path.string() + ": " +
                               errnoText(errno));
        }
        if (S_ISDIR(st.st_mode)) {
          if (::mkdir(to.c_str(), st.st_mode & 0777) != 0) {
            return Status::error("cannot create " + to.string() + ": " +
                                 errnoText(errno));
          }
        } else if (S_ISREG(st.st_mode)) {
          auto made = copyFile(path, to);
          if (!made) return made.status();
          ++report.files;
        }
      }
    }
    for (fs::recursive_directory_iterator it(staging, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) {
        if (Status status = syncPath(it->path()); !status) return status;
      }
    }
    return syncPath(staging);
  };
  if (Status status = copyTree(); !status) {
    fs::remove_all(staging, ec);
    return status;
  }
  // The databases were copied and counted with the other files: 12 copies with 2 databases among
  // them give 10 files.
  report.files -= report.databases;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const fs::path name = entry.path().filename();
    // The lock's file must survive, and staging holds the copy that is about to be moved in.
    if (name == kRootLockName || entry.path() == staging) continue;
    fs::remove_all(entry.path(), ec);
    if (ec) {
      return Status::error(
          "cannot remove " + entry.path().string() + ": " + ec.message() +
          "; the backup's copy is complete in " + staging.string());
    }
  }
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    const fs::path to = root / entry.path().filename();
    if (::rename(entry.path().c_str(), to.c_str()) != 0) {
      return Status::error("cannot move " + entry.path().string() + " to " +
                           to.string() + ": " + errnoText(errno));
    }
  }
  // rmdir succeeds only on an empty directory, so this also confirms that every entry was moved
  // out.
  if (::rmdir(staging.c_str()) != 0) {
    return Status::error("cannot remove " + staging.string() + ": " +
                         errnoText(errno));
  }
  // Makes the removals and renames in the root durable before success is reported.
  if (Status status = syncPath(root); !status) return status;
  return report;
}

}  // namespace bbs
