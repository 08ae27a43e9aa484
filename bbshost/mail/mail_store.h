// MailStore: users' mailboxes and the mail engine behind mailSend.
//
// Mails live in table mail of host.db; an attachment travels as a copy of
// the file under ROOT/MAIL/, so a mail keeps its file whatever becomes of
// the file it was sent from. Each recipient's mails are numbered from 1 in
// the order they arrived.
//
// Counts. For every source the store counts the mails stored, the first
// readings and the return receipts sent (table mail_source_stats), in the
// same transaction as the change they count, so the counts outlive the
// mails and the mailing; a table added to an older host.db starts from the
// mails it holds.
//
// Sources. A module names where a mail comes from (setSource, the host's
// mailSource) between prepare and send: its tag and an identifier. The
// store records both with the mail and keeps at most one mail per module,
// source and recipient (a unique index): a send for a recipient who holds
// one already stores nothing and answers `duplicate`, before any file is
// copied. The mails of one source share one copy of its attachment
// (table attachment_copy names it, with the size and modification time
// the source file had); a later mail reuses it while the source file is
// unchanged, and the copy is removed with the last mail whose file_path
// names it. Mails without a source get a copy each, as before. host.db
// commits before the user database that holds the modules' marks, so a
// mark never counts a mail that was not stored (write_batcher.h). Used on the
// host's one thread and by the command line; borrows the Database, paths,
// accounts and audit trail, which must outlive it.
//
// The engine (prepare/send) works in the module's 512-byte engine buffer,
// which holds a SendContext. send() may answer `again`:
//   - while a large attachment is being copied, kCopyChunk bytes per call;
//     the mail row is written only once the copy is complete, so a
//     half-copied file never appears as a mail;
//   - when host.db is locked by another process (SQLITE_BUSY).
// A repeated send() with the same buffer continues where the last one
// stopped; it neither restarts the copy nor stores the mail twice. A mail
// to a user-id that has no account is dropped with the audit entry
// "Mail refused" and answered `refused`, which the host reports to the
// module as taken, so the module does not offer it for ever.
//
// Files copied for a send that never finished (the module re-prepared the
// buffer, or the buffer was freed, e.g. when the user hung up) are removed
// by forget(), which the host calls for every block it frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/util/status.h"
#include "interface/records.h"

namespace bbs {

class AccountStore;
class AuditTrail;
class Database;
class RootPaths;

struct StoredMail {
  int64_t id = 0;      // global id (rowid)
  int64_t number = 0;  // per recipient, from 1
  std::string sender;
  std::string recipient;
  std::string topic;
  std::string distribution;
  std::string attachmentName;
  uint16_t date = 0;  // packed
  uint16_t time = 0;  // packed
  uint32_t flags = 0;
  std::string body;
  std::string filePath;  // relative to the root ("MAIL/..."); "" = no file
  int64_t fileSize = 0;
  bool read = false;
  bool receiptSent = false;
  std::string created;  // "YYYY-MM-DD HH:MM:SS"
  // Where the mail came from (mailSource): the module's tag in upper case
  // and its source identifier; "" for mails sent without a source.
  std::string sourceModule;
  int64_t sourceId = 0;
};

// What became of the mails of one source, counted as they happen and kept
// when the mails or the source are deleted.
struct SourceCounts {
  int64_t produced = 0;  // mails stored
  int64_t read = 0;      // of those, read by their recipient (first reading)
  int64_t receipts = 0;  // return receipts sent for them
  std::string lastSent;  // "YYYY-MM-DD HH:MM:SS" of the last mail stored
};

// A mail the host itself sends (return receipts, notices): no attachment.
struct HostMail {
  std::string sender;
  std::string recipient;
  std::string topic;
  std::string body;
};

class MailStore {
 public:
  static constexpr size_t kEngineBufferSize = 512;
  static constexpr size_t kCopyChunk = 1u << 20;

  // Longest module tag a source may name, with its NUL.
  static constexpr size_t kSourceTagCapacity = 16;

  // duplicate: the recipient already holds a mail of the buffer's source;
  // nothing was stored.
  enum class SendResult { taken, again, refused, duplicate };

