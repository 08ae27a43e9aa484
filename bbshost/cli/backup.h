// Hot backups of a root and their restore: `bbshost backup ROOT DEST` and
// `bbshost restore DEST ROOT`.
//
// backupRoot copies a root while `bbshost serve` serves it. The databases
// are the SQLite files at the root's top level (host.db with mails and the
// audit trail, USERS.DAT with the modules' marks, each module's data file);
// every other regular file below the root is copied as a file (bbshost.conf,
// the modules' message and definition files, tls/ and ssh/ keys, the
// modules' attachment files, the mail attachment copies under MAIL/), with
// its permission bits (keys stay 0600). Left out: bbshost.lock, SQLite's
// -wal/-shm/-journal files, TEMP/, unfinished transfers ("NAME.part",
// "NAME.partXXXXXX") and an unsettled upload's final name (a second link
// of its .partXXXXXX file; the file it replaces, "NAME.prior", is copied
// under NAME instead).
//
// Order, and why the copy is consistent. The host commits its databases in
// one order (mails before the marks that record them, an identifier
// counter before the mailing filed under it) and a file a mail or a mailing
// names is in place before the row that names it is committed, and removed
// only after that row is gone. A copy of each database taken at a
// different moment could pair a mark with a mail store that lacks the
// mail, or a counter with a mailing above it. So:
//  1. Every file is copied first, each one's identity (device, inode, size,
//     modification time) noted from the descriptor it was read from.
//  2. The cut: one connection per database takes each write lock without
//     waiting (BEGIN IMMEDIATE, no busy wait; when one is busy all are let
//     go and it tries again a moment later, for at most kCutTimeout), and
//     while all are held a second connection per database begins a read
//     snapshot; then the locks go. No commit can fall between the
//     snapshots, so together they are the root's committed state at one
//     instant, after a whole commit of the host: the state a crash at that
//     instant would leave. The host's own writes wait at most the few
//     statements the cut takes.
//  3. Straight after the cut the root is walked again: a file whose
//     identity is unchanged since its copy was that file at the cut; a file
//     that is new is opened at once and copied; a file that is gone was
//     removed after its copy began and its copy stays (a row of the
//     snapshot may name it); a file replaced meanwhile makes the cut be
//     taken again (at most kCutAttempts times; after that the later file is
//     kept and reported). An upload still being settled at the cut (its
//     final name still a second link of its .partXXXXXX file) may already
//     be named by a committed row: the host settles it once that commit is
//     synced, so the cut is taken again after a short pause until no upload
//     is unsettled (for at most kUnsettledWaits pauses; after that the
//     upload is left out, as a start-up would leave it, and reported).
//  4. Each snapshot is copied with SQLite's online backup API and checked
//     with PRAGMA integrity_check.
//  5. Every attachment copy a mail of the copied host.db names must be in
//     the backup; one that is not is taken from the live root, and one that
//     vanished is reported (the backup still completes, and the result says
//     so).
//  6. The file BACKUP is written last (after every file and directory was
//     synced): a directory without it is no complete backup.
// DEST must not exist or be empty; it is made with mode 0700. On a failure
// what was written under DEST is removed.
//
// restoreRoot refuses onto a root that a serving host holds (the same
// flock on ROOT/bbshost.lock that `serve` takes, held by the restore until
// it is done, so no serve can start meanwhile), refuses a backup without
// BACKUP or with a database that fails integrity_check, and refuses a root
// that holds anything but bbshost.lock unless `replace` is set. It copies
// the backup into a fresh directory inside the root, and only when that is
// complete and synced removes what the root held (but the lock file) and
// moves the copy into place. A failure before that leaves the root as it
// was.
//
// Both run on the calling thread, open their own SQLite connections and
// write messages only to the given stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

inline constexpr const char* kBackupMarkerName = "BACKUP";
inline constexpr std::chrono::seconds kCutTimeout{60};
inline constexpr int kCutAttempts = 3;
inline constexpr int kUnsettledWaits = 200;
inline constexpr std::chrono::milliseconds kUnsettledPause{10};

struct BackupReport {
  size_t databases = 0;
  size_t files = 0;
  // Files a copied row names that were gone before they could be copied,
  // and files kept in their later form after kCutAttempts cuts.
  std::vector<std::string> missing;
  std::vector<std::string> changed;
  // Uploads still unsettled after kUnsettledWaits pauses, left out.
  std::vector<std::string> unsettled;
};

Result<BackupReport> backupRoot(const std::filesystem::path& root,
                                const std::filesystem::path& dest);

struct RestoreReport {
  size_t databases = 0;
  size_t files = 0;
};

Result<RestoreReport> restoreRoot(const std::filesystem::path& backup,
                                  const std::filesystem::path& root,
                                  bool replace);

}  // namespace bbs
