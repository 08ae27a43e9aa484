// WriteBatcher: groups the writes of many operations, on several Databases,
// into one transaction per database, so that a burst of writes costs one
// fsync per file instead of one per write.
//
// The host owns one batcher and attaches it to the Databases whose writes it
// may group (Database::setBatcher, or KeyedFile::open with the batcher). A
// store calls willWrite(db) (through Database::willWrite) before each write
// operation; the first such call for a database begins a transaction
// (BEGIN IMMEDIATE, so the write lock is taken at once and another process
// waits on the busy timeout) that stays open until commitAll(). The host
// calls commitAll() before any output that reports those writes leaves,
// when its batch timer runs out, or when pendingWrites() grows large.
// Writes in an open batch are visible to reads on the same connection and
// to no other connection until committed.
//
// A commit that fails is rolled back and reported; so is a transaction that
// SQLite rolled back by itself (for example on a full disk): its writes are
// lost and commitAll() says so rather than reporting success.
//
// Commit order. commitAll() commits the databases in the order they were
// first attached (setBatcher, KeyedFile::open or the first willWrite), and
// when one of them fails (its commit, or a transaction it lost during the
// batch), the batches of the databases after it are rolled back rather
// than committed. A write that records progress over other writes must
// therefore live in a database attached after theirs. The host attaches
// host.db (mails, audit trail) before the user database, so the marks a
// delivery cycle stores with its mails commit after them: a crash between
// the two commits leaves a mark behind the delivered mails (the mail
// store's one-mail-per-source rule then keeps the repeat from reaching the
// user), never ahead of a mail that was not stored.
//
// Single thread, no locks. A Database unregisters itself when destroyed
// (committing its open transaction first); a batcher destroyed before its
// Databases commits what is open and detaches from them.
#pragma once

#include <cstddef>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

class Database;

class WriteBatcher {
 public:
  WriteBatcher() = default;
  WriteBatcher(const WriteBatcher&) = delete;
  WriteBatcher& operator=(const WriteBatcher&) = delete;
  ~WriteBatcher();

  // Begins a transaction on db unless one of this batch is already open on
  // it, and counts one pending write. Fails when the transaction cannot be
  // begun (the file stays locked by another process past the timeout).
  Status willWrite(Database& db);

  // Write operations since the last commitAll().
  size_t pendingWrites() const { return pendingWrites_; }
  // True while any transaction of this batch is open.
  bool hasPending() const;

  // Commits every open transaction in attachment order. A database whose
  // commit fails is rolled back, and so are the databases attached after it
  // (those before it stay committed). Returns the first failure (with the
  // number of databases that failed or were rolled back), else ok.
  Status commitAll();

  // Commits and forgets db's transaction; called when db is closed or
  // attached elsewhere.
  Status release(Database& db);

 private:
  friend class Database;
  // Database::setBatcher registers here, so the batcher can detach it.
  void attach(Database& db);

  struct Entry {
    Database* db;
    bool open;
    bool lost = false;  // a transaction of this batch was lost on it
  };
  Entry* find(Database& db);
  Status commitOne(Entry& entry);

  std::vector<Entry> entries_;
  size_t pendingWrites_ = 0;
  Status lost_;  // a transaction SQLite rolled back between commits
};

}  // namespace bbs
