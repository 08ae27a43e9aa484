// WalSyncer: makes committed transactions durable off the event loop.
//
// The host's databases commit with synchronous=NORMAL: COMMIT appends the
// transaction to the file's write-ahead log in the page cache and returns
// without an fsync (a process crash loses nothing; SQLite keeps the file
// consistent after a power loss too, since its checkpoints still sync).
// What is not yet on disk after such a commit is the commit itself, so
// output that reports it must wait for the log's fdatasync. The syncer runs
// those on a thread of its own: the loop submits a job per committed batch
// (a sequence number and the database files it committed on), the thread
// syncs each file's WAL in order and reports the job finished; the loop
// collects the outcomes in submission order and only then lets the
// batch's output go.
//
// A file whose WAL does not exist (checkpointed and removed by a last
// connection elsewhere) is synced itself. The first time the thread opens
// a WAL (a new file, or a new one after it was removed) it also syncs the
// directory, so that the log's name survives a power loss as well.
//
// Threads: submit(), collect(), drain(), inFlight() on the loop thread;
// notify (given to the constructor) runs on the syncer's thread after each
// job and must only hand the news to the loop (post a collect()). The
// destructor finishes every job submitted (durability at shut-down), then
// joins; it does not call notify for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

// fdatasync of path's WAL (path + "-wal"), or of path when it has none.
// For the rare sync the loop must make itself (a database closed with a
// batch open).
Status syncCommitted(const std::string& path);

class WalSyncer {
 public:
  struct Outcome {
    uint64_t sequence = 0;
    Status status;     // the first file that could not be synced
    std::string file;  // that file's database path; empty when ok
  };

  explicit WalSyncer(std::function<void()> notify);
  WalSyncer(const WalSyncer&) = delete;
  WalSyncer& operator=(const WalSyncer&) = delete;
  ~WalSyncer();

  // Queues the sync of files (database paths) as job `sequence`; sequences
  // grow with every call. An empty list finishes at once, in order.
  void submit(uint64_t sequence, std::vector<std::string> files);
  // The jobs finished since the last collect(), in submission order.
  std::vector<Outcome> collect();
  // Blocks until every submitted job has finished and its notify has run
  // (then collect() has them all).
  void drain();
  // Jobs submitted and not collected yet.
  size_t inFlight() const { return inFlight_; }
  // fdatasync calls made, for tests and reports.
  uint64_t syncs() const;

 private:
  struct Job {
    uint64_t sequence;
    std::vector<std::string> files;
  };
  struct OpenLog {
    int fd = -1;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  void run();
  Status syncFile(const std::string& path);

  std::function<void()> notify_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the thread: a job or the stop
  std::condition_variable finished_;  // drain(): a job finished
  std::deque<Job> queue_;             // guarded by mutex_
  std::vector<Outcome> done_;         // guarded by mutex_
  size_t running_ = 0;                // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  uint64_t syncs_ = 0;                // guarded by mutex_
  size_t inFlight_ = 0;               // loop thread only
  std::map<std::string, OpenLog> logs_;  // the syncer's thread only
  std::thread thread_;
};

}  // namespace bbs
