#include "bbshost/store/checkpointer.h"
#include "bbshost/util/log.h"

#include <sqlite3.h>

#include <cstdio>
#include <utility>

#include "bbshost/store/database.h"
#include "bbshost/store/write_batcher.h"

namespace bbs {

struct Checkpointer::File {
  Checkpointer* owner = nullptr;
  Database* db = nullptr;  // loop thread only
  std::string path;
  std::mutex busy;  // held while the thread checkpoints, and to close conn
  sqlite3* conn = nullptr;        // the thread's connection; guarded by busy
  bool gone = false;              // guarded by busy
  bool reported = false;          // guarded by busy
  std::atomic<bool> dirty{true};  // commits since the last full checkpoint
  std::atomic<bool> full{false};  // the WAL reached kCheckpointPages
};

Checkpointer::Checkpointer(std::chrono::milliseconds interval)
    : interval_(interval) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<File>> files = std::move(files_);
  for (const auto& file : files) {
    sqlite3_wal_hook(file->db->handle(), nullptr, nullptr);
    sqlite3_wal_autocheckpoint(file->db->handle(), kAutoCheckpointPages);
    file->db->checkpointer_ = nullptr;
    if (file->db->batcher() != nullptr) file->db->batcher()->relevel(*file->db);
    sqlite3_close_v2(file->conn);
    file->conn = nullptr;
  }
}

int Checkpointer::walHook(void* arg, sqlite3*, const char*, int pages) {
  auto* file = static_cast<File*>(arg);
  file->dirty.store(true);
  if (pages >= kCheckpointPages && !file->full.exchange(true)) {
    Checkpointer& owner = *file->owner;
    {
      std::lock_guard<std::mutex> lock(owner.mutex_);
      owner.wanted_ = true;
    }
    owner.wake_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::watch(Database& db) {
  if (db.checkpointer_ == this) return;
  if (db.checkpointer_ != nullptr) db.checkpointer_->unwatch(db);
  auto file = std::make_shared<File>();
  file->owner = this;
  file->db = &db;
  file->path = db.path();
  // Turning the automatic checkpoint off also removes SQLite's own WAL
  // hook, which ours replaces.
  sqlite3_wal_autocheckpoint(db.handle(), 0);
  sqlite3_wal_hook(db.handle(), &Checkpointer::walHook, file.get());
  db.checkpointer_ = this;
  if (db.batcher() != nullptr) db.batcher()->relevel(db);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(std::move(file));
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Checkpointer::unwatch(Database& db) {
  if (db.checkpointer_ != this) return;
  std::shared_ptr<File> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if ((*it)->db != &db) continue;
      file = std::move(*it);
      files_.erase(it);
      break;
    }
  }
  sqlite3_wal_hook(db.handle(), nullptr, nullptr);
  sqlite3_wal_autocheckpoint(db.handle(), kAutoCheckpointPages);
  db.checkpointer_ = nullptr;
  // Its own checkpoints must sync again.
  if (db.batcher() != nullptr) db.batcher()->relevel(db);
  if (file == nullptr) return;
  // Waits for a checkpoint of this file that is running now; the thread
  // never starts another once gone is set.
  std::lock_guard<std::mutex> busy(file->busy);
  file->gone = true;
  sqlite3_close_v2(file->conn);
  file->conn = nullptr;
}

void Checkpointer::requestNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point next = Clock::now() + interval_;
  while (!stop_) {
    wake_.wait_until(lock, next, [this] { return stop_ || wanted_; });
    if (stop_) break;
    bool periodic = Clock::now() >= next;
    if (periodic) next = Clock::now() + interval_;
    bool wanted = std::exchange(wanted_, false);
    std::vector<std::shared_ptr<File>> files = files_;
    lock.unlock();
    for (const auto& file : files) {
      bool full = file->full.exchange(false);
      if (full || ((periodic || wanted) && file->dirty.load())) {
        checkpoint(*file);
      }
    }
    files.clear();
    lock.lock();
  }
  // The connections of files still watched are closed by the destructor,
  // on the loop thread, after the join.
}

void Checkpointer::checkpoint(File& file) {
  std::lock_guard<std::mutex> busy(file.busy);
  if (file.gone) return;
  // Cleared first, so that a commit during the checkpoint marks it again.
  file.dirty.store(false);
  auto fail = [&](int rc) {
    file.dirty.store(true);
    // A busy file is checkpointed again later; anything else is reported.
    if (Database::errorCodeOf(rc) != ErrorCode::busy && !file.reported) {
      file.reported = true;
      logFormat(LogLevel::warning, "checkpoint of %s failed: %s\n",
                file.path.c_str(),
                file.conn != nullptr ? sqlite3_errmsg(file.conn)
                                     : sqlite3_errstr(rc));
    }
    sqlite3_close_v2(file.conn);
    file.conn = nullptr;
  };
  if (file.conn == nullptr) {
    int rc =
        sqlite3_open_v2(file.path.c_str(), &file.conn,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
    // The first read makes the connection see that the file is in WAL
    // mode; a checkpoint on a connection that never read is a no-op.
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(file.conn,
                        "PRAGMA synchronous=FULL; "
                        "SELECT 1 FROM sqlite_master LIMIT 1",
                        nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      fail(rc);
      return;
    }
  }
  int logFrames = 0;
  int copiedFrames = 0;
  int rc = sqlite3_wal_checkpoint_v2(
      file.conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames);
  attempts_.fetch_add(1);
  if (rc != SQLITE_OK) {
    fail(rc);
    return;
  }
  file.reported = false;
  if (copiedFrames < logFrames) {
    // A reader still needed the rest; try again at the next occasion.
    file.dirty.store(true);
    return;
  }
  completed_.fetch_add(1);
}

}  // namespace bbs
