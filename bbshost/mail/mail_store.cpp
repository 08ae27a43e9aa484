/*
 * Keeps users' mail in the host database and attachments as files under MAIL/. A module's mail
 * passes through send(), which is called again with the same engine buffer while it answers
 * "again"; the buffer carries the progress, and partFiles_ remembers the file an unfinished send
 * owns. The attachment is copied in pieces, then the write lock is taken, the copy gets its final
 * name and insert() stores and numbers the row. Mails of one source share a copy, so remove()
 * deletes a file only when its last mail is gone. Counts per source live in a table of their own,
 * raised by insert(), read() and markReceiptSent().
 */
#include "bbshost/mail/mail_store.h"
#include "bbshost/util/log.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/text/dates.h"

namespace bbs {
namespace {

// On a little-endian machine the bytes in memory read M, A, I, L. A buffer without this value has
// no send in progress: setSource() refuses it and send() prepares it anew. Every finished send
// writes zero here.
constexpr uint32_t kContextMagic = 0x4c49414du;  // "MAIL"
// A busy host.db is answered with "call again" after this short wait, so
// the event loop neither stalls nor spins while another process writes.
constexpr int kSendBusyTimeoutMs = 10;

// From kFresh a send goes to kNoFile, kShared or kCopying. kCopying becomes kCopied at the end of
// the file, or kNoFile when the copy fails; kCopied becomes kPlaced under the write lock. kShared
// falls back to kFresh when the shared file is gone by then.
enum Phase : uint32_t {
  kFresh = 0,
  kCopying = 1,
  kCopied = 2,
  kPlaced = 3,
  kNoFile = 4,
  kShared = 5,  // the source's stored copy, made for an earlier mail
};

// The progress of one send between calls. It is moved in and out of the engine buffer with memcpy,
// so it must stay a plain structure without pointers or owning members, and no alignment of the
// buffer is assumed.
struct SendContext {
  uint32_t magic;
  uint32_t phase;
  uint64_t copied;
  char fileStem[40];  // random hex name of the copy under MAIL/
  uint32_t hasSource;
  int32_t sourceId;
  char sourceModule[MailStore::kSourceTagCapacity];
  // The attachment as it was when its copy began; a later mail of the same
  // source shares the copy only while the file is still the same.
  int64_t sourceSize;
  // In nanoseconds as mtimeOf() returns it, or -1 when the file's state could not be read.
  int64_t sourceMtime;
};
static_assert(sizeof(SendContext) <= MailStore::kEngineBufferSize,
              "the send context must fit the module's engine buffer");

// The engine buffer is the module's memory: read its texts within bounds.
std::string_view sourceTag(const SendContext& ctx) {
  return std::string_view(ctx.sourceModule,
                          strnlen(ctx.sourceModule, sizeof ctx.sourceModule));
}

// Fixed-size header fields may be filled to the last byte without a terminator; strnlen stops at
// the capacity, so such a text is taken whole and nothing beyond it is read.
std::string boundedText(const char* text, size_t capacity) {
  return std::string(text, strnlen(text, capacity));
}

// The name while copying. The sweep in removeUnreferencedCopies() looks only at names ending in
// ".ATT", so it passes over a half-written copy.
std::string partName(const SendContext& ctx) {
  return std::string("MAIL/") + ctx.fileStem + ".part";
}
std::string finalName(const SendContext& ctx) {
  return std::string("MAIL/") + ctx.fileStem + ".ATT";
}

// Turns 12 random bytes into 24 hex digits, which with the terminator take 25 of the 40
// characters. The static runs sodium_init() once, before the first random bytes are drawn; it
// returns 1 when the library was already set up, hence the test for >= 0.
void newStem(SendContext& ctx) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  char* out = ctx.fileStem;
  for (unsigned char b : bytes) {
    // The size 3 is two digits and a terminator, which the next pair overwrites: byte 10 gives
    // "0a".
    std::snprintf(out, 3, "%02x", b);
    out += 2;
  }
  *out = '\0';
}

constexpr size_t kStemLength = 24;

// The stem of a copy's name "MAIL/<24 hex digits>.ATT", or false.
bool stemOf(const std::string& path, char (&stem)[40]) {
  // 5 characters for "MAIL/", 24 digits and 4 for ".ATT" make 33. The exact length also keeps the
  // reads below within the path.
  if (path.size() != 5 + kStemLength + 4 || !path.starts_with("MAIL/") ||
      !path.ends_with(".ATT")) {
    return false;
  }
  // Digits alone leave no room for a slash or a dot in the stem, so finalName() builds exactly the
  // same path from it again.
  for (size_t i = 5; i < 5 + kStemLength; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(path[i])) == 0) return false;
  }
  std::memcpy(stem, path.data() + 5, kStemLength);
  stem[kStemLength] = '\0';
  return true;
}

// Seconds and nanoseconds in one number, so two changes within one second still differ: 1 s and 5
// ns give 1000000005.
int64_t mtimeOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
         info.st_mtim.tv_nsec;
}

