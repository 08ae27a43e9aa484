// ZmodemTransfer: one file received from a caller, or sent to one, with
// ZMODEM, through lrzsz's rz or sz run as a child process.
//
// start() runs rz, or sz with the name of the file to send (found on
// PATH=/usr/local/bin:/usr/bin:/bin, no shell), with --restricted in
// workDir: for receiving a fresh empty directory the caller's file alone
// goes into, for sending a fresh directory that holds the file under the
// name the caller's client is to see. Its standard input and output are pipes
// on the host's event loop (asio stream descriptors): fromCaller() hands it
// what the caller sends, toCaller gets what it answers; no thread blocks,
// other callers go on being served. Its standard error goes nowhere.
//
// It ends once, through done, with the outcome, once the child has gone and
// the caller's side has been quiet for half a second (what it still sends
// then, the rest of a cancelled file or ZMODEM's closing bytes, is dropped,
// so that it is never read as typed lines; at most ten seconds): rz exited with
// success and left exactly one regular file (further files of a batch are
// removed and said in the outcome), or sz exited with success, or a failure
// with its reason: rz failed (the caller cancelled, say), the file grew past
// maxBytes, no byte came for the idle time, the whole transfer took longer than
// the overall time, or cancel() was called (the caller hung up). On a failure
// rz is killed, and when the limits ended it the caller's ZMODEM is told to
// abort; nothing is left in workDir that the owner must not remove. The owner
// removes workDir. From the first start() on the process ignores SIGPIPE, so
// that a pipe whose reader has gone is a write error. The object may be
// destroyed at any time; a running rz is then killed and reaped, and done is
// not called. Host thread only.
#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bbshost/util/status.h"

namespace bbs {

struct TransferLimits {
  uint64_t maxBytes = 16u << 20;
  std::chrono::milliseconds overall{30 * 60'000};
  std::chrono::milliseconds idle{60'000};
};

struct TransferOutcome {
  bool ok = false;
  std::string reason;          // why it failed; empty when ok
  std::filesystem::path file;  // the received file, in workDir
  std::string senderName;      // its name as the sender gave it
  uint64_t size = 0;
  std::chrono::milliseconds took{0};
  size_t refused = 0;  // further files of a batch, removed
};

class ConfigFile;

// The [transfer] settings: max_upload_bytes (default 16 MiB), timeout_s
// (the whole transfer, default 1800) and idle_s (no byte from the caller,
// default 60). Errors name the file and line.
Result<TransferLimits> transferLimits(const ConfigFile& config);

// A fresh, empty directory ROOT/TEMP/KIND-XXXXXX (mode 0700) for one
// transfer; the caller removes it.
Result<std::filesystem::path> freshTransferDirectory(
    const std::filesystem::path& root, std::string_view kind);

// A file name as it may be shown to a module or offered to a caller:
// letters, digits, '.', '-' and '_' (anything else '_'), no leading dot, at
// most 64 characters.
std::string cleanTransferName(std::string_view name);

// "2.5 seconds, 40000 bytes a second".
std::string transferSpeedText(const TransferOutcome& outcome);

class ZmodemTransfer final {
 public:
  // sendName empty: receive; else the file in workDir to send.
  ZmodemTransfer(asio::io_context& io, std::filesystem::path workDir,
                 std::string sendName, TransferLimits limits,
                 std::function<void(std::string_view)> toCaller,
                 std::function<void(TransferOutcome)> done);
  ~ZmodemTransfer();
  ZmodemTransfer(const ZmodemTransfer&) = delete;
  ZmodemTransfer& operator=(const ZmodemTransfer&) = delete;

  Status start();
  void fromCaller(std::string_view bytes);
  void cancel(const std::string& reason);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bbs
