#include "bbshost/runtime/loop.h"

namespace bbs {

void Loop::post(std::function<void()> fn) {
  ready_.push_back(std::move(fn));
  if (drainPosted_) return;
  drainPosted_ = true;
  asio::post(io_, [this] { runReady(); });
}

void Loop::runReady() {
  drainPosted_ = false;
  // A module's status chain posts its next step from the last: a handler
  // and an empty poll of the sockets per event would cost more than the
  // event.
  const auto deadline = std::chrono::steady_clock::now() + kReadyBudget;
  while (runNextReady()) {
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!ready_.empty() && !drainPosted_) {
    drainPosted_ = true;
    asio::post(io_, [this] { runReady(); });
  }
}

bool Loop::runNextReady() {
  if (ready_.empty()) return false;
  std::function<void()> fn = std::move(ready_.front());
  ready_.pop_front();
  fn();
  if (afterEach_) afterEach_();
  return true;
}

}  // namespace bbs
