// UploadWriter: the file of one client upload while it is received.
//
// open() makes a new file beside the target under a temporary name
// ("TARGET.partXXXXXX", mode 0600, never an existing file); write() appends
// the chunks as they come and refuses any byte past the size announced;
// finish() puts the file under the target's name only when every announced
// byte was written and synced, and removes it otherwise; discard() removes
// it. A file the upload replaces keeps a second name (priorFileName) until
// settle() learns whether the module took the new one: taken, the
// temporary and the second name go; not taken, the new file goes and the
// earlier one comes back. dropUnfinished() lets the temporary name go on
// its own, before the module's writes that take the file are committed
// (settle() then gets an empty one). A writer destroyed while its file is still
// open removes the file. A host that dies halfway leaves only ".part" names and
// the second name, which the next start-up clears (root_lock.h).
//
// Failures are logged without the file's content; a failed write is
// remembered (failed()) and the rest of the upload is counted but not
// written, so the client's stream stays in step. One thread at a time:
// finish() runs on the host's file worker while the connection does not
// touch the writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bbshost/util/status.h"

namespace bbs {

class UploadWriter {
 public:
  UploadWriter() = default;
  ~UploadWriter();
  UploadWriter(UploadWriter&& other) noexcept;
  UploadWriter& operator=(UploadWriter&& other) noexcept;
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;

  // A new temporary file for an upload of `announced` bytes into target.
  static Result<UploadWriter> open(const std::filesystem::path& target,
                                   uint64_t announced);

  // Appends bytes; false (nothing written) when they go past the size
  // announced. A write error marks the upload failed and still counts them.
  bool write(std::string_view bytes);
  // Whether every announced byte came and was written.
  bool whole() const { return !failed_ && received_ == announced_; }
  bool failed() const { return failed_; }
  uint64_t received() const { return received_; }
  uint64_t announced() const { return announced_; }

  // Makes a directory's names durable; true when they are.
  using DirectorySync =
      std::function<bool(const std::filesystem::path& directory)>;
  // Replaces the fsync of the target's directory in finish() (tests use it
  // to make the sync fail).
  void setDirectorySync(DirectorySync sync) {
    directorySync_ = std::move(sync);
  }

  // Syncs a whole file and gives it the target's name (the temporary name
  // still names it until settle()); true when it is in place, durably. An
  // upload that is not whole, or cannot be put in place, is removed, and a
  // file it replaced keeps its name.
  bool finish();
  // Removes the temporary file; the target keeps what it had.
  void discard();

  const std::filesystem::path& target() const { return target_; }
  const std::string& temporaryName() const { return temp_; }
  // The replaced file's second name; empty when there was none.
  const std::string& priorName() const { return prior_; }

  // Settles a finished upload once the module answered (see above).
  static void settle(const std::filesystem::path& received,
                     const std::string& unfinished, const std::string& prior,
                     bool taken);
  // Removes the temporary name that still names a received file, and makes
  // that durable.
  static void dropUnfinished(const std::filesystem::path& received,
                             const std::string& unfinished);

 private:
  std::filesystem::path target_;
  std::string temp_;
  std::string prior_;
  int fd_ = -1;
  uint64_t announced_ = 0;
  uint64_t received_ = 0;
  bool failed_ = false;
  DirectorySync directorySync_;
};

}  // namespace bbs
