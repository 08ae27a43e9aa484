// ZmodemRelay: one ZMODEM file transfer between a caller and lrzsz's rz
// (upload) or sz (download), run as a child process on the event loop.
//
// The relay owns the child and its working directory; the caller's
// transport stays with the owner, who hands the caller's bytes to
// fromCaller() and receives the child's bytes through Caller::toCaller(),
// raw (the owner does its own telnet escaping). No thread blocks: the
// child's pipes are asio stream descriptors on the owner's io_context.
//
// Upload: rz runs with --restricted in a fresh empty directory made under
// the given work directory. One file is taken: once the first file is
// closed it is moved out to a held name beside that directory and the
// directory is removed, so rz can create no further file and skips the
// rest of a batch. A file larger than limits.maxFileSize ends rz (the
// kernel's file size limit); the overall and the idle time limit, the
// caller's cancel (CAN bytes) and a hang-up end the transfer too. Only a
// complete transfer reports a held file; the owner then moves it to its
// final place with commitReceived() (fsync, rename, fsync of the
// directory) or leaves it, and the relay's destructor removes whatever is
// still held. Nothing is ever written under the final name by the relay.
//
// Download: sz sends one given file, offered under a given name (a link of
// that name in a fresh directory), with the same time limits.
//
// The end is reported once the child has gone and the caller's side has
// been quiet for half a second (at most ten seconds; at once after a
// hang-up): what the caller's program still sends then, the rest of a
// cancelled file or the sender's closing "OO", is dropped, so that its
// owner never reads it as typed input. The owner tells the caller what to
// do before starting; summaryLine() and failureReason() give the texts for
// the end. Caller::finished() is called once, from one of the relay's
// handlers (never from inside a call of the owner); the owner must not
// destroy the relay inside it (post the destruction). Every call happens
// on the io_context's thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/config/config_file.h"
#include "bbshost/transfer/child_process.h"
#include "bbshost/util/status.h"

namespace bbs::transfer {

// The folder under the host's root that holds the transfers' work
// directories (rz-XXXXXX, sz-XXXXXX) and held uploads (rz-XXXXXX.part).
inline constexpr const char* kTransferWorkFolder = "TEMP";

struct TransferLimits {
  uint64_t maxFileSize = 16 * 1024 * 1024;
  std::chrono::seconds overall{30 * 60};
  std::chrono::seconds idle{60};

  // The defaults with [transfer] max_upload_bytes (1..4 GiB), timeout_s
  // (10..86400) and idle_s (5..3600) applied; errors name file and line.
  static Result<TransferLimits> fromConfig(const ConfigFile& config);
};

enum class TransferEnd : uint8_t {
  complete,
  failed,     // the protocol broke off, or nothing was sent
  cancelled,  // the caller cancelled
  tooLarge,
  timedOut,
  idle,
  hungUp,
};

struct TransferReport {
  bool upload = true;
  TransferEnd end = TransferEnd::failed;
  std::string
      fileName;  // upload: the sender's name, cleaned; download: offered
  uint64_t size = 0;
  std::chrono::steady_clock::duration elapsed{};
  uint64_t maxFileSize = 0;
  std::string heldPath;     // upload, complete: the received file
  std::string senderName;   // upload: the name as the sender gave it, raw
  bool extraFiles = false;  // upload: the sender offered more than one
};

class ZmodemRelay final {
 public:
  class Caller {
   public:
    virtual ~Caller() = default;
    // Raw bytes for the caller; answers how many bytes the owner still
    // holds unsent. Above kCallerBacklog the relay stops reading from the
    // child until callerDrained().
    virtual size_t toCaller(std::string_view bytes) = 0;
    virtual void finished(const TransferReport& report) = 0;
  };
  static constexpr size_t kCallerBacklog = 256 * 1024;
  // Caller bytes waiting for the child beyond this end the transfer.
  static constexpr size_t kMaxPendingInput = 4 * 1024 * 1024;

  struct Upload {
    std::string workDirectory;  // on the filesystem of the final place
    TransferLimits limits;
    std::string program = "rz";
  };
  struct Download {
    std::string file;
    std::string offeredName;
    std::string workDirectory;
    TransferLimits limits;
    std::string program = "sz";
  };

