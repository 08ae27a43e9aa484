/*
 * Wraps one SQLite connection, its prepared statements and its transactions, and turns SQLite
 * result codes into Status values that name the file. open() yields a configured Database;
 * prepare() and cached() give Statements on it, and a Statement that fails goes back through
 * Database::failure for its message. Writers call willWrite() first, or WriteTransaction::begin,
 * which does so itself, so that an attached batcher can open its transaction before the write
 * starts. Statements, leases and transactions hold plain pointers into the Database, so they must
 * be gone before it is.
 */
#include "bbshost/store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "bbshost/store/checkpointer.h"
#include "bbshost/store/write_batcher.h"

namespace bbs {

namespace {

// The comparison needs extended codes, which open() turns on with SQLITE_OPEN_EXRESCODE: a UNIQUE
// failure is 2067 on both sides, not 19 on one of them.
std::string sqliteText(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the last failed call on db; when rc is not that
  // call's code (or there is no handle) the generic text for rc is right.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return sqlite3_errmsg(db);
  }
  return sqlite3_errstr(rc);
}

}  // namespace

// Taking stmt_ out of other leaves it null there, and finalizing null does nothing, so the handle
// is finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      error_(std::move(other.error_)),
      errorCode_(other.errorCode_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would finalize the statement and then keep the dead
  // handle.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    error_ = std::move(other.error_);
    errorCode_ = other.errorCode_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bindResult(int rc, int index) {
  if (rc == SQLITE_OK) return Status::ok();
  return db_->failure(rc, "cannot bind parameter " + std::to_string(index));
}

Status Statement::bind(int index, int64_t value) {
  return bindResult(sqlite3_bind_int64(stmt_, index, value), index);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may change
// or vanish before step().
Status Statement::bind(int index, std::string_view text) {
  return bindResult(sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8),
                    index);
}

Status Statement::bind(int index, std::span<const uint8_t> blob) {
  return bindBlob(index, blob.data(), blob.size());
}

Status Statement::bindBlob(int index, const void* data, size_t size) {
  // A null pointer would bind SQL NULL; an empty blob must stay a blob.
  static const uint8_t kEmpty = 0;
  return bindResult(
      sqlite3_bind_blob64(stmt_, index, data != nullptr ? data : &kEmpty, size,
                          SQLITE_TRANSIENT),
      index);
}

Status Statement::bindNull(int index) {
  return bindResult(sqlite3_bind_null(stmt_, index), index);
}

Statement::Step Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) {
    errorCode_ = 0;
    return Step::done;
  }
  // The Status is built at once because failure() reads the message and errno from the connection,
  // where a later call would replace them. The empty action leaves the wording to whoever knows
  // the operation.
  errorCode_ = rc;
  error_ = db_->failure(rc, "");
  return Step::error;
}

// Rows are stepped over and dropped. The reset happens after a failure too, so the statement can
// be bound and run again and holds no read snapshot.
Status Statement::run() {
  Step result;
  do {
    result = step();
  } while (result == Step::row);
  Status status = result == Step::error ? error_ : Status::ok();
  reset();
  return status;
}

// Does not reset: after true the statement still stands on its row, and its snapshot stays open
// until the caller resets it or the lease ends.
Result<bool> Statement::hasRow() {
  switch (step()) {
    case Step::row:
      return true;
    case Step::done:
      return false;
    case Step::error:
      break;
  }
  return error_;
}

// The code sqlite3_reset returns is ignored, since it only repeats the failure of the last step,
// which step() has already recorded.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::columnInt64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

// The text is fetched before its size, because the fetch may convert the value and so change the
// byte count. Using that count keeps embedded NUL bytes. SQL NULL gives an empty string; a caller
// that must tell the two apart asks columnIsNull() first.
std::string Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(size));
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back as
// an empty vector.
std::vector<uint8_t> Statement::columnBlob(int column) const {
  const auto* data =
      static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)),
      owned_(std::move(other.owned_)) {}