// The column numbers follow the order of kColumns, and the statement must stand on a row. A mail
// without a source keeps an empty sourceModule, which is how the other methods recognise it.
StoredMail readRow(Statement& stmt) {
  StoredMail mail;
  mail.id = stmt.columnInt64(0);
  mail.number = stmt.columnInt64(1);
  mail.sender = stmt.columnText(2);
  mail.recipient = stmt.columnText(3);
  mail.topic = stmt.columnText(4);
  mail.distribution = stmt.columnText(5);
  mail.attachmentName = stmt.columnText(6);
  mail.date = static_cast<uint16_t>(stmt.columnInt64(7));
  mail.time = static_cast<uint16_t>(stmt.columnInt64(8));
  mail.flags = static_cast<uint32_t>(stmt.columnInt64(9));
  std::vector<uint8_t> body = stmt.columnBlob(10);
  mail.body.assign(body.begin(), body.end());
  mail.filePath = stmt.columnIsNull(11) ? "" : stmt.columnText(11);
  mail.fileSize = stmt.columnInt64(12);
  mail.read = stmt.columnInt64(13) != 0;
  mail.receiptSent = stmt.columnInt64(14) != 0;
  mail.created = stmt.columnText(15);
  if (!stmt.columnIsNull(16)) {
    mail.sourceModule = stmt.columnText(16);
    mail.sourceId = stmt.columnInt64(17);
  }
  return mail;
}

// readRow() reads these by position. A new column goes at the end, with its index added there; one
// put in the middle would shift all that follow.
constexpr const char* kColumns =
    "id, number, sender, recipient, topic, distribution, attachment_name, "
    "date, time, flags, body, file_path, file_size, read, receipt_sent, "
    "created, source_module, source_id";

}  // namespace

MailStore::MailStore(Database& db, const RootPaths& paths,
                     AccountStore& accounts, AuditTrail& audit,
                     size_t maxMailText)
    : db_(db),
      paths_(paths),
      accounts_(accounts),
      audit_(audit),
      maxMailText_(maxMailText) {}

// Deletes the files of sends that were never finished. Entries of stored mails have already been
// erased from partFiles_ by send(), so their attachments stay.
MailStore::~MailStore() {
  for (auto& [buffer, name] : partFiles_) {
    std::error_code ignored;
    auto mapped = paths_.map(name);
    if (mapped) std::filesystem::remove(mapped.value(), ignored);
  }
}

// Creates the table in its basic shape and lets upgradeSchema() add the rest, so a new database
// and an existing one take the same path. NOCASE on the recipient makes the numbering and the
// look-ups ignore the case of ASCII letters.
Status MailStore::createSchema(Database& db) {
  Status created = db.exec(
      "CREATE TABLE IF NOT EXISTS mail("
      " id INTEGER PRIMARY KEY,"
      " recipient TEXT NOT NULL COLLATE NOCASE,"
      " number INTEGER NOT NULL,"
      " sender TEXT NOT NULL,"
      " topic TEXT NOT NULL,"
      " distribution TEXT NOT NULL,"
      " attachment_name TEXT NOT NULL,"
      " date INTEGER NOT NULL,"
      " time INTEGER NOT NULL,"
      " flags INTEGER NOT NULL,"
      " body BLOB NOT NULL,"
      " file_path TEXT,"
      " file_size INTEGER NOT NULL DEFAULT 0,"
      " read INTEGER NOT NULL DEFAULT 0,"
      " receipt_sent INTEGER NOT NULL DEFAULT 0,"
      " created TEXT NOT NULL,"
      " UNIQUE(recipient, number))");
  if (!created) return created;
  return upgradeSchema(db);
}

// Brings an existing mail table up to date. The source columns come first, because both the
// filling of the counts and the index below name them. Each step looks for what is there already,
// so it can run at each start.
Status MailStore::upgradeSchema(Database& db) {
  bool hasSource = false;
  {
    auto info = db.prepare("PRAGMA table_info(mail)");
    if (!info) return info.status();
    for (;;) {
      Statement::Step step = info->step();
      if (step == Statement::Step::done) break;
      if (step == Statement::Step::error) return info->error();
      // Column 1 of a table_info row is the column's name.
      if (info->columnText(1) == "source_module") hasSource = true;
    }
  }
  if (!hasSource) {
    // Mails already stored get NULL in both columns and so belong to no source.
    Status added = db.exec(
        "ALTER TABLE mail ADD COLUMN source_module TEXT COLLATE NOCASE;"
        "ALTER TABLE mail ADD COLUMN source_id INTEGER");
    if (!added) return added;
  }
  bool hasCounts = false;
  {
    // The table is looked up instead of created with IF NOT EXISTS, because the INSERT that fills
    // it may run only once: a second run would meet its own primary keys.
    auto table = db.prepare(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
        "'mail_source_stats'");
    if (!table) return table.status();
    Statement::Step step = table->step();
    if (step == Statement::Step::error) return table->error();
    hasCounts = step == Statement::Step::row;
  }
  if (!hasCounts) {
    // The counts start from the mails still stored: a source with three mails, two of them read
    // and one with a receipt, begins at 3, 2 and 1.
    Status counts = db.exec(
        "CREATE TABLE mail_source_stats("
        " source_module TEXT NOT NULL COLLATE NOCASE,"
        " source_id INTEGER NOT NULL,"
        " produced INTEGER NOT NULL DEFAULT 0,"
        " read INTEGER NOT NULL DEFAULT 0,"
        " receipts INTEGER NOT NULL DEFAULT 0,"
        " last_sent TEXT NOT NULL DEFAULT '',"
        " PRIMARY KEY(source_module, source_id)) WITHOUT ROWID;"
        "INSERT INTO mail_source_stats SELECT source_module, source_id,"
        " COUNT(*), SUM(read != 0), SUM(receipt_sent != 0), MAX(created)"
        " FROM mail WHERE source_module IS NOT NULL"
        " GROUP BY source_module, source_id");
    if (!counts) return counts;
  }
  // The unique index allows a source one mail per recipient. SQLite treats NULLs in a unique index
  // as different, so mails without a source never collide. The index on file_path serves
  // fileReferenced().
  return db.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS mail_source"
      " ON mail(source_module, source_id, recipient);"
      "CREATE INDEX IF NOT EXISTS mail_file ON mail(file_path);"
      "CREATE TABLE IF NOT EXISTS attachment_copy("
      " source_module TEXT NOT NULL COLLATE NOCASE,"
      " source_id INTEGER NOT NULL,"
      " file_path TEXT NOT NULL,"
      " file_size INTEGER NOT NULL,"
      " source_size INTEGER NOT NULL,"
      " source_mtime INTEGER NOT NULL,"
      " PRIMARY KEY(source_module, source_id))");
}