  ZmodemRelay(asio::io_context& io, Caller& caller);
  ~ZmodemRelay();
  ZmodemRelay(const ZmodemRelay&) = delete;
  ZmodemRelay& operator=(const ZmodemRelay&) = delete;

  // An error means nothing was started and finished() will not be called.
  Status startUpload(const Upload& upload);
  Status startDownload(const Download& download);

  void fromCaller(std::string_view bytes);
  void callerDrained();
  // The caller is gone: nothing more is sent to it, and the child gets the
  // end of its input once it has what the caller sent before.
  void hangUp();
  bool active() const { return started_ && !finished_; }
  // The child is done and the end waits for the caller's side to be quiet.
  bool settling() const { return settling_; }

  // The line for the caller after the transfer, CR LF ended; a complete
  // transfer is named shownName (else the report's fileName).
  static std::string summaryLine(const TransferReport& report);
  static std::string summaryLine(const TransferReport& report,
                                 std::string_view shownName);
  // Why a transfer did not complete, as a clause ("the file is larger than
  // N bytes"); empty for a complete one.
  static std::string failureReason(const TransferReport& report);

 private:
  Status prepare(const std::string& workDirectory, const char* prefix);
  Status launch(const std::string& program,
                const std::vector<std::string>& arguments, uint64_t sizeLimit,
                const TransferLimits& limits);
  void readChild();
  void writeChild();
  void endChildInput();
  void watchFiles();
  void takeFirstFile(const std::string& name);
  void touch();
  void stop(TransferEnd reason, bool cancelCaller);
  void maybeFinish();
  void armSettle();
  void cleanUp();
  void rememberHeld();
  void dropHeld();

  asio::io_context& io_;
  Caller& caller_;
  ChildProcess child_;
  asio::steady_timer overall_;
  asio::steady_timer idle_;
  asio::steady_timer settle_;
  std::chrono::steady_clock::time_point settleUntil_{};
  bool settling_ = false;  // the child is done; the caller's side settles
  std::chrono::seconds idleLimit_{};
  std::chrono::steady_clock::time_point begun_{};
  std::chrono::steady_clock::time_point lastByte_{};

  TransferReport report_;
  std::string directory_;  // the child's working directory
  std::string held_;       // upload: where the first file is moved
  dev_t heldDevice_ = 0;   // and the file it names while the relay has it
  ino_t heldInode_ = 0;
  std::string linked_;  // download: the offered name's link
  int inotify_ = -1;
  std::string firstName_;
  bool firstTaken_ = false;
  bool extraFile_ = false;

  std::array<char, 16 * 1024> readBuffer_{};
  bool reading_ = false;
  bool paused_ = false;
  bool childOutputDone_ = false;
  std::string pending_;
  std::string writing_;
  bool childInputClosed_ = false;
  int cancelRun_ = 0;
  bool callerCancelled_ = false;

  bool started_ = false;
  bool finished_ = false;
  bool exited_ = false;
  ChildExit exit_;
  bool stopped_ = false;
  TransferEnd stopReason_ = TransferEnd::failed;
  bool hungUp_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ROOT/TEMP, made (mode 0700) when missing: the work directory for
// transfers, on the file system of the root.
Result<std::string> transferWorkDirectory(const std::string& root);

// True for the names of the relay's work directories in that folder
// (rz-XXXXXX, sz-XXXXXX); a start-up after a crash removes them.
bool isTransferWorkName(std::string_view name);

// Moves a received file to its final place: the file is synced, renamed
// over finalPath (on another file system copied to finalPath.part, synced
// and renamed) and the directory synced. On error the held file stays and
// nothing is left under finalPath.
Status commitReceived(const std::string& heldPath,
                      const std::string& finalPath);

// A sender's file name made fit for a 13-byte attachment name field: the
// part after the last '/', '\\' or ':', cut to 12 characters, upper case,
// characters other than A-Z 0-9 . - _ ~ replaced by '_', leading dots
// dropped.
std::string cleanFileName(std::string_view name);

// A sender's file name as a module is given it: the part after the last
// '/', '\\' or ':', control characters replaced by '_', at most 255
// bytes. Not cut to an attachment name: the module makes its own short
// form of a longer name.
std::string senderFileName(std::string_view name);

}  // namespace bbs::transfer
