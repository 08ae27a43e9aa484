// MailStore: users' mailboxes and the mail engine behind mailSend.
//
// Mails live in table mail of host.db; an attachment travels as a copy of
// the file under ROOT/MAIL/, so a mail keeps its file whatever becomes of
// the file it was sent from. Each recipient's mails are numbered from 1 in
// the order they arrived. Used on the host's one thread and by the command
// line; borrows the Database, paths, accounts and audit trail, which must
// outlive it.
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
#include "host/records.h"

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

  enum class SendResult { taken, again, refused };

  MailStore(Database& db, const RootPaths& paths, AccountStore& accounts,
            AuditTrail& audit, size_t maxMailText);
  ~MailStore();
  static Status createSchema(Database& db);

  size_t maxMailText() const { return maxMailText_; }

  // --- Engine ---
  void prepare(void* engineBuffer);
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
  Result<StoredMail> sendHostMail(const HostMail& mail);

 private:
  // Numbers and stores the mail in one statement. The caller has called
  // willWrite() for it.
  Result<StoredMail> insert(StoredMail mail);
  Status tryBeginWrite(bool* busy);
  // The number the recipient's next mail gets, when this batch transaction
  // has numbered one for them already; else nothing.
  std::optional<int64_t> cachedNextNumber(const std::string& recipient) const;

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
