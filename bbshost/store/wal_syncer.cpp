/*
 * Syncs committed database files to disk on one background thread, fed by a queue and read back
 * through a list of outcomes. submit() queues a job and wakes run(), which syncs the job's files
 * with the mutex released, stores an Outcome and calls notify_; collect() takes what has been
 * stored. One worker on a first-in, first-out queue keeps outcomes in submission order.
 * syncCommitted() bypasses the queue and syncs on the calling thread.
 */
#include "bbshost/store/wal_syncer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace bbs {

namespace {

Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    return Status::error("cannot open " + path + " to sync it: " +
                         errnoText(errno));
  }
  Status status = Status::ok();
  if (::fdatasync(fd) != 0) {
    // The message is built before close(), which may overwrite errno.
    status = Status::error("cannot sync " + path + ": " + errnoText(errno));
  }
  ::close(fd);
  return status;
}

std::string directoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.db" has an empty parent path, which open() would reject.
  return dir.empty() ? "." : dir;
}

}  // namespace

Status syncCommitted(const std::string& path) {
  const std::string wal = path + "-wal";
  struct stat st {};
  if (::stat(wal.c_str(), &st) == 0) return syncPath(wal, O_RDONLY);
  return syncPath(path, O_RDONLY);
}

WalSyncer::WalSyncer(std::function<void()> notify)
    : notify_(std::move(notify)), thread_([this] { run(); }) {}

WalSyncer::~WalSyncer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // logs_ belongs to the syncer's thread, so it is touched here only after the join.
  for (auto& [path, log] : logs_) {
    if (log.fd >= 0) ::close(log.fd);
  }
}

void WalSyncer::submit(uint64_t sequence, std::vector<std::string> files) {
  ++inFlight_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{sequence, std::move(files)});
  }
  wake_.notify_one();
}

std::vector<WalSyncer::Outcome> WalSyncer::collect() {
  std::vector<Outcome> outcomes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes.swap(done_);
  }
  // The count is unsigned; the min keeps it from wrapping below zero.
  inFlight_ -= std::min(inFlight_, outcomes.size());
  return outcomes;
}

void WalSyncer::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A job being synced has already left queue_, so an empty queue alone does not mean the work is
  // done.
  finished_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

uint64_t WalSyncer::syncs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return syncs_;
}

void WalSyncer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and every job is done
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    Outcome outcome{job.sequence, Status::ok(), {}};
    uint64_t made = 0;
    for (const std::string& file : job.files) {
      Status status = syncFile(file);
      ++made;
      // A failure does not stop the job: if the second and third of three files fail, all three
      // are tried and the second is reported.
      if (!status && outcome.status.isOk()) {
        outcome.status = status;
        outcome.file = file;
      }
    }
    lock.lock();
    syncs_ += made;
    // Stored before notify_ runs, so a collect() it triggers finds this outcome.
    done_.push_back(std::move(outcome));
    const bool stopping = stopping_;
    lock.unlock();
    // The job counts as finished for drain() once the loop has been told.
    if (!stopping && notify_) notify_();
    lock.lock();
    --running_;
    finished_.notify_all();
  }
}

Status WalSyncer::syncFile(const std::string& path) {
  const std::string wal = path + "-wal";
  struct stat st {};
  if (::stat(wal.c_str(), &st) != 0) {
    // Only a missing WAL redirects the sync to the database file; after any other error the commit
    // may still sit in an unsynced WAL.
    if (errno != ENOENT) {
      return Status::error("cannot sync " + wal + ": " + errnoText(errno));
    }
    return syncPath(path, O_RDONLY);
  }
  OpenLog& log = logs_[path];
  // A recreated WAL has the same name but another inode, and syncing the old descriptor would miss
  // its commits.
  if (log.fd < 0 || log.device != static_cast<uint64_t>(st.st_dev) ||
      log.inode != static_cast<uint64_t>(st.st_ino)) {
    if (log.fd >= 0) ::close(log.fd);
    log.fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (log.fd < 0) {
      return Status::error("cannot open " + wal + " to sync it: " +
                           errnoText(errno));
    }
    log.device = static_cast<uint64_t>(st.st_dev);
    log.inode = static_cast<uint64_t>(st.st_ino);
    // A log new to this thread may be new on disk too: its name is made
    // durable once.
    Status dir = syncPath(directoryOf(path), O_RDONLY | O_DIRECTORY);
    if (!dir) return dir;
  }
  if (::fdatasync(log.fd) != 0) {
    return Status::error("cannot sync " + wal + ": " + errnoText(errno));
  }
  return Status::ok();
}

}  // namespace bbs
