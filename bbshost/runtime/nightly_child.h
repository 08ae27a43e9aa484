// NightlyChild: runs the nightly routine as a child process,
// `PROGRAM cleanup ROOT`, so that a long sweep never stops the serving
// host's loop; the cleanup works on the same root beside a serving host
// and writes the same log lines (on the inherited stderr) and audit
// entries as a sweep in this process. Its standard output (the cleanup's
// own summary) is discarded; no other descriptor of this process reaches
// the child.
//
// start() spawns the child and watches it through a process descriptor on
// the loop; done(status) runs on the loop once the child has ended: ok for
// exit status 0, otherwise an error saying how it ended (the exit status
// or the signal). At most one child runs at a time. Destroying the object
// stops watching; a child still running finishes by itself.
//
// Loop thread only.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "bbshost/util/status.h"

namespace bbs {

class NightlyChild {
 public:
  explicit NightlyChild(asio::io_context& io) : io_(io) {}
  ~NightlyChild();
  NightlyChild(const NightlyChild&) = delete;
  NightlyChild& operator=(const NightlyChild&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Fails, with done never called, when a child is running already or the
  // program cannot be started.
  Status start(const std::filesystem::path& program,
               const std::filesystem::path& root,
               std::function<void(Status)> done);

 private:
  void reap();

  asio::io_context& io_;
  pid_t pid_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> watch_;
  std::function<void(Status)> done_;
};

}  // namespace bbs
