/*
 * Runs jobs on worker threads and hands each completion back to the loop through asio::post. The
 * mutex guards the queue, the stop flag and the count of finished jobs not yet reported; inFlight_
 * needs no lock because only the loop thread touches it.
 */
#include "bbshost/runtime/worker_pool.h"

#include <algorithm>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace bbs {

WorkerPool::WorkerPool(asio::io_context& io, size_t threads) : io_(io) {
  // 0 becomes 1 and 100 becomes 64.
  const size_t count = std::clamp<size_t>(threads, 1, kMaxThreads);
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { workerLoop(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // Needs no lock: every worker has been joined.
  leftovers_.clear();
  // Done handlers already posted find the pool gone and do nothing.
  alive_.reset();
}

void WorkerPool::submit(std::function<void()> work,
                        std::function<void()> done) {
  ++inFlight_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{std::move(work), std::move(done)});
  }
  wake_.notify_one();
}

void WorkerPool::waitForFinished() {
  // With nothing in flight no worker would ever signal, and the wait would not end.
  if (inFlight_ == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return finishedUnreported_ > 0; });
}

void WorkerPool::workerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so no waiting job starts once the stop is set.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job.work();
    job.work = nullptr;
    // Held until after the post, so a woken waitForFinished() finds the done already queued.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      // What done holds is released on the loop thread, by the destructor.
      leftovers_.push_back(std::move(job.done));
      return;
    }
    ++finishedUnreported_;
    std::weak_ptr<bool> alive = alive_;
    asio::post(io_, [this, alive, done = std::move(job.done)] {
      if (alive.expired()) return;
      {
        // Released before done() runs, since done() may call submit(), which takes the same mutex.
        std::lock_guard<std::mutex> guard(mutex_);
        --finishedUnreported_;
      }
      --inFlight_;
      done();
    });
    finished_.notify_all();
  }
}

}  // namespace bbs
