// Checkpointer: runs the WAL checkpoints of the host's databases on a
// thread of its own, so that a commit on the event loop pays for its own
// WAL fsync only, never for copying the WAL back into the database file.
//
// The loop attaches a Database with Database::setCheckpointer (or
// watch()). That turns SQLite's automatic checkpoint off on the loop's
// connection (wal_autocheckpoint=0) and installs a WAL hook that tells the
// checkpointer after each commit how long the WAL is. The thread, on a
// connection of its own per file, runs PASSIVE checkpoints: when a WAL has
// reached kCheckpointPages pages, and every interval for a file that had
// commits since its last checkpoint. A PASSIVE checkpoint takes no lock a
// writer or reader of the loop waits for: it copies what no reader still
// needs and leaves the rest for the next time; SQLite restarts the WAL
// from its beginning at a later write once everything is copied.
// Durability does not depend on the checkpoint: a commit is durable once
// its WAL frames are synced, which stays on the committing call.
//
// Threads: watch(), unwatch(), requestNow() and the destructor are called
// on the loop thread; the WAL hook runs on it too. The thread touches only
// its own connections, and shares with the loop a mutex-guarded list of
// files. unwatch() (a Database closing) waits for a checkpoint of that file
// that is running at that moment, at most one checkpoint's time; nothing
// else on the loop ever waits for the thread. Destroying the checkpointer
// stops and joins the thread, and gives the Databases still attached back
// their automatic checkpoints. A failed checkpoint is retried at the next
// occasion; it loses nothing, since the WAL keeps every committed frame.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace bbs {

class Database;

class Checkpointer {
 public:
  // A WAL of this many pages is checkpointed at once (SQLite's own
  // automatic checkpoint uses the same size).
  static constexpr int kCheckpointPages = 1000;
  // What SQLite's automatic checkpoint is set back to on a connection
  // that leaves the checkpointer (SQLite's own default).
  static constexpr int kAutoCheckpointPages = 1000;

  explicit Checkpointer(
      std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer();

  void watch(Database& db);
  void unwatch(Database& db);

  // Asks for a checkpoint of every watched file with commits since its
  // last one, without waiting for it.
  void requestNow();

  // Checkpoints the thread has completed (every frame of the WAL copied)
  // and run at all, for tests and reports.
  uint64_t completed() const { return completed_.load(); }
  uint64_t attempts() const { return attempts_.load(); }

 private:
  struct File;
  static int walHook(void* arg, sqlite3* db, const char* name, int pages);
  void run();
  void checkpoint(File& file);

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards files_, wanted_, stop_
  std::condition_variable wake_;
  std::vector<std::shared_ptr<File>> files_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> attempts_{0};
};

}  // namespace bbs