// A cached entry is reset before it is marked free, so the next lease starts without old bindings.
// A statement of the lease's own is finalized by its member destructor; a moved-from lease has
// neither and does nothing.
CachedStatement::~CachedStatement() {
  if (entry_ != nullptr) {
    entry_->stmt.reset();
    entry_->leased = false;
  } else if (owned_.valid()) {
    owned_.reset();
  }
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path,
                                                 OpenMode mode) {
  // The path is handed on as a C string, so an embedded NUL would cut it short and open a
  // different file.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Status::error(ErrorCode::invalid,
                         "cannot open database: bad file name");
  }
  bool created = false;
  if (mode != OpenMode::openExisting) {
    // Creating the file ourselves makes createNew race-free (O_EXCL) and
    // keeps a new file private to the host's user.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (mode == OpenMode::createNew) flags |= O_EXCL;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      int error = errno;
      if (error == EEXIST) {
        return Status::error(ErrorCode::exists,
                             "cannot create " + path + ": file exists");
      }
      return Status::fromErrno(error, "cannot open " + path);
    }
    // Set for createNew only: there O_EXCL proves the file is new, so a later failure may delete
    // it. With openOrCreate it may have existed before, and it must be left alone.
    created = mode == OpenMode::createNew;
    ::close(fd);
  }

  // SQLite's memory statistics take a process-wide lock on every
  // allocation; nothing here reads them. Only possible before SQLite's
  // first use (later it is refused, harmlessly).
  static std::once_flag quiet;
  std::call_once(quiet, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  // A connection is used by one thread at a time (the loop's, or the
  // checkpointer's own under its lock), so it needs no lock of its own.
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the errno and message and must be
    // closed. Both are read before that close.
    int sysErrno = raw != nullptr ? sqlite3_system_errno(raw) : 0;
    std::string why = sysErrno != 0 ? errnoText(sysErrno) : sqliteText(raw, rc);
    sqlite3_close_v2(raw);
    if (created) ::unlink(path.c_str());
    return Status::error(errorCodeOf(rc, sysErrno),
                         "cannot open " + path + ": " + why);
  }
  std::unique_ptr<Database> db(new Database(raw, path));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  // The first statement reads the file header, so a file that is not a
  // database is refused here rather than at its first use.
  Status status = db->exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
      "PRAGMA foreign_keys=ON;");
  if (!status) {
    // Closes the connection before the file is unlinked; status keeps its own text and does not
    // need the handle.
    db.reset();
    if (created) ::unlink(path.c_str());
    return status;
  }
  return db;
}

Database::~Database() {
  // Dropped first, so that a resetCursor() call made while the batcher lets go finds nothing to
  // call.
  cursorReset_ = nullptr;
  if (batcher_ != nullptr) batcher_->release(*this);
  if (checkpointer_ != nullptr) checkpointer_->unwatch(*this);
  // The cached statements are finalized before the close. Left to the member destructors they
  // would outlive this body, and sqlite3_close_v2 would keep the connection half alive until the
  // last one went.
  cache_.clear();
  sqlite3_close_v2(db_);
}

Status Database::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return Status::ok();
  return failure(rc, "");
}

// Only the first statement in sql is compiled; text after it is ignored. The persistent flag tells
// SQLite that the statement will be kept for long.
Result<Statement> Database::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return failure(rc, "cannot prepare statement");
  }
  return Statement(this, stmt);
}

// A free entry is leased again without preparing. A text whose entry is leased, or a new text once
// 64 are kept, gets a statement owned by the lease; nothing is evicted, so a 65th text is prepared
// at each use.
Result<CachedStatement> Database::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.leased) {
    it->second.leased = true;
    return CachedStatement(&it->second);
  }
  std::string text(sql);
  auto stmt = prepare(text.c_str());
  if (!stmt) return stmt.status();
  if (it != cache_.end() || cache_.size() >= kMaxCachedStatements) {
    return CachedStatement(std::move(stmt.value()));
  }
  // Map nodes do not move when others are inserted, so the pointer given to the lease stays good
  // while the cache grows.
  auto placed = cache_.emplace(std::move(text), CachedStatement::Entry{});
  CachedStatement::Entry& entry = placed.first->second;
  entry.stmt = std::move(stmt.value());
  entry.leased = true;
  return CachedStatement(&entry);
}

void Database::setCheckpointer(Checkpointer* checkpointer) {
  if (checkpointer_ == checkpointer) return;
  if (checkpointer_ != nullptr) checkpointer_->unwatch(*this);
  checkpointer_ = nullptr;
  // watch() sets checkpointer_ itself and returns at once if it already names that checkpointer,
  // so assigning it here first would leave the file unwatched.
  if (checkpointer != nullptr) checkpointer->watch(*this);
}

Status Database::willWrite() {
  if (batcher_ == nullptr) return Status::ok();
  return batcher_->willWrite(*this);
}

Status Database::willRead() {
  if (batcher_ == nullptr) return Status::ok();
  return batcher_->willRead(*this);
}

void Database::setBatcher(WriteBatcher* batcher) {
  if (batcher_ == batcher) return;
  if (batcher_ != nullptr) batcher_->release(*this);
  batcher_ = batcher;
  if (batcher_ != nullptr) batcher_->attach(*this);
}

