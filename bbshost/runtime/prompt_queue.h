// The prompts a module formatted and has not yet sent: a channel's, or the
// host's scratch queue for prompts formatted outside any channel.
//
// Modules append formatted prompts, then send (take) or clear what is
// queued. The queue holds at most kMaxBytes: a prompt that would pass that
// is dropped whole, so that a module looping on output cannot exhaust the
// host's memory, and what is queued stays whole prompts. Owned by the
// channel's state (or the host); single thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace bbs {

class PromptQueue {
 public:
  static constexpr size_t kMaxBytes = 1u << 20;

  void append(std::string_view text) {
    if (bytes_.size() + text.size() <= kMaxBytes) bytes_ += text;
  }
  // What is queued; the queue is empty afterwards.
  std::string take() { return std::exchange(bytes_, std::string()); }
  void clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

}  // namespace bbs
