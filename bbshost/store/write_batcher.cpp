#include "bbshost/store/write_batcher.h"

#include <utility>

#include "bbshost/store/database.h"

namespace bbs {

WriteBatcher::~WriteBatcher() {
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  for (Entry& entry : entries) {
    if (entry.open) commitOne(entry);
    entry.db->batcher_ = nullptr;
  }
}

WriteBatcher::Entry* WriteBatcher::find(Database& db) {
  for (Entry& entry : entries_) {
    if (entry.db == &db) return &entry;
  }
  return nullptr;
}

void WriteBatcher::attach(Database& db) {
  if (find(db) == nullptr) entries_.push_back(Entry{&db, false});
}

Status WriteBatcher::willWrite(Database& db) {
  Entry* entry = find(db);
  if (entry == nullptr) {
    entries_.push_back(Entry{&db, false});
    entry = &entries_.back();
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
    Status status = db.exec("BEGIN IMMEDIATE");
    if (!status) return status;
    entry->open = true;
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
  if (!db.inTransaction()) {
    return Status::error(db.path() +
                         ": the batch transaction was rolled back; its "
                         "writes are lost");
  }
  Status status = db.exec("COMMIT");
  if (status) return status;
  if (db.inTransaction()) db.exec("ROLLBACK");
  return Status::error(status.message() +
                       " (the batch's writes were rolled back)");
}

Status WriteBatcher::commitAll() {
  Status first = std::exchange(lost_, Status::ok());
  size_t failures = first.isOk() ? 0 : 1;
  bool failedBefore = false;
  for (Entry& entry : entries_) {
    // Writes lost on a database count against the databases after it; its
    // own later writes still commit.
    const bool lostHere = std::exchange(entry.lost, false);
    if (!entry.open) {
      failedBefore = failedBefore || lostHere;
      continue;
    }
    if (failedBefore) {
      entry.open = false;
      if (entry.db->inTransaction()) entry.db->exec("ROLLBACK");
      ++failures;
      if (first.isOk()) {
        first = Status::error(entry.db->path() +
                              ": the batch was rolled back after an earlier "
                              "database's commit failed");
      }
      continue;
    }
    Status status = commitOne(entry);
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

Status WriteBatcher::release(Database& db) {
  Status status = Status::ok();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->db != &db) continue;
    if (it->open) status = commitOne(*it);
    entries_.erase(it);
    break;
  }
  return status;
}

}  // namespace bbs