// SQLite leaves autocommit mode at BEGIN or an outermost SAVEPOINT and returns to it when it rolls
// back by itself, which is how commit() and rollback() notice such a rollback.
bool Database::inTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
// SQLITE_BUSY, and so gives busy.
ErrorCode Database::errorCodeOf(int rc, int systemErrno) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ErrorCode::ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::busy;
    case SQLITE_FULL:
      return ErrorCode::full;
    case SQLITE_IOERR:
      // A full disk met by a write SQLite did not expect to fail is an
      // I/O error to SQLite, but the operator's remedy is the full disk's.
      if (errorCodeOfErrno(systemErrno) == ErrorCode::full) {
        return ErrorCode::full;
      }
      return ErrorCode::io;
    case SQLITE_CONSTRAINT:
      return ErrorCode::constraint;
    case SQLITE_NOTFOUND:
      return ErrorCode::notFound;
    case SQLITE_CANTOPEN: {
      // A specific errno kind, such as a refused permission, wins; with no errno or an
      // unclassified one the file counts as not found.
      const ErrorCode kind = errorCodeOfErrno(systemErrno);
      return kind == ErrorCode::ok || kind == ErrorCode::other
                 ? ErrorCode::notFound
                 : kind;
    }
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorCode::denied;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return ErrorCode::corrupt;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_MISUSE:
      return ErrorCode::invalid;
    default:
      return ErrorCode::other;
  }
}

// Must run right after the failed call, since errno and the message come from the connection.
// Codes without a fixed text here, and I/O errors without an errno, end in SQLite's own wording.
Status Database::failure(int rc, std::string_view action) const {
  std::string prefix = path_ + ": ";
  if (!action.empty()) prefix += std::string(action) + ": ";
  const int sysErrno = sqlite3_system_errno(db_);
  const ErrorCode code = errorCodeOf(rc, sysErrno);
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
      return Status::error(code, path_ + " is not a database file");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Status::error(code,
                           prefix + "the file is locked by another process");
    case SQLITE_FULL:
      return Status::error(code, prefix + "disk full");
    case SQLITE_READONLY:
      return Status::error(code, prefix + "the file is read-only");
    case SQLITE_CORRUPT:
      return Status::error(code, prefix + "the file is damaged");
    case SQLITE_IOERR: {
      if (sysErrno != 0) {
        return Status::error(
            code, prefix + "input/output error: " + errnoText(sysErrno));
      }
      break;
    }
    default:
      break;
  }
  return Status::error(code, prefix + sqliteText(db_, rc));
}

bool Database::isConstraint(int rc) { return (rc & 0xff) == SQLITE_CONSTRAINT; }

Result<WriteTransaction> WriteTransaction::begin(Database& db) {
  // Comes before the inTransaction() test because the batcher may open its transaction here;
  // tested earlier, the answer would be no, and BEGIN would then fail inside the batch.
  Status status = db.willWrite();
  if (!status) return status;
  bool savepoint = db.inTransaction();
  // BEGIN IMMEDIATE takes the write lock now, so a busy file is met here and not halfway through
  // the operation. Savepoints share one name and SQLite picks the innermost, so nested
  // transactions must finish in reverse order.
  status = db.exec(savepoint ? "SAVEPOINT bbs_write" : "BEGIN IMMEDIATE");
  if (!status) return status;
  return WriteTransaction(&db, savepoint);
}

// The source counts as finished, so its destructor does not roll back what the new object now
// holds.
WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : db_(other.db_),
      savepoint_(other.savepoint_),
      finished_(std::exchange(other.finished_, true)) {}

WriteTransaction::~WriteTransaction() {
  if (!finished_) rollback();
}

Status WriteTransaction::commit() {
  if (finished_) return Status::error(db_->path() + ": transaction is over");
  finished_ = true;
  // An error such as a full disk can make SQLite roll back the whole transaction. The statements
  // before it are then lost, so this must be reported as a failure.
  if (!db_->inTransaction()) {
    return Status::error(db_->path() +
                         ": the transaction was rolled back; nothing written");
  }
  // Releasing a savepoint inside a batch only merges the changes into the outer transaction; they
  // become durable when that one commits.
  Status status = db_->exec(savepoint_ ? "RELEASE bbs_write" : "COMMIT");
  // A COMMIT that fails, for instance on a busy file, can leave the transaction open, so it is
  // rolled back; the caller gets the commit's error.
  if (!status) {
    finished_ = false;
    rollback();
  }
  return status;
}

void WriteTransaction::rollback() {
  finished_ = true;
  // SQLite may already have rolled the whole transaction back by itself.
  if (!db_->inTransaction()) return;
  if (savepoint_) {
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE removes it,
    // and the batch's earlier writes stay.
    db_->exec("ROLLBACK TO bbs_write; RELEASE bbs_write");
  } else {
    db_->exec("ROLLBACK");
  }
}

}  // namespace bbs