// The observer is called by send() and sendHostMail() after the row is stored, with the number
// filled in. A new observer replaces the former one; an empty one turns the calls off.
void MailStore::setObserver(std::function<void(const StoredMail&)> observer) {
  observer_ = std::move(observer);
}

// Gives up the file of an unfinished send, whether it still has its ".part" name or already the
// final one. A buffer without an entry is left alone, so a shared copy, which is never entered,
// survives.
void MailStore::forget(const void* p) {
  auto it = partFiles_.find(p);
  if (it == partFiles_.end()) return;
  auto mapped = paths_.map(it->second);
  std::error_code ignored;
  if (mapped) std::filesystem::remove(mapped.value(), ignored);
  partFiles_.erase(it);
}

// Starts a new send in this buffer. A file left by an abandoned send at the same address is
// deleted first, since the new context would otherwise overwrite the only other trace of it. Any
// source set before is cleared, so setSource() must come afterwards.
void MailStore::prepare(void* engineBuffer) {
  if (engineBuffer == nullptr) return;
  forget(engineBuffer);
  SendContext ctx{};
  ctx.magic = kContextMagic;
  ctx.phase = kFresh;
  std::memcpy(engineBuffer, &ctx, sizeof ctx);
}

// Ties the prepared send to a source, which makes it subject to the duplicate check and to sharing
// of the copy. It works only while the phase is kFresh, that is before send() has chosen what to
// do with the file.
bool MailStore::setSource(void* engineBuffer, std::string_view module,
                          int32_t sourceId) {
  // A name as long as the capacity is refused too, so a zero byte always follows the text.
  if (engineBuffer == nullptr || module.empty() ||
      module.size() >= kSourceTagCapacity) {
    return false;
  }
  SendContext ctx;
  std::memcpy(&ctx, engineBuffer, sizeof ctx);
  if (ctx.magic != kContextMagic || ctx.phase != kFresh) return false;
  ctx.hasSource = 1;
  ctx.sourceId = sourceId;
  std::memset(ctx.sourceModule, 0, sizeof ctx.sourceModule);
  for (size_t i = 0; i < module.size(); ++i) {
    ctx.sourceModule[i] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(module[i])));
  }
  std::memcpy(engineBuffer, &ctx, sizeof ctx);
  return true;
}

// Tells whether this recipient already has the mail of this source. The columns compare without
// regard to case; a database error is returned as such and never as "no".
Result<bool> MailStore::holds(std::string_view module, int64_t sourceId,
                              std::string_view recipient) {
  auto found = db_.cached(
      "SELECT 1 FROM mail WHERE source_module = ?1 AND source_id = ?2 AND "
      "recipient = ?3");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  stmt.bind(1, module);
  stmt.bind(2, sourceId);
  stmt.bind(3, recipient);
  return stmt.hasRow();
}

// Looks for a copy an earlier mail of the source left. It reads the source and the attachment's
// size and time from the engine buffer, so send() must save them first. On success the stem, size
// and phase are written back; otherwise the buffer is unchanged.
Result<bool> MailStore::findSharedCopy(void* engineBuffer) {
  SendContext ctx;
  std::memcpy(&ctx, engineBuffer, sizeof ctx);
  std::string path;
  int64_t size = 0;
  {
    auto found = db_.cached(
        "SELECT file_path, file_size, source_size, source_mtime FROM "
        "attachment_copy WHERE source_module = ?1 AND source_id = ?2");
    if (!found) return found.status();
    Statement& stmt = found->statement();
    stmt.bind(1, sourceTag(ctx));
    stmt.bind(2, static_cast<int64_t>(ctx.sourceId));
    Statement::Step step = stmt.step();
    if (step == Statement::Step::error) return stmt.error();
    if (step == Statement::Step::done) return false;
    path = stmt.columnText(0);
    size = stmt.columnInt64(1);
    // A different size or time means the file was changed since: a new copy is made, and
    // recordCopy() then replaces this row.
    if (stmt.columnInt64(2) != ctx.sourceSize ||
        stmt.columnInt64(3) != ctx.sourceMtime) {
      return false;
    }
  }
  auto copy = paths_.map(path);
  std::error_code error;
  // The recorded copy must still be there in its full length, under a name that the stem can
  // rebuild. Anything else leads to a fresh copy, not to an error.
  if (!copy || !stemOf(path, ctx.fileStem) ||
      std::filesystem::file_size(copy.value(), error) !=
          static_cast<uintmax_t>(size) ||
      error) {
    return false;
  }
  ctx.phase = kShared;
  ctx.copied = static_cast<uint64_t>(size);
  std::memcpy(engineBuffer, &ctx, sizeof ctx);
  return true;
}