  MailStore(Database& db, const RootPaths& paths, AccountStore& accounts,
            AuditTrail& audit, size_t maxMailText);
  ~MailStore();
  static Status createSchema(Database& db);
  // Brings a mail table made by an earlier version up to date (source
  // columns and their unique index, shared attachment copies); idempotent.
  static Status upgradeSchema(Database& db);

  size_t maxMailText() const { return maxMailText_; }

  // --- Engine ---
  void prepare(void* engineBuffer);
  // Names the source of the mail the prepared buffer will send; false (and
  // nothing recorded) for an unprepared buffer, a send already under way,
  // or a tag that is empty or longer than kSourceTagCapacity - 1.
  bool setSource(void* engineBuffer, std::string_view module, int32_t sourceId);
  SendResult send(void* engineBuffer, const host::MailHeader& header,
                  const char* body, const char* attachmentDosPath);
  // The block at p is about to be freed: drops an unfinished copy kept
  // for it. Harmless for any other block.
  void forget(const void* p);
  // Runs after each mail is stored (for `bbshost logon`'s report).
  void setObserver(std::function<void(const StoredMail&)> observer);
  // For tests: copy step size (at least 1 byte).
  void setCopyChunk(size_t bytes) { copyChunk_ = bytes == 0 ? 1 : bytes; }

  // --- Mailboxes ---
  Result<std::vector<StoredMail>> list(std::string_view userId);
  // The mail, or nullopt; markRead sets its read flag.
  Result<std::optional<StoredMail>> read(std::string_view userId,
                                         int64_t number, bool markRead);
  // Removes the mail and its file; false when there was none.
  Result<bool> remove(std::string_view userId, int64_t number);
  Status markReceiptSent(std::string_view userId, int64_t number);
  // The counts of a source (table mail_source_stats); nullopt when no mail
  // of it was ever stored.
  Result<std::optional<SourceCounts>> sourceCounts(std::string_view module,
                                                   int64_t sourceId);
  // True when the recipient holds a mail of the module's source.
  Result<bool> holds(std::string_view module, int64_t sourceId,
                     std::string_view recipient);
  // Removes the attachment copies under MAIL/ that no mail refers to (a
  // crash between placing a copy and committing its mail leaves one) and
  // the shared-copy records without a mail; returns the removed files'
  // names ("MAIL/..."). Takes host.db's write lock through the batch.
  Result<std::vector<std::string>> removeUnreferencedCopies();
  Result<StoredMail> sendHostMail(const HostMail& mail);

 private:
  // Adds one to a count of the mail's source, when it has one.
  Status countForSource(const StoredMail& mail, const char* column);
  // Numbers and stores the mail in one statement. The caller has called
  // willWrite() for it.
  Result<StoredMail> insert(StoredMail mail);
  Status tryBeginWrite(bool* busy);
  // The number the recipient's next mail gets, when this batch transaction
  // has numbered one for them already; else nothing.
  std::optional<int64_t> cachedNextNumber(const std::string& recipient) const;
  // Puts the source's stored copy into the buffer when the source file is
  // unchanged since it was made; false when there is none to share.
  Result<bool> findSharedCopy(void* engineBuffer);
  Status recordCopy(std::string_view module, int64_t sourceId,
                    const std::string& file, int64_t fileSize,
                    int64_t sourceSize, int64_t sourceMtime);
  Result<bool> fileReferenced(const std::string& file);
  Status forgetCopy(const std::string& file);

  Database& db_;
  const RootPaths& paths_;
  AccountStore& accounts_;
  AuditTrail& audit_;
  size_t maxMailText_;
  size_t copyChunk_ = kCopyChunk;
  std::function<void(const StoredMail&)> observer_;
  std::map<const void*, std::string> partFiles_;  // buffer -> part file
  // Last number given per recipient (upper-cased) in the batch transaction
  // of numbersGeneration_; a removed mail clears it.
  std::map<std::string, int64_t> lastNumbers_;
  uint64_t numbersGeneration_ = 0;
};

}  // namespace bbs
