// WriteBatcher: groups the writes of many operations, on several Databases,
// into one transaction per database, so that a burst of writes costs one
// fsync per file instead of one per write, and groups the reads made while
// no write is pending into one read transaction per database.
//
// The host owns one batcher and attaches it to the Databases whose writes it
// may group (Database::setBatcher, or KeyedFile::open with the batcher). A
// store calls willWrite(db) (through Database::willWrite) before each write
// operation; the first such call for a database begins a transaction
// (BEGIN IMMEDIATE, so the write lock is taken at once and another process
// waits on the busy timeout) that stays open until commitAll(). The host
// calls commitAll() when output waits for those writes, when its batch
// timer runs out, or when pendingWrites() grows large (see Deferred
// durability below for when the output may then leave).
// Writes in an open batch are visible to reads on the same connection and
// to no other connection until committed.
//
// Reads. A store may call willRead(db) (through Database::willRead) before
// a read: when the database has no transaction of this batch open, that
// begins a read transaction (plain BEGIN: no lock is taken, and the reads
// share one snapshot, so SQLite need not open one per statement). The read
// transaction ends at the next commit point: commitAll() or endReads(),
// which the host calls wherever it would commit (before output, on the
// batch timer, at idle and at shut-down), so a snapshot never outlives a
// batch and a commit of another process is seen at the next batch at the
// latest. The first willWrite() on a database whose read transaction is
// open ends that read first and then begins the write transaction with
// BEGIN IMMEDIATE: a read transaction is never turned into a write one,
// which would fail (SQLITE_BUSY_SNAPSHOT) when another process committed
// after the read began. A Database's cursor (Database::setCursorReset) is
// reset whenever its read transaction ends or a write begins.
//
// Order within one database: its writes of a batch commit together, all
// or none, in the order they were made; the batcher never reorders or
// splits them (across databases, see Commit order below). Ending a read
// transaction commits nothing and moves no write from one batch to
// another.
//
// A commit that fails is rolled back and reported; so is a transaction that
// SQLite rolled back by itself (for example on a full disk): its writes are
// lost and commitAll() says so rather than reporting success.
//
// Refusal. Once its owner no longer trusts the disk (a commit or a sync
// failed), it rolls the open batch back (rollbackAll) and calls
// refuseWrites(): from then on willWrite() fails with that status and
// begins nothing, for every database, until the batcher is destroyed.
// Reads go on as before.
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
// Deferred durability (the host's batcher). The loop must not wait for
// the disk, so a commit and its sync are split:
//  - A batcher told deferDurability() lowers the sync level of every
//    database it attaches: COMMIT then appends the batch to the WAL in the
//    page cache and returns (safe from a crash of the process at once).
//    The level is synchronous=OFF while a Checkpointer watches the file
//    (its connection, which syncs the WAL before copying it and the file
//    after, does every checkpoint; this one never does, so OFF only skips
//    the sync of a restarted WAL's header), NORMAL otherwise (SQLite's own
//    automatic checkpoints then sync).
//  - commitAll() adds the paths it committed to takeCommitted(). Their
//    owner makes them durable with an fdatasync of each WAL off the loop
//    (WalSyncer), and lets output that may report the writes leave only
//    after that sync completed (Host::outputTicket, OutputGate). One sync
//    of a file covers every commit made on it before the sync began; a
//    batch that no output waits for is synced when the owner's batch timer
//    runs out.
//  - The loop never shares a connection with another thread: while a sync
//    is in flight, reads and writes go on on the loop and build the next
//    batch, whose output waits for that batch's own sync. Nothing else is
//    held (module calls, status events, input lines, the host's terminal
//    work all go on).
//  - Order on disk: commits reach the WAL in the order above, and a sync
//    makes a prefix of them durable. A power loss before the sync of a
//    batch completes can keep a later database's part of it and lose an
//    earlier one's (the page cache writes files back in no set order);
//    nothing that reported either had left yet. A crash of the process
//    keeps the commit order.
//  - A database released with a batch open is committed and synced on the
//    spot, and gets synchronous=FULL back.
//
// Single thread, no locks. A Database unregisters itself when destroyed
// (committing its open transaction first); a batcher destroyed before its
// Databases commits what is open and detaches from them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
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

  // Begins a read transaction on db unless a transaction of this batch (a
  // read or a write one) is open on it already. Fails when BEGIN fails.
  Status willRead(Database& db);
  // True while any read transaction of this batch is open.
  bool hasOpenReads() const;
  // Ends every read transaction of this batch (write transactions stay).
  void endReads();

  // Called (on the batcher's thread, inside willWrite or willRead) each
  // time a write or read transaction of this batch begins on a database;
  // it must not call back into the batcher.
  void setOnBegin(std::function<void()> onBegin) {
    onBegin_ = std::move(onBegin);
  }

  // Commits leave their fdatasync to the caller (see above). Call before
  // attaching any database.
  void deferDurability() { deferred_ = true; }
  bool durabilityDeferred() const { return deferred_; }
  // The paths committed since the last call, in commit order; empty
  // unless durability is deferred.
  std::vector<std::string> takeCommitted() {
    return std::exchange(committed_, {});
  }
  // Sets db's sync level for deferred durability (see above) after its
  // checkpointer changed; nothing for a file not attached here. Inside a
  // transaction SQLite refuses the change: SQLite's own checkpoints stay
  // off until the transaction ends and the level is set then.
  void relevel(Database& db);

  // Write operations since the last commitAll().
  size_t pendingWrites() const { return pendingWrites_; }
  // True while any transaction of this batch is open.
  bool hasPending() const;

  // Commits every open transaction in attachment order. A database whose
  // commit fails is rolled back, and so are the databases attached after it
  // (those before it stay committed). Returns the first failure (with the
  // number of databases that failed or were rolled back), else ok.
  Status commitAll();

  // Rolls back every open transaction of this batch (its writes are
  // dropped, never committed) and ends its reads.
  void rollbackAll();
  // Every later willWrite() fails with refusal (an error) and begins
  // nothing.
  void refuseWrites(Status refusal) { refusal_ = std::move(refusal); }
  bool refusing() const { return !refusal_.isOk(); }

  // Commits and forgets db's transaction; called when db is closed or
  // attached elsewhere.
  Status release(Database& db);

 private:
  friend class Database;
  // Database::setBatcher registers here, so the batcher can detach it.
  void attach(Database& db);

  struct Entry {
    Database* db;
    bool open;             // a write transaction of this batch
    bool reading = false;  // a read transaction of this batch
    bool lost = false;     // a transaction of this batch was lost on it
    bool relevel = false;  // its level is due once the transaction ends
  };
  void relevelAfterTransaction(Entry& entry);
  Entry* find(Database& db);
  Entry& entryFor(Database& db);
  Status commitOne(Entry& entry);
  void endRead(Entry& entry);

  std::vector<Entry> entries_;
  std::vector<std::string> committed_;
  std::function<void()> onBegin_;
  bool deferred_ = false;
  size_t pendingWrites_ = 0;
  Status lost_;     // a transaction SQLite rolled back between commits
  Status refusal_;  // error: writes are refused (refuseWrites)
};

}  // namespace bbs