Status MailStore::tryBeginWrite(bool* busy) {
  *busy = false;
  // The timeout belongs to the whole connection, so it is shortened for this one attempt and set
  // back whether or not the lock was obtained; no return may come in between.
  sqlite3_busy_timeout(db_.handle(), kSendBusyTimeoutMs);
  Status status = db_.willWrite();
  // Lets the caller tell a lock held by another process, which is ordinary and not logged, from a
  // real failure.
  if (!status) *busy = status.is(ErrorCode::busy);
  sqlite3_busy_timeout(db_.handle(), Database::kBusyTimeoutMs);
  return status;
}

// Advances the send as far as one call may. Work is done on a local copy of the context; only what
// save() writes back is known to the next call. "again" also covers database errors, so nothing is
// lost while the database is unavailable.
MailStore::SendResult MailStore::send(void* engineBuffer,
                                      const host::MailHeader& header,
                                      const char* body,
                                      const char* attachmentDosPath) {
  if (engineBuffer == nullptr) return SendResult::refused;
  SendContext ctx;
  std::memcpy(&ctx, engineBuffer, sizeof ctx);
  // A buffer never prepared, or one whose send has ended, begins a new send without a source.
  // Calling again after "taken" therefore stores a second mail.
  if (ctx.magic != kContextMagic) {
    prepare(engineBuffer);
    std::memcpy(&ctx, engineBuffer, sizeof ctx);
  }
  auto save = [&] { std::memcpy(engineBuffer, &ctx, sizeof ctx); };

  const std::string recipient =
      boundedText(header.recipient, sizeof header.recipient);
  const std::string sender = boundedText(header.sender, sizeof header.sender);
  auto account = accounts_.storedUserId(recipient);
  if (!account) {
    logFormat(LogLevel::warning, "mail: %s\n",
              account.status().message().c_str());
    return SendResult::again;
  }
  // The refusal is final only once the write could begin and the audit entry was added. While the
  // database is busy the caller gets "again" and the same check is made anew.
  if (!account->has_value()) {
    bool busy = false;
    if (!tryBeginWrite(&busy)) return SendResult::again;
    audit_.add("Mail refused",
               "to " + recipient + " from " + sender + ": no such user");
    forget(engineBuffer);
    ctx.magic = 0;
    save();
    return SendResult::refused;
  }

  const std::string source =
      attachmentDosPath == nullptr
          ? std::string()
          : boundedText(attachmentDosPath, host::kTransferPathCapacity);
  // The look-up spares a duplicate the copy of its file. Without a file the
  // unique index refuses a duplicate by itself (see after insert), and the
  // common new mail costs one index search less.
  if (ctx.hasSource != 0 && ctx.phase == kFresh && !source.empty()) {
    auto held = holds(sourceTag(ctx), ctx.sourceId, account->value());
    if (!held) {
      if (!held.status().is(ErrorCode::busy)) {
        logFormat(LogLevel::warning, "mail: %s\n",
                  held.status().message().c_str());
      }
      return SendResult::again;
    }
    if (held.value()) {
      // No file has been started in this phase, so clearing the magic is enough and there is
      // nothing to forget.
      ctx.magic = 0;
      save();
      return SendResult::duplicate;
    }
  }

  // Chooses the way for the attachment once; the result is saved, so later calls skip this block.
  // A missing path, or one that is not a regular file, gives a mail without a file.
  if (ctx.phase == kFresh) {
    auto mapped =
        source.empty()
            ? Result<std::filesystem::path>(Status::error("no attachment"))
            : paths_.map(source);
    std::error_code error;
    if (mapped && std::filesystem::is_regular_file(mapped.value(), error)) {
      // Size and time are taken before the first byte is copied. If the file changes during the
      // copy, the recorded values no longer match it and later mails do not share that copy.
      ctx.sourceSize = static_cast<int64_t>(
          std::filesystem::file_size(mapped.value(), error));
      ctx.sourceMtime = mtimeOf(mapped.value());
      // findSharedCopy() reads these values from the engine buffer and writes its result there,
      // hence the save here and the reload after it.
      save();
      bool shared = false;
      if (ctx.hasSource != 0) {
        auto found = findSharedCopy(engineBuffer);
        if (!found) return SendResult::again;
        shared = found.value();
        std::memcpy(&ctx, engineBuffer, sizeof ctx);
      }
      if (!shared) {
        newStem(ctx);
        ctx.phase = kCopying;
        ctx.copied = 0;
        // Entered before the file exists, so from its first byte on it can be deleted by forget()
        // or the destructor.
        partFiles_[engineBuffer] = partName(ctx);
      }
    } else {
      ctx.phase = kNoFile;
    }
    save();
  }

  // Copies at most copyChunk_ bytes per call and then returns, so a large attachment does not hold
  // up the event loop. Both files are opened anew each time; ctx.copied is the only position kept.
  if (ctx.phase == kCopying) {
    auto from = paths_.map(source);
    auto to = paths_.map(partName(ctx));
    bool failed = !from || !to;
    bool complete = false;
    if (!failed) {
      int in = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
      int out = ::open(to->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      failed = in < 0 || out < 0;
      if (!failed) {
        // Cuts the copy to the bytes already counted, so the piece is written directly behind them
        // and nothing left from an earlier write remains after it.
        failed = ::ftruncate(out, static_cast<off_t>(ctx.copied)) != 0;
        std::vector<char> chunk(copyChunk_);
        size_t got = 0;
        // pread may deliver less than asked for, so it is repeated until the piece is full or the
        // file ends.
        while (!failed && got < chunk.size()) {
          ssize_t n = ::pread(in, chunk.data() + got, chunk.size() - got,
                              static_cast<off_t>(ctx.copied + got));
          if (n < 0) failed = true;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (!failed && got > 0 &&
            ::pwrite(out, chunk.data(), got, static_cast<off_t>(ctx.copied)) !=
                static_cast<ssize_t>(got)) {
          failed = true;
        }
        if (!failed) {
          ctx.copied += got;
          // A piece that is not full marks the end. With pieces of 4096 bytes, a file of 10000
          // takes 4096, 4096 and 1808; one of 8192 needs a third call that reads nothing.
          complete = got < chunk.size();
          // The data is forced to disk before the copy can get its final name and a mail that
          // refers to it.
          if (complete && ::fdatasync(out) != 0) failed = true;
        }
      }
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    }
    if (failed) {
      logFormat(LogLevel::warning,
                "mail: cannot copy attachment %s; the mail goes "
                "without its file\n",
                source.c_str());
      // The mail matters more than its file: the partial copy is deleted and the send goes on in
      // this same call without an attachment.
      forget(engineBuffer);
      ctx.phase = kNoFile;
      save();
    } else if (!complete) {
      save();
      return SendResult::again;
    } else {
      ctx.phase = kCopied;
      save();
    }
  }

  // The write lock is taken before a copy is placed under its final name,
  // so that a placed copy without its mail exists only while this process
  // holds the lock, or after a failure; the start-up sweep relies on it.
  bool busy = false;
  // If the lock is not to be had, the saved phase stays, so a finished copy is not made a second
  // time.
  Status begun = tryBeginWrite(&busy);
  if (!begun) {
    if (!busy) {
      logFormat(LogLevel::warning, "mail: %s\n", begun.message().c_str());
    }
    return SendResult::again;
  }

  if (ctx.phase == kShared) {
    auto copy = paths_.map(finalName(ctx));
    std::error_code error;
    if (!copy || !std::filesystem::is_regular_file(copy.value(), error)) {
      // Removed with its last mail since it was chosen: copy afresh.
      ctx.phase = kFresh;
      save();
      return SendResult::again;
    }
  }

  if (ctx.phase == kCopied) {
    auto from = paths_.map(partName(ctx));
    auto to = paths_.map(finalName(ctx));
    std::error_code error;
    // Both names lie in MAIL/, so this changes only the name and copies no data. On failure the
    // phase remains kCopied and the next call tries the renaming again.
    if (from && to) std::filesystem::rename(from.value(), to.value(), error);
    if (!from || !to || error) {
      logFormat(LogLevel::warning, "mail: cannot place attachment copy\n");
      return SendResult::again;
    }
    // The entry now names the final file: the sweep passes over it while the mail is not yet
    // stored, and forget() still deletes it if the send is given up.
    partFiles_[engineBuffer] = finalName(ctx);
    ctx.phase = kPlaced;
    save();
  }

  StoredMail mail;
  mail.sender = sender;
  // The user id as the account has it, not as the module spelled it.
  mail.recipient = account->value();
  mail.topic = boundedText(header.topic, sizeof header.topic);
  mail.distribution =
      boundedText(header.distribution, sizeof header.distribution);
  mail.attachmentName =
      boundedText(header.attachmentName, sizeof header.attachmentName);
  mail.date = header.date;
  mail.time = header.time;
  mail.flags = header.flags;
  mail.body = body == nullptr ? "" : boundedText(body, maxMailText_);
  if (ctx.hasSource != 0) {
    mail.sourceModule = sourceTag(ctx);
    mail.sourceId = ctx.sourceId;
  }
  if (ctx.phase == kPlaced || ctx.phase == kShared) {
    mail.filePath = finalName(ctx);
    mail.fileSize = static_cast<int64_t>(ctx.copied);
  } else {
    // The module may have set the flag for a file that could not be found or copied; the stored
    // mail must not announce one it lacks.
    mail.flags &= ~host::kMailHasFile;
  }
  auto stored = insert(std::move(mail));
  if (!stored && ctx.hasSource != 0) {
    // Another process may have stored the same source's mail meanwhile.
    auto held = holds(sourceTag(ctx), ctx.sourceId, account->value());
    if (held && held.value()) {
      // Deletes the copy this send placed. A shared one has no entry in partFiles_ and stays with
      // the mails that use it.
      forget(engineBuffer);
      ctx.magic = 0;
      save();
      return SendResult::duplicate;
    }
  }
  if (!stored) {
    if (!stored.status().is(ErrorCode::busy)) {
      logFormat(LogLevel::warning, "mail: %s\n",
                stored.status().message().c_str());
    }
    // A placed copy keeps its phase and its entry, so the next call goes straight on to storing
    // the mail.
    return SendResult::again;
  }
  // The copy now belongs to the mail, and later mails of the source share it.
  partFiles_.erase(engineBuffer);
  // Only a newly placed copy is recorded; a shared one already has its row. If recording fails the
  // mail is kept all the same, and the next one of the source simply makes its own copy.
  if (ctx.phase == kPlaced && ctx.hasSource != 0) {
    Status kept = recordCopy(sourceTag(ctx), ctx.sourceId, stored->filePath,
                             stored->fileSize, ctx.sourceSize, ctx.sourceMtime);
    if (!kept) {
      logFormat(LogLevel::warning, "mail: %s\n", kept.message().c_str());
    }
  }
  ctx.magic = 0;
  save();
  if (observer_) observer_(stored.value());
  return SendResult::taken;
}

namespace {

// Folds just the ASCII letters, as NOCASE does in the table, so "bob" and "BOB" share one series
// of numbers. Lower and upper case lie 32 apart: 97 becomes 65.
std::string numbersKey(const std::string& recipient) {
  std::string key = recipient;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return key;
}

}  // namespace

std::optional<int64_t> MailStore::cachedNextNumber(
    const std::string& recipient) const {
  // A noted number counts only inside a batch transaction and under the write generation it was
  // noted in; otherwise other writes may have come between and the table must be asked. A last
  // number of 7 gives 8.
  if (db_.batcher() == nullptr || !db_.inTransaction() ||
      db_.writeGeneration() != numbersGeneration_) {
    return std::nullopt;
  }
  auto it = lastNumbers_.find(numbersKey(recipient));
  if (it == lastNumbers_.end()) return std::nullopt;
  return it->second + 1;
}

// The callers take the write lock first. The mail returned has its id, number and creation time
// filled in.
Result<StoredMail> MailStore::insert(StoredMail mail) {
  // One statement numbers and stores the mail, so it is atomic by itself
  // (inside the batch's transaction or in its own); no savepoint needed.
  // A single VALUES row with a scalar subquery needs no temporary table,
  // unlike INSERT ... SELECT from the same table or RETURNING (which costs
  // more than a second lookup). Inside one batch transaction the write lock
  // keeps others out, so after the recipient's first mail the next number
  // is known and the mail is stored with it in one plain statement.
  const std::optional<int64_t> known = cachedNextNumber(mail.recipient);
  // The known number is parameter 15, so parameters 1 to 14 mean the same in both texts and are
  // bound once below. For a recipient without mail COALESCE turns the missing maximum into 0, and
  // the first number is 1.
  auto found = db_.cached(
      known ? "INSERT INTO mail(recipient, number, sender, topic, "
              "distribution, attachment_name, date, time, flags, body, "
              "file_path, file_size, created, source_module, source_id) "
              "VALUES(?1, ?15, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
              "?13, ?14)"
            : "INSERT INTO mail(recipient, number, sender, topic, "
              "distribution, attachment_name, date, time, flags, body, "
              "file_path, file_size, created, source_module, source_id) "
              "VALUES(?1, (SELECT COALESCE(MAX(number), 0) + 1 FROM mail "
              "WHERE recipient = ?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11, ?12, ?13, ?14)");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  mail.created = currentTimestampText();
  stmt.bind(1, mail.recipient);
  stmt.bind(2, mail.sender);
  stmt.bind(3, mail.topic);
  stmt.bind(4, mail.distribution);
  stmt.bind(5, mail.attachmentName);
  stmt.bind(6, static_cast<int64_t>(mail.date));
  stmt.bind(7, static_cast<int64_t>(mail.time));
  stmt.bind(8, static_cast<int64_t>(mail.flags));
  stmt.bindBlob(9, mail.body.data(), mail.body.size());
  if (mail.filePath.empty()) {
    stmt.bindNull(10);
  } else {
    stmt.bind(10, mail.filePath);
  }
  stmt.bind(11, mail.fileSize);
  stmt.bind(12, mail.created);
  // NULL, not an empty text, keeps the mail out of the unique source index.
  if (mail.sourceModule.empty()) {
    stmt.bindNull(13);
    stmt.bindNull(14);
  } else {
    stmt.bind(13, mail.sourceModule);
    stmt.bind(14, mail.sourceId);
  }
  if (known) stmt.bind(15, *known);
  // A second mail of the same source to the same recipient fails here on the unique index; send()
  // then finds out with holds() and reports a duplicate.
  if (stmt.step() != Statement::Step::done) return stmt.error();
  // The id column is the table's rowid. It is fetched right after the INSERT, before another
  // statement on this connection can change it.
  mail.id = sqlite3_last_insert_rowid(db_.handle());
  if (!mail.sourceModule.empty()) {
    // The first mail of a source creates its row with produced at 1 and the other counts at 0;
    // each later one adds 1 and replaces the time of the last sending.
    auto counted = db_.cached(
        "INSERT INTO mail_source_stats(source_module, source_id, produced, "
        "last_sent) VALUES(?1, ?2, 1, ?3) ON CONFLICT(source_module, "
        "source_id) DO UPDATE SET produced = produced + 1, last_sent = "
        "excluded.last_sent");
    if (!counted) return counted.status();
    Statement& stats = counted->statement();
    stats.bind(1, mail.sourceModule);
    stats.bind(2, mail.sourceId);
    stats.bind(3, mail.created);
    if (Status status = stats.run(); !status) return status;
  }
  if (known) {
    mail.number = *known;
  } else {
    // The subquery chose the number inside SQLite, so it is read back through the id.
    auto number = db_.cached("SELECT number FROM mail WHERE id = ?1");
    if (!number) return number.status();
    Statement& read = number->statement();
    read.bind(1, mail.id);
    switch (read.step()) {
      case Statement::Step::row:
        break;
      case Statement::Step::done:
        return Status::error(db_.path() + ": the stored mail vanished");
      case Statement::Step::error:
        return read.error();
    }
    mail.number = read.columnInt64(0);
  }
  // Outside a batch nothing is noted, since another process may store mail before the next call.
  // When the write generation has changed, all noted numbers are dropped before this one is
  // entered.
  if (db_.batcher() != nullptr && db_.inTransaction()) {
    if (db_.writeGeneration() != numbersGeneration_) {
      lastNumbers_.clear();
      numbersGeneration_ = db_.writeGeneration();
    }
    lastNumbers_[numbersKey(mail.recipient)] = mail.number;
  }
  return mail;
}

// Returns the user's mails in the order of their numbers, bodies included, and marks none as read.
// An error half way gives no partial list.
Result<std::vector<StoredMail>> MailStore::list(std::string_view userId) {
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM mail WHERE recipient = ? ORDER BY number";
  auto found = db_.cached(sql);
  if (!found) return found.status();
  Statement& stmt = found->statement();
  stmt.bind(1, userId);
  std::vector<StoredMail> mails;
  for (;;) {
    Statement::Step step = stmt.step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return stmt.error();
    mails.push_back(readRow(stmt));
  }
  return mails;
}

// An unknown number is an empty optional, not an error. The inner block ends the query before the
// row is updated.
Result<std::optional<StoredMail>> MailStore::read(std::string_view userId,
                                                  int64_t number,
                                                  bool markRead) {
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM mail WHERE recipient = ? AND number = ?";
  StoredMail mail;
  {
    auto found = db_.cached(sql);
    if (!found) return found.status();
    Statement& stmt = found->statement();
    stmt.bind(1, userId);
    stmt.bind(2, number);
    Statement::Step step = stmt.step();
    if (step == Statement::Step::error) return stmt.error();
    if (step == Statement::Step::done) return std::optional<StoredMail>();
    mail = readRow(stmt);
  }
  // A mail already marked is not written again, so opening it once more takes no write lock and
  // adds nothing to the source's read count.
  if (markRead && !mail.read) {
    Status status = db_.willWrite();
    if (!status) return status;
    auto update = db_.cached("UPDATE mail SET read = 1 WHERE id = ?");
    if (!update) return update.status();
    update->statement().bind(1, mail.id);
    status = update->statement().run();
    if (!status) return status;
    mail.read = true;
    status = countForSource(mail, "read");
    if (!status) return status;
  }
  return std::optional<StoredMail>(std::move(mail));
}

// Deletes the mail and, with the last mail that uses it, the attachment. Returns false when the
// user has no mail of that number.
Result<bool> MailStore::remove(std::string_view userId, int64_t number) {
  auto found = read(userId, number, false);
  if (!found) return found.status();
  if (!found->has_value()) return false;
  Status status = db_.willWrite();
  if (!status) return status;
  auto stmt = db_.cached("DELETE FROM mail WHERE id = ?");
  if (!stmt) return stmt.status();
  // The highest number may be gone: the next one is looked up again.
  lastNumbers_.clear();
  stmt->statement().bind(1, found->value().id);
  status = stmt->statement().run();
  if (!status) return status;
  const std::string& file = found->value().filePath;
  if (!file.empty()) {
    // Asked after the row is deleted, so only other mails count. Of three mails sharing a copy,
    // the first two deletions leave the file and the third removes it.
    auto referenced = fileReferenced(file);
    if (!referenced) return referenced.status();
    if (!referenced.value()) {
      // The record goes before the file, so that findSharedCopy() no longer offers it. If deleting
      // the file fails, the mail is still gone and removeUnreferencedCopies() can take the
      // leftover.
      status = forgetCopy(file);
      if (!status) return status;
      auto mapped = paths_.map(file);
      std::error_code ignored;
      if (mapped) std::filesystem::remove(mapped.value(), ignored);
    }
  }
  return true;
}

Result<bool> MailStore::fileReferenced(const std::string& file) {
  auto found = db_.cached("SELECT 1 FROM mail WHERE file_path = ? LIMIT 1");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  stmt.bind(1, file);
  return stmt.hasRow();
}

Status MailStore::forgetCopy(const std::string& file) {
  auto stmt = db_.cached("DELETE FROM attachment_copy WHERE file_path = ?");
  if (!stmt) return stmt.status();
  stmt->statement().bind(1, file);
  return stmt->statement().run();
}

// There is one row per source, so a newer copy replaces the record of an older one. The older file
// stays as long as mails refer to it.
Status MailStore::recordCopy(std::string_view module, int64_t sourceId,
                             const std::string& file, int64_t fileSize,
                             int64_t sourceSize, int64_t sourceMtime) {
  auto stmt = db_.cached(
      "INSERT OR REPLACE INTO attachment_copy(source_module, source_id, "
      "file_path, file_size, source_size, source_mtime) VALUES(?, ?, ?, ?, "
      "?, ?)");
  if (!stmt) return stmt.status();
  Statement& insert = stmt->statement();
  insert.bind(1, module);
  insert.bind(2, sourceId);
  insert.bind(3, file);
  insert.bind(4, fileSize);
  insert.bind(5, sourceSize);
  insert.bind(6, sourceMtime);
  return insert.run();
}

Result<std::vector<std::string>> MailStore::removeUnreferencedCopies() {
  // Under the write lock: a copy placed by a running sender has its mail
  // stored in the same locked transaction (see send()).
  Status status = db_.willWrite();
  if (!status) return status;
  // The NULLs of mails without a file must be left out: with a single NULL in the list, NOT IN is
  // never true and no row would be deleted.
  status = db_.exec(
      "DELETE FROM attachment_copy WHERE file_path NOT IN (SELECT file_path "
      "FROM mail WHERE file_path IS NOT NULL)");
  if (!status) return status;
  auto dir = paths_.map("MAIL");
  if (!dir) return dir.status();
  std::vector<std::string> removed;
  std::error_code error;
  std::filesystem::directory_iterator it(dir.value(), error);
  if (error) return removed;  // no mail directory: nothing to remove
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".ATT") || !it->is_regular_file(error)) continue;
    const std::string file = "MAIL/" + name;
    // The entries are keyed by buffer address, so the name has to be searched for among the
    // values.
    if (partFiles_.end() !=
        std::find_if(partFiles_.begin(), partFiles_.end(),
                     [&](const auto& entry) { return entry.second == file; })) {
      continue;  // a send of this process still holds it
    }
    auto referenced = fileReferenced(file);
    if (!referenced) return referenced.status();
    if (referenced.value()) continue;
    std::error_code ignored;
    // Only files that were really deleted are reported; one that could not be is left for a later
    // sweep.
    if (std::filesystem::remove(it->path(), ignored)) removed.push_back(file);
  }
  if (error) return Status::error(dir->string() + ": " + error.message());
  return removed;
}

