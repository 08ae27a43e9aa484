/*
 * Joins a ZMODEM relay to the caller's line: binary() feeds it the caller's bytes and toCaller()
 * carries its output back. begin() does the real starting, before the program is on the stack, and
 * start() adds nothing. The relay reports the end to finished(), which posts done() to the event
 * loop to restore line input, tell the caller and remove the program.
 */
#include "bbshost/programs/transfer/download_program.h"

#include <asio/post.hpp>

#include "bbshost/runtime/host.h"

namespace bbs {

DownloadProgram::DownloadProgram(bbs::Caller& caller,
                                 transfer::ZmodemRelay::Download download,
                                 uint64_t size)
    : caller_(caller),
      download_(std::move(download)),
      size_(size),
      relay_(caller.host().io(), *this) {}

bool DownloadProgram::begin() {
  caller_.say("\nStart your ZMODEM download: " + download_.offeredName + ", " +
              std::to_string(size_) + " bytes. Ctrl-X five times cancels.\n");
  // Set before the relay starts, so that the first transfer bytes are not taken as lines.
  caller_.line().setInputMode(InputMode::binary);
  Status started = relay_.startDownload(download_);
  if (!started) {
    caller_.log("download: " + started.message());
    caller_.line().setInputMode(InputMode::lines);
    return false;
  }
  return true;
}

Next DownloadProgram::binary(std::string_view bytes) {
  relay_.fromCaller(bytes);
  return Next::stay();
}

size_t DownloadProgram::toCaller(std::string_view bytes) {
  return caller_.sendBinary(bytes);
}

void DownloadProgram::finished(const transfer::TransferReport& report) {
  // Never inside the relay's own call: the stack drops the program.
  std::weak_ptr<int> alive = alive_;
  // The report is copied because the reference may not outlast this call. The weak pointer expires
  // with the program, so a late handler does not touch a destroyed object.
  asio::post(caller_.host().io(), [this, alive, report] {
    if (!alive.expired()) done(report);
  });
}

void DownloadProgram::done(const transfer::TransferReport& report) {
  if (caller_.gone()) return;
  caller_.line().setInputMode(InputMode::lines);
  if (report.end == transfer::TransferEnd::complete) {
    caller_.say("\n" + transfer::ZmodemRelay::summaryLine(report));
  } else {
    caller_.say("\nThe download did not complete: " +
                transfer::ZmodemRelay::failureReason(report) + ".\n");
  }
  // Must stay last: ending the program can destroy this object.
  caller_.programs().end(this);
}

}  // namespace bbs
