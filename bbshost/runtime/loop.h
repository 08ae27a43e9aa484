// Loop: the host's event loop (one asio::io_context) and the one queue of
// the host's own ready events (status events, completions, the start of a
// user's waiting work). Everything the host posts goes through it: post()
// for a ready event, defer() for a plain handler of the loop (a deferred
// close, a verdict that must not run inline).
//
// Ready events run in order from one posted handler, for at most
// kReadyBudget per loop turn, each followed by the hook given to
// setAfterEach (the commit pipeline's end of turn); then the sockets get
// their turn. Every method on the loop's thread, except defer(), which
// another thread may call too (it is asio::post, which is thread-safe:
// the WAL syncer tells the loop of its syncs that way). The Loop
// is declared first in its owner and destroyed last, after everything that
// posts to it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <functional>

namespace bbs {

class Loop {
 public:
  static constexpr std::chrono::microseconds kReadyBudget{250};

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& io() { return io_; }
  void setAfterEach(std::function<void()> fn) { afterEach_ = std::move(fn); }

  // Queues fn as a ready event.
  void post(std::function<void()> fn);
  // Runs fn from a handler of its own on the loop, never inline.
  void defer(std::function<void()> fn) { asio::post(io_, std::move(fn)); }
  // Runs the first ready event and the after-each hook; false when none is
  // queued.
  bool runNextReady();

 private:
  void runReady();

  asio::io_context io_;
  std::deque<std::function<void()>> ready_;
  bool drainPosted_ = false;
  std::function<void()> afterEach_;
};

}  // namespace bbs
