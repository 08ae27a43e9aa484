#include "bbshost/store/write_batcher.h"

#include <sqlite3.h>

#include <utility>

#include "bbshost/store/checkpointer.h"
#include "bbshost/store/database.h"
#include "bbshost/store/wal_syncer.h"

namespace bbs {

WriteBatcher::~WriteBatcher() {
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  for (Entry& entry : entries) {
    if (entry.reading) endRead(entry);
    if (entry.open && commitOne(entry) && deferred_) {
      syncCommitted(entry.db->path());
    }
    entry.db->batcher_ = nullptr;
  }
}

WriteBatcher::Entry* WriteBatcher::find(Database& db) {
  for (Entry& entry : entries_) {
    if (entry.db == &db) return &entry;
  }
  return nullptr;
}

void WriteBatcher::attach(Database& db) { entryFor(db); }

WriteBatcher::Entry& WriteBatcher::entryFor(Database& db) {
  Entry* entry = find(db);
  if (entry == nullptr) {
    entries_.push_back(Entry{&db, false});
    entry = &entries_.back();
    relevel(db);
  }
  return *entry;
}

void WriteBatcher::relevel(Database& db) {
  Entry* entry = find(db);
  if (!deferred_ || entry == nullptr) return;
  if (db.inTransaction()) {
    // The level may change only outside a transaction; until then this
    // connection must not checkpoint at OFF.
    sqlite3_wal_autocheckpoint(db.handle(), 0);
    entry->relevel = true;
    return;
  }
  entry->relevel = false;
  // OFF only where the checkpointer (whose connection syncs) does every
  // checkpoint: this connection must never copy the WAL into the file.
  if (db.checkpointer() != nullptr) {
    db.exec("PRAGMA synchronous=OFF");
  } else {
    db.exec("PRAGMA synchronous=NORMAL");
    sqlite3_wal_autocheckpoint(db.handle(),
                               Checkpointer::kAutoCheckpointPages);
  }
}

void WriteBatcher::relevelAfterTransaction(Entry& entry) {
  if (entry.relevel && !entry.db->inTransaction()) relevel(*entry.db);
}

void WriteBatcher::endRead(Entry& entry) {
  entry.reading = false;
  Database& db = *entry.db;
  db.resetCursor();
  // A read transaction holds no writes: its COMMIT only lets the snapshot
  // go. Should it fail, ROLLBACK does the same.
  if (db.inTransaction() && !db.exec("COMMIT") && db.inTransaction()) {
    db.exec("ROLLBACK");
  }
}

Status WriteBatcher::willRead(Database& db) {
  Entry& entry = entryFor(db);
  if (entry.open || entry.reading) {
    if (db.inTransaction()) return Status::ok();
    // SQLite ended the transaction by itself; a read may begin a new one.
    entry.reading = false;
    if (entry.open) return Status::ok();  // willWrite() reports the loss
  }
  if (db.inTransaction()) return Status::ok();  // not this batch's
  Status status = db.exec("BEGIN");
  if (!status) return status;
  entry.reading = true;
  if (onBegin_) onBegin_();
  return Status::ok();
}

bool WriteBatcher::hasOpenReads() const {
  for (const Entry& entry : entries_) {
    if (entry.reading) return true;
  }
  return false;
}

void WriteBatcher::endReads() {
  for (Entry& entry : entries_) {
    if (entry.reading) endRead(entry);
  }
}

Status WriteBatcher::willWrite(Database& db) {
  if (!refusal_.isOk()) return refusal_;
  Entry* entry = &entryFor(db);
  if (entry->reading) {
    endRead(*entry);
  } else {
    entry->db->resetCursor();
  }
  if (entry->open && !db.inTransaction()) {
    // SQLite ends a transaction by itself on some errors (disk full, I/O);
    // the writes made in it before are gone and must not be reported as
    // committed.
    entry->open = false;
    entry->lost = true;
    if (lost_.isOk()) {
      lost_ = Status::error(db.path() +
                            ": the batch transaction was rolled back; its "
                            "earlier writes are lost");
    }
  }
  if (!entry->open) {
    ++db.writeGeneration_;
    Status status = db.exec("BEGIN IMMEDIATE");
    if (!status) return status;
    entry->open = true;
    if (onBegin_) onBegin_();
  }
  ++pendingWrites_;
  return Status::ok();
}

bool WriteBatcher::hasPending() const {
  for (const Entry& entry : entries_) {
    if (entry.open) return true;
  }
  return false;
}

Status WriteBatcher::commitOne(Entry& entry) {
  entry.open = false;
  Database& db = *entry.db;
  ++db.writeGeneration_;
  // An open cursor would keep the snapshot (and its read lock) past the
  // commit, and the next batch would read stale rows through it.
  db.resetCursor();
  if (!db.inTransaction()) {
    return Status::error(db.path() +
                         ": the batch transaction was rolled back; its "
                         "writes are lost");
  }
  Status status = db.exec("COMMIT");
  if (status) {
    if (deferred_) committed_.push_back(db.path());
    return status;
  }
  if (db.inTransaction()) db.exec("ROLLBACK");
  return Status::error(status.message() +
                       " (the batch's writes were rolled back)");
}

Status WriteBatcher::commitAll() {
  Status first = std::exchange(lost_, Status::ok());
  size_t failures = first.isOk() ? 0 : 1;
  bool failedBefore = false;
  for (Entry& entry : entries_) {
    if (entry.reading) endRead(entry);
    // Writes lost on a database count against the databases after it; its
    // own later writes still commit.
    const bool lostHere = std::exchange(entry.lost, false);
    if (!entry.open) {
      failedBefore = failedBefore || lostHere;
      continue;
    }
    if (failedBefore) {
      entry.open = false;
      entry.db->resetCursor();
      ++entry.db->writeGeneration_;
      if (entry.db->inTransaction()) entry.db->exec("ROLLBACK");
      relevelAfterTransaction(entry);
      ++failures;
      if (first.isOk()) {
        first = Status::error(entry.db->path() +
                              ": the batch was rolled back after an earlier "
                              "database's commit failed");
      }
      continue;
    }
    Status status = commitOne(entry);
    relevelAfterTransaction(entry);
    if (!status) {
      ++failures;
      failedBefore = true;
      if (first.isOk()) first = status;
    }
    failedBefore = failedBefore || lostHere;
  }
  pendingWrites_ = 0;
  if (failures > 1) {
    return Status::error(first.message() + " (and " +
                         std::to_string(failures - 1) + " more failures)");
  }
  return first;
}

void WriteBatcher::rollbackAll() {
  for (Entry& entry : entries_) {
    if (entry.reading) endRead(entry);
    entry.lost = false;
    if (!entry.open) continue;
    entry.open = false;
    entry.db->resetCursor();
    ++entry.db->writeGeneration_;
    if (entry.db->inTransaction()) entry.db->exec("ROLLBACK");
    relevelAfterTransaction(entry);
  }
  lost_ = Status::ok();
  pendingWrites_ = 0;
}

Status WriteBatcher::release(Database& db) {
  Status status = Status::ok();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->db != &db) continue;
    if (it->reading) endRead(*it);
    if (it->open) {
      status = commitOne(*it);
      if (status && deferred_) status = syncCommitted(db.path());
    }
    if (deferred_ && !db.inTransaction()) db.exec("PRAGMA synchronous=FULL");
    entries_.erase(it);
    break;
  }
  return status;
}

}  // namespace bbs