Status MailStore::markReceiptSent(std::string_view userId, int64_t number) {
  // The old state is read before the update, because afterwards it could no longer be seen whether
  // this receipt is the first.
  auto found = read(userId, number, false);
  if (!found) return found.status();
  Status status = db_.willWrite();
  if (!status) return status;
  auto stmt = db_.cached(
      "UPDATE mail SET receipt_sent = 1 WHERE recipient = ? AND number = ?");
  if (!stmt) return stmt.status();
  stmt->statement().bind(1, userId);
  stmt->statement().bind(2, number);
  status = stmt->statement().run();
  if (!status) return status;
  // A repeated call, or a number the user does not have, succeeds without touching the source's
  // counts.
  if (!found->has_value() || found->value().receiptSent) return Status::ok();
  return countForSource(found->value(), "receipts");
}

Status MailStore::countForSource(const StoredMail& mail, const char* column) {
  if (mail.sourceModule.empty()) return Status::ok();
  // column is one of this file's own names, never outside input.
  auto stmt =
      db_.cached(std::string("UPDATE mail_source_stats SET ") + column + " = " +
                 column + " + 1 WHERE source_module = ?1 AND source_id = ?2");
  if (!stmt) return stmt.status();
  stmt->statement().bind(1, mail.sourceModule);
  stmt->statement().bind(2, mail.sourceId);
  return stmt->statement().run();
}

