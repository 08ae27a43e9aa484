// WorkerPool: a small pool of threads for the host's work that must not
// stop its event loop: hashing and verifying passwords (tens of
// milliseconds and of megabytes each at the interactive cost) and the
// final sync and rename of an upload.
//
// The loop submits a job: work, which runs on a worker thread and may touch
// only what it captured (a copy of the stored hash, the typed password, a
// file descriptor and paths), and done, which the pool then posts to the
// loop's io_context. Jobs start in submission order, at most `threads` at
// a time; a password job holds its hash's memory only while it runs.
//
// Threads: submit(), inFlight(), waitForFinished() and the destructor are
// called on the loop thread only; work runs on a worker; done runs on the
// loop, never inline in submit(). A caller whose state may be gone by then
// (a session that hung up) checks that itself in done.
//
// Stopping: the destructor drops jobs not yet started, waits for the ones
// running (one hash or one sync at most each), and makes sure that no done
// of any job runs afterwards, even one already posted to the io_context;
// what the dones held is released on the loop thread. The pool must be
// destroyed before that io_context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Asio is not included here: its configuration depends on what the
// standard library has defined before it, so it comes after that in the
// files that use it.
namespace asio {
class io_context;
}

namespace bbs {

class WorkerPool {
 public:
  static constexpr size_t kMaxThreads = 64;

  // threads: 1 to kMaxThreads (a value outside is clamped).
  WorkerPool(asio::io_context& io, size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void submit(std::function<void()> work, std::function<void()> done);

  // Jobs submitted whose done has not run yet.
  size_t inFlight() const { return inFlight_; }
  // Blocks until a worker has finished a job whose done is posted but has
  // not run yet; returns at once when there is one or when nothing is in
  // flight. For runUntilIdle: the loop polls, then waits here.
  void waitForFinished();

  size_t threads() const { return threads_.size(); }

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };
  void workerLoop();

  asio::io_context& io_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;      // workers: a job or the stop
  std::condition_variable finished_;  // the loop: a job finished
  std::deque<Job> queue_;
  std::vector<std::function<void()>> leftovers_;  // guarded by mutex_
  size_t finishedUnreported_ = 0;                 // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  size_t inFlight_ = 0;                           // loop thread only
  // Checked by every posted done on the loop; reset by the destructor.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bbs
