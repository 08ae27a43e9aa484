// Database: the owner of one SQLite connection, and Statement, a prepared
// statement on it.
//
// Every store of the host (keyed files, the account store, other host
// tables) sits on a Database. It is used from the host's event-loop thread
// only; it takes no locks of its own. Opening sets the WAL journal,
// synchronous=FULL, foreign keys on, and a busy timeout of kBusyTimeoutMs so
// that a second process on the same file (an operator's command-line tool)
// waits for the lock instead of failing.
//
// Failures are values: every SQLite result code is turned into a Status in
// one place (Database::failure, its kind by errorCodeOf), and the message
// names the file, e.g.
// "/srv/bbs/host.db: cannot insert account: UNIQUE constraint failed".
//
// Writes: a Database may be attached to a WriteBatcher (setBatcher). A store
// calls willWrite() once before each write operation; with a batcher this
// opens (or joins) the batch's transaction, without one each write commits
// on its own. A Statement must not outlive the Database it was prepared on.
//
// Statement cache: cached(sql) hands out a statement prepared once per
// Database and kept until the Database closes (at most
// kMaxCachedStatements texts; SQLite recompiles a kept statement by itself
// after a schema change). The lease resets the statement and clears its
// bindings when it ends. Asking for a text whose statement is leased
// already (a nested use) gives a freshly prepared one instead.
//
// Checkpoints: a Database attached to a Checkpointer (setCheckpointer)
// leaves WAL checkpoints to that checkpointer's thread instead of running
// them inside its own commits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bbshost/util/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bbs {

class Checkpointer;
class Database;
class WriteBatcher;

enum class OpenMode {
  createNew,     // the file must not exist yet; it is created
  openExisting,  // the file must exist
  openOrCreate,
};

// A prepared statement. Move-only; finalized when destroyed. After a step
// that returned a row, call reset() when done with it, so that the
// statement's read snapshot ends (reset() also clears the bindings).
class Statement {
 public:
  enum class Step { row, done, error };

  Statement() = default;
  Statement(Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter indexes start at 1. Values are copied.
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view text);
  Status bind(int index, std::span<const uint8_t> blob);
  Status bindBlob(int index, const void* data, size_t size);
  Status bindNull(int index);

  // One step. On Step::error, error() and errorCode() tell why.
  Step step();
  // Steps until done (for statements that return no rows); ok or the error.
  Status run();
  // One step of an existence query: true for a row, false when done.
  Result<bool> hasRow();
  void reset();

  const Status& error() const { return error_; }
  // Extended SQLite result code of the last failed step, 0 after success.
  int errorCode() const { return errorCode_; }

  // Column indexes start at 0; valid after Step::row.
  bool columnIsNull(int column) const;
  int64_t columnInt64(int column) const;
  std::string columnText(int column) const;
  std::vector<uint8_t> columnBlob(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }
  bool valid() const { return stmt_ != nullptr; }

 private:
  Status bindResult(int rc, int index);

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Status error_;
  int errorCode_ = 0;
};

// A statement lent from a Database's cache (Database::cached). Move-only;
// resets the statement when destroyed. Must not outlive the Database.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& statement() { return entry_ != nullptr ? entry_->stmt : owned_; }

 private:
  friend class Database;
  struct Entry {
    Statement stmt;
    bool leased = false;
  };
  explicit CachedStatement(Entry* entry) : entry_(entry) {}
  explicit CachedStatement(Statement owned) : owned_(std::move(owned)) {}

  Entry* entry_ = nullptr;  // null: the lease owns a statement of its own
  Statement owned_;
};

class Database {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr size_t kMaxCachedStatements = 64;

  // Opens (or creates, per mode) the file at path. A file that is not an
  // SQLite database is refused here ("... is not a database file").
  static Result<std::unique_ptr<Database>> open(const std::string& path,
                                                OpenMode mode);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Commits a batch transaction still open on this file (through its
  // batcher) and detaches from the batcher before closing.
  ~Database();

  // Runs one or more SQL statements that take no parameters.
  Status exec(const char* sql);
  Result<Statement> prepare(const char* sql);
  // The cached statement for sql, prepared on first use (see above).
  Result<CachedStatement> cached(std::string_view sql);
  size_t cachedStatementCount() const { return cache_.size(); }

  // Called by a store once before each write operation. With a batcher
  // attached, begins (or joins) the batch's transaction; otherwise ok.
  Status willWrite();
  // Called by a store before a read it wants inside the batch's read
  // transaction (see WriteBatcher). Without a batcher, ok and nothing.
  Status willRead();
  void setBatcher(WriteBatcher* batcher);

  // A store that keeps a statement stepping across calls (a scan's cursor)
  // registers how to reset it; the batcher calls resetCursor() whenever
  // the read transaction ends or a write begins, so a cursor never holds a
  // snapshot past a batch nor walks rows a write is changing.
  void setCursorReset(std::function<void()> reset) {
    cursorReset_ = std::move(reset);
  }
  void resetCursor() {
    if (cursorReset_) cursorReset_();
  }

  // Changes whenever the batch begins or ends a write transaction on this
  // connection: a store may keep what it learnt inside one batch
  // transaction (which holds the write lock, so no other process writes
  // meanwhile) for as long as this stays the same and inTransaction().
  uint64_t writeGeneration() const { return writeGeneration_; }
  WriteBatcher* batcher() const { return batcher_; }

  // Hands this file's WAL checkpoints to checkpointer (null: back to
  // SQLite's automatic checkpoints in the committing call). Loop thread.
  void setCheckpointer(Checkpointer* checkpointer);
  Checkpointer* checkpointer() const { return checkpointer_; }

  // True while an explicit transaction is open on the connection.
  bool inTransaction() const;

  // The Status for a failed SQLite call with result code rc: names the file,
  // the action ("cannot insert record") and SQLite's own explanation; its
  // code is errorCodeOf(rc, the call's errno).
  Status failure(int rc, std::string_view action) const;
  // The kind of a SQLite result code; systemErrno, when not 0, decides for
  // the codes that report a failed system call (I/O, open).
  static ErrorCode errorCodeOf(int rc, int systemErrno = 0);

  // True for a constraint failure (UNIQUE, NOT NULL, FOREIGN KEY ...).
  static bool isConstraint(int rc);

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  friend class WriteBatcher;
  friend class Checkpointer;
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  sqlite3* db_;
  std::string path_;
  WriteBatcher* batcher_ = nullptr;
  Checkpointer* checkpointer_ = nullptr;
  std::map<std::string, CachedStatement::Entry, std::less<>> cache_;
  std::function<void()> cursorReset_;
  uint64_t writeGeneration_ = 0;
};

// One write operation made of several statements, all or nothing. Inside a
// batch transaction it is a savepoint of it; otherwise its own transaction
// (BEGIN IMMEDIATE). Rolled back when destroyed without commit().
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Database& db);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Status commit();

 private:
  WriteTransaction(Database* db, bool savepoint)
      : db_(db), savepoint_(savepoint) {}
  void rollback();

  Database* db_;
  bool savepoint_;
  bool finished_ = false;
};

}  // namespace bbs