Result<std::optional<SourceCounts>> MailStore::sourceCounts(
    std::string_view module, int64_t sourceId) {
  // An empty optional means that no mail of this source was ever counted. remove() does not lower
  // the counts, so they go on including mails that users have deleted.
  auto found = db_.cached(
      "SELECT produced, read, receipts, last_sent FROM mail_source_stats "
      "WHERE source_module = ?1 AND source_id = ?2");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  stmt.bind(1, module);
  stmt.bind(2, sourceId);
  switch (stmt.step()) {
    case Statement::Step::row:
      break;
    case Statement::Step::done:
      return std::optional<SourceCounts>();
    case Statement::Step::error:
      return stmt.error();
  }
  SourceCounts counts;
  counts.produced = stmt.columnInt64(0);
  counts.read = stmt.columnInt64(1);
  counts.receipts = stmt.columnInt64(2);
  counts.lastSent = stmt.columnText(3);
  return std::optional<SourceCounts>(std::move(counts));
}

// Stores a mail from the host itself in one call, without engine buffer, attachment or source, so
// there is no duplicate check. An unknown recipient is returned as an error and leaves no audit
// entry here.
Result<StoredMail> MailStore::sendHostMail(const HostMail& mail) {
  auto account = accounts_.storedUserId(mail.recipient);
  if (!account) return account.status();
  if (!account->has_value()) {
    return Status::error("no such user: " + mail.recipient);
  }
  StoredMail stored;
  stored.sender = mail.sender;
  stored.recipient = account->value();
  // One character less than the header's field, so the topic still fits there with its terminator.
  stored.topic = mail.topic.substr(0, sizeof(host::MailHeader::topic) - 1);
  stored.body = mail.body.substr(0, maxMailText_);
  // Date and time come from the same moment, so they cannot fall on different sides of midnight.
  std::time_t now = std::time(nullptr);
  stored.date = packedToday(now);
  stored.time = packedTimeNow(now);
  if (Status status = db_.willWrite(); !status) return status;
  auto result = insert(std::move(stored));
  if (result && observer_) observer_(result.value());
  return result;
}

}  // namespace bbs
