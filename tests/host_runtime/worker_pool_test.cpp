// WorkerPool: work runs off the loop thread, its done on the loop and
// never inline; a pool that is destroyed runs no done afterwards, not even
// one already posted, and lets go of what its jobs held. And the setting
// that sizes the host's password pool.
#include "bbshost/runtime/worker_pool.h"

#include "bbshost/config/config_file.h"
#include "bbshost/runtime/host.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace bbs {
namespace {

// Runs the loop until cond holds, waiting on the pool between polls.
void runUntil(asio::io_context& io, WorkerPool& pool,
              const std::function<bool()>& cond) {
  while (!cond()) {
    io.restart();
    if (io.poll() == 0) pool.waitForFinished();
  }
}

TEST(WorkerPool, WorkRunsOffTheLoopAndDoneOnItInOrderOfSubmission) {
  asio::io_context io;
  WorkerPool pool(io, 1);
  const std::thread::id loop = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<std::thread::id> workThreads(3), doneThreads(3);
  for (int i = 0; i < 3; ++i) {
    pool.submit([&, i] { workThreads[i] = std::this_thread::get_id(); },
                [&, i] {
                  doneThreads[i] = std::this_thread::get_id();
                  order.push_back(i);
                });
  }
  // Nothing inline: no done ran inside submit().
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(pool.inFlight(), 3u);
  runUntil(io, pool, [&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool.inFlight(), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(workThreads[i], loop);
    EXPECT_EQ(doneThreads[i], loop);
  }
}

TEST(WorkerPool, SeveralThreadsWorkAtOnce) {
  asio::io_context io;
  WorkerPool pool(io, 2);
  EXPECT_EQ(pool.threads(), 2u);
  // Each work waits for the other to have started: this finishes only when
  // two run at the same time.
  std::promise<void> first, second;
  auto firstStarted = first.get_future().share();
  auto secondStarted = second.get_future().share();
  int done = 0;
  pool.submit(
      [&] {
        first.set_value();
        secondStarted.wait();
      },
      [&] { ++done; });
  pool.submit(
      [&] {
        second.set_value();
        firstStarted.wait();
      },
      [&] { ++done; });
  runUntil(io, pool, [&] { return done == 2; });
}

TEST(WorkerPool, ThreadCountIsClamped) {
  asio::io_context io;
  EXPECT_EQ(WorkerPool(io, 0).threads(), 1u);
  EXPECT_EQ(WorkerPool(io, 1000).threads(), WorkerPool::kMaxThreads);
}

TEST(WorkerPool, DestroyedPoolRunsNoDoneAndReleasesItsJobs) {
  asio::io_context io;
  auto pool = std::make_unique<WorkerPool>(io, 1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  // The first job finishes and its done is posted; the second job's work
  // waits until the pool is going away, so it is running (or queued) when
  // the destructor begins.
  pool->submit([] {}, [&ran, held] { ran = true; });
  pool->waitForFinished();
  std::promise<void> release;
  auto released = release.get_future().share();
  pool->submit([released] { released.wait(); }, [&ran, held] { ran = true; });
  pool->submit([] {}, [&ran, held] { ran = true; });
  held.reset();
  std::thread releaser([&release] { release.set_value(); });
  pool.reset();
  releaser.join();
  io.restart();
  io.poll();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace bbs

namespace bbs {
namespace {

TEST(PasswordWorkersSetting, DefaultsToTwoAndRefusesValuesOutOfRange) {
  struct Case {
    const char* text;
    std::optional<size_t> workers;  // nothing: refused
  };
  const Case cases[] = {
      {"[host]\n", 2},
      {"[host]\npassword_workers = 1\n", 1},
      {"[host]\npassword_workers = 64\n", 64},
      {"[host]\npassword_workers = 0\n", std::nullopt},
      {"[host]\npassword_workers = 65\n", std::nullopt},
      {"[host]\npassword_workers = two\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = ConfigFile::parse(c.text, "bbshost.conf");
    ASSERT_TRUE(config.isOk()) << config.status().message();
    auto settings = readHostSettings(config.value());
    ASSERT_EQ(settings.isOk(), c.workers.has_value())
        << settings.status().message();
    if (c.workers) {
      EXPECT_EQ(settings->passwordWorkers, *c.workers);
    } else {
      EXPECT_NE(settings.status().message().find("password_workers"),
                std::string::npos)
          << settings.status().message();
    }
  }
}

}  // namespace
}  // namespace bbs
