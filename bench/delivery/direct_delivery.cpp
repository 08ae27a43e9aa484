/*
 * Performs the board's mailing work with plain SQLite statements on three connections of its own,
 * to the mailing file, the user database and the host database, without running a Host. The
 * constructor opens the connections and prepares the statements, which the two operations then
 * reuse. firstLogonFloor reads and filters the mailings untimed, then times one transaction that
 * writes the mails, their counts, audit entries and the user's mark. nightlySweep walks the
 * mailings one at a time and deletes the expired or inactive ones through willWrite and commitAll,
 * which gather writes into one transaction per connection.
 */
#include "bench/delivery/direct_delivery.h"

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "bbshost/runtime/host.h"
#include "bbshost/text/dates.h"
#include "bbshost/text/texts.h"
#include "bench/delivery/delivery_roots.h"
#include "records/mailing_record.h"
#include "records/user_mark.h"

namespace delivery_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Key column of an int32 segment: big-endian with the sign bit flipped, so
// that byte order is numeric order.
std::array<uint8_t, 4> int32Key(int32_t value) {
  // 100 becomes 80 00 00 64 and -1 becomes 7F FF FF FF, so -1 sorts before 100 when SQLite
  // compares the blobs byte by byte.
  uint32_t u = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>((u >> 24) ^ 0x80), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

// Key column of a text segment: upper-cased up to its NUL, NUL-padded to
// the segment's width.
void appendTextKey(std::vector<uint8_t>& out, const char* text, size_t width) {
  // "Ab" with width 4 gives 41 42 00 00. The loop also stops at width, so a field filled to the
  // end without a NUL is not read past. Just the ASCII letters a to z are changed.
  size_t i = 0;
  for (; i < width && text[i] != '\0'; ++i) {
    char c = text[i];
    out.push_back(static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  out.insert(out.end(), width - i, 0);
}

// Joins both segments into the single blob stored in k0. Each is padded to its full width, so the
// module tag starts at the same offset whatever the length of the user-id.
std::vector<uint8_t> markKey(const torvsh::UserMark& mark) {
  std::vector<uint8_t> key;
  key.reserve(sizeof mark.userId + sizeof mark.moduleTag);
  appendTextKey(key, mark.userId, sizeof mark.userId);
  appendTextKey(key, mark.moduleTag, sizeof mark.moduleTag);
  return key;
}

// Unlike a plain string copy, this clears the whole field first, so no old bytes reach the stored
// blob. Text is cut to width - 1 bytes, which keeps the last byte NUL; width must be at least 1.
void copyField(char* field, size_t width, std::string_view text) {
  size_t n = std::min(text.size(), width - 1);
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), n);
}

// strnlen bounds the search, so a field with no NUL yields all its width characters instead of
// running into the next field.
std::string fieldText(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// Decides whether a mailing is addressed to the user: sex, class, key and age must all pass. An
// empty class or key in the mailing means no restriction.
bool fits(const torvsh::MailingRecord& m, const bbs::Account& user) {
  char sex = user.sex >= 'a' && user.sex <= 'z'
                 ? static_cast<char>(user.sex - 32)
                 : user.sex;
  // The chain yields true for a rejection: 0 admits M alone, 1 admits F alone, 2 admits everyone,
  // and any other value, such as the 3 set by shapeForNobody, admits nobody.
  if (m.sex == 0 ? sex != 'M' : m.sex == 1 ? sex != 'F' : m.sex != 2) {
    return false;
  }
  std::string userClass = fieldText(m.userClass, sizeof m.userClass);
  if (!userClass.empty() && !bbs::sameTextView(userClass, user.userClass)) {
    return false;
  }
  std::string key = fieldText(m.userKey, sizeof m.userKey);
  if (!key.empty() && !bbs::AccountStore::hasKey(user, key)) return false;
  // The age limit is off when both bounds are 0. Otherwise both ends are included: 18 to 40 admits
  // an 18-year-old and a 40-year-old.
  if (m.minAge == 0 && m.maxAge == 0) return true;
  int16_t age = user.age;
  return age >= m.minAge && age <= m.maxAge;
}

}  // namespace

// Owns one database handle and every statement made through prepare. inBatch is true while a
// transaction begun by willWrite is open; one begun directly through exec does not set it.
struct DirectDelivery::Connection {
  sqlite3* db = nullptr;
  std::string path;
  bool inBatch = false;
  std::vector<sqlite3_stmt*> statements;

  explicit Connection(std::string file) : path(std::move(file)) {
    // Without the CREATE flag a missing file is an error, so the root must be laid out beforehand.
    // NOMUTEX drops SQLite's locking of the connection, so two threads must not use it at once.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      check(bbs::Status::error(sqlite3_errmsg(db)), "cannot open " + path);
    }
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // With WAL and synchronous=FULL each commit syncs the log to disk, so the cost of a durable
    // commit is part of what is measured.
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
        "PRAGMA foreign_keys=ON;");
  }
  ~Connection() {
    // Commits a batch still open, since closing would roll it back; the statements are then
    // finalized before the handle they belong to is closed.
    if (inBatch) exec("COMMIT");
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      check(bbs::Status::error(sqlite3_errmsg(db)), path + ": " + sql);
    }
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused many times.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      check(bbs::Status::error(sqlite3_errmsg(db)), path + ": " + sql);
    }
    statements.push_back(stmt);
    return stmt;
  }
};

// Borrowed pointers: the Connection that prepared a statement also finalizes it, so none may be
// used after that connection is gone.
struct DirectDelivery::Statements {
  // TORVSH.DAT, as the keyed file asks for them.
  sqlite3_stmt* readGreater;
  sqlite3_stmt* deleteRow;
  // USERS.DAT.
  sqlite3_stmt* markEqual;
  sqlite3_stmt* markInsert;
  sqlite3_stmt* markUpdate;
  // host.db.
  sqlite3_stmt* mailNumber;
  sqlite3_stmt* mailInsert;
  sqlite3_stmt* auditInsert;
  sqlite3_stmt* sourceCount;
  // USERS.DAT attached to host.db's connection as "users".
  sqlite3_stmt* attachedMarkInsert;
};

DirectDelivery::DirectDelivery(const std::filesystem::path& root)
    : root_(root),
      data_(std::make_unique<Connection>((root / "TORVSH.DAT").string())),
      users_(std::make_unique<Connection>(
          (root / bbs::kUserDatabaseName).string())),
      host_(std::make_unique<Connection>(
          (root / bbs::kHostDatabaseName).string())),
      sql_(std::make_unique<Statements>()) {
  // Finds the next record after a given key. nightlySweep steps through the file by passing in the
  // identifier it read last.
  sql_->readGreater = data_->prepare(
      "SELECT id, data FROM keyed_records WHERE k0 > ?1 ORDER BY k0, id "
      "LIMIT 1");
  sql_->deleteRow = data_->prepare("DELETE FROM keyed_records WHERE id = ?1");
  sql_->markEqual = users_->prepare(
      "SELECT id, data FROM keyed_records WHERE k0 = ?1 ORDER BY k0, id "
      "LIMIT 1");
  sql_->markInsert =
      users_->prepare("INSERT INTO keyed_records(data, k0) VALUES(?1, ?2)");
  sql_->markUpdate = users_->prepare(
      "UPDATE keyed_records SET data = ?1, k0 = ?2 WHERE id = ?3");
  sql_->mailNumber = host_->prepare(
      "SELECT COALESCE(MAX(number), 0) + 1 FROM mail WHERE recipient = ?");
  sql_->mailInsert = host_->prepare(
      "INSERT INTO mail(recipient, number, sender, topic, distribution, "
      "attachment_name, date, time, flags, body, file_path, file_size, "
      "created, source_module, source_id) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  sql_->auditInsert = host_->prepare(
      "INSERT INTO audit(timestamp, channel, summary, detail) "
      "VALUES(?, ?, ?, ?)");
  // The first mail from a source inserts a row with produced = 1, and later ones add 1 to it, so
  // three mails from mailing 100 leave 3. excluded names the row that the insert proposed, here
  // for its newer last_sent.
  sql_->sourceCount = host_->prepare(
      "INSERT INTO mail_source_stats(source_module, source_id, produced, "
      "last_sent) VALUES(?1, ?2, 1, ?3) ON CONFLICT(source_module, "
      "source_id) DO UPDATE SET produced = produced + 1, last_sent = "
      "excluded.last_sent");
  {
    sqlite3_stmt* attach = nullptr;
    const std::string users = (root / bbs::kUserDatabaseName).string();
    sqlite3_prepare_v2(host_->db, "ATTACH DATABASE ?1 AS users", -1, &attach,
                       nullptr);
    sqlite3_bind_text(attach, 1, users.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(attach);
    sqlite3_finalize(attach);
    checkRc(rc, *host_, "cannot attach the user database");
    // The synchronous setting belongs to each attached database, so the one made when host.db was
    // opened does not cover this file.
    host_->exec("PRAGMA users.synchronous=FULL;");
  }
  // Must come after the attach, because preparing the statement looks up the users schema.
  sql_->attachedMarkInsert = host_->prepare(
      "INSERT INTO users.keyed_records(data, k0) VALUES(?1, ?2)");
}

DirectDelivery::~DirectDelivery() = default;

void DirectDelivery::checkRc(int rc, const Connection& c,
                             const char* what) const {
  // sqlite3_step reports success as ROW or DONE, not OK, so all three codes pass.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  check(bbs::Status::error(sqlite3_errmsg(c.db)), c.path + ": " + what);
}

// Call before each write: the first one on a connection opens its transaction, and later ones join
// it until commitAll.
void DirectDelivery::willWrite(Connection& c) {
  if (!c.inBatch) {
    c.exec("BEGIN IMMEDIATE");
    c.inBatch = true;
  }
  ++pending_;
}

void DirectDelivery::commitAll() {
  bool any = false;
  for (Connection* c : {data_.get(), users_.get(), host_.get()}) {
    if (!c->inBatch) continue;
    c->exec("COMMIT");
    c->inBatch = false;
    any = true;
  }
  // Counts rounds, not connections: two open batches committed here add 1, and a call with nothing
  // open adds 0.
  if (any) ++commits_;
  pending_ = 0;
}

// Delivers every fitting mailing to a user who has no mail and no mark yet. Mail numbers start at
// 1 without a look at the mailbox, and the mark is inserted, not updated, so it is meant to run
// once per user.
DirectDelivery::Outcome DirectDelivery::firstLogonFloor(
    const bbs::Account& user) {
  Outcome outcome;
  struct Mail {
    int32_t id;
    uint16_t date, time;
    int64_t flags;
    std::string sender, topic, distribution, body;
  };
  std::vector<Mail> mails;
  {
    sqlite3_stmt* all = nullptr;
    checkRc(sqlite3_prepare_v2(data_->db,
                               "SELECT data FROM keyed_records ORDER BY k0, id",
                               -1, &all, nullptr),
            *data_, "cannot prepare the read");
    auto buffer = std::make_unique<torvsh::MailingRecord>();
    torvsh::MailingRecord& m = *buffer;
    while (sqlite3_step(all) == SQLITE_ROW) {
      // A stored record can be shorter than the struct, so the buffer is cleared to keep the
      // previous record's text from showing behind it.
      std::memset(&m, 0, sizeof m);
      const void* blob = sqlite3_column_blob(all, 0);
      size_t size = static_cast<size_t>(sqlite3_column_bytes(all, 0));
      std::memcpy(&m, blob, std::min(size, sizeof m));
      ++outcome.mailings;
      // Guarantees an end for the text, which is read as a C string below.
      m.text[torvsh::kMaxTextLength] = '\0';
      // Skipped mailings still count in outcome.mailings, which is the number read, not delivered.
      if (m.active == 0 || m.text[0] == '\0' || !fits(m, user)) continue;
      mails.push_back(
          Mail{m.mailingId, m.createdDate, m.createdTime,
               m.returnReceipt != 0 ? int64_t{host::kMailWantsReceipt} : 0,
               fieldText(m.fromUser, sizeof m.fromUser),
               fieldText(m.topic, sizeof m.topic),
               fieldText(m.distribution, sizeof m.distribution),
               "\r" + std::string(m.text)});
    }
    sqlite3_finalize(all);
  }
  torvsh::UserMark mark{};
  copyField(mark.userId, sizeof mark.userId, user.userId);
  copyField(mark.moduleTag, sizeof mark.moduleTag, torvsh::kModuleTag);
  // The last mailing that fits, not the last one read: of 100, 101 and 102 with just 101 fitting,
  // the mark holds 101. With none fitting it is 1.
  mark.lastId = mails.empty() ? 1 : mails.back().id;
  std::vector<uint8_t> key = markKey(mark);
  Statements& q = *sql_;
  char detail[128];

  // The clock starts once the mails and the mark are in memory, so seconds covers the writes and
  // the commit, not the reading.
  const Clock::time_point start = Clock::now();
  // IMMEDIATE takes the write lock at the start, so the inserts below do not have to obtain it
  // midway.
  host_->exec("BEGIN IMMEDIATE");
  int64_t number = 1;
  for (const Mail& m : mails) {
    const std::string stamp = bbs::timestampText(std::time(nullptr));
    sqlite3_stmt* s = q.mailInsert;
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so each bound value must
    // outlive the step. Every parameter is bound anew for each mail, so no pointer from an earlier
    // round is used.
    sqlite3_bind_text(s, 1, user.userId.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, number++);
    sqlite3_bind_text(s, 3, m.sender.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, m.topic.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 5, m.distribution.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 6, "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 7, m.date);
    sqlite3_bind_int64(s, 8, m.time);
    sqlite3_bind_int64(s, 9, m.flags);
    sqlite3_bind_blob(s, 10, m.body.data(), static_cast<int>(m.body.size()),
                      SQLITE_STATIC);
    sqlite3_bind_null(s, 11);
    sqlite3_bind_int64(s, 12, 0);
    sqlite3_bind_text(s, 13, stamp.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 14, torvsh::kModuleTag, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 15, m.id);
    checkRc(sqlite3_step(s), *host_, "cannot insert a mail");
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(s);

    s = q.sourceCount;
    sqlite3_bind_text(s, 1, torvsh::kModuleTag, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, m.id);
    sqlite3_bind_text(s, 3, stamp.c_str(), -1, SQLITE_STATIC);
    checkRc(sqlite3_step(s), *host_, "cannot count a mail");
    sqlite3_reset(s);

    // The topic is padded or cut to exactly 20 characters: "Maintenance notice 12" has 21 and
    // becomes "Maintenance notice 1".
    std::snprintf(detail, sizeof detail, "User-ID: %s -> %-20.20s",
                  user.userId.c_str(), m.topic.c_str());
    s = q.auditInsert;
    sqlite3_bind_text(s, 1, stamp.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, 0);
    sqlite3_bind_text(s, 3, "Pelmora Sent", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, detail, -1, SQLITE_STATIC);
    checkRc(sqlite3_step(s), *host_, "cannot insert an audit entry");
    sqlite3_reset(s);
    ++outcome.mails;
  }
  // The mark goes through host.db's connection, so it belongs to the same transaction as the mails
  // and needs no second commit.
  sqlite3_stmt* s = q.attachedMarkInsert;
  sqlite3_bind_blob(s, 1, &mark, sizeof mark, SQLITE_STATIC);
  sqlite3_bind_blob(s, 2, key.data(), static_cast<int>(key.size()),
                    SQLITE_STATIC);
  checkRc(sqlite3_step(s), *host_, "cannot store the mark");
  sqlite3_reset(s);
  host_->exec("COMMIT");
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.commits = 1;
  return outcome;
}

// Here outcome.mails counts deleted mailings, and seconds is not set.
DirectDelivery::Outcome DirectDelivery::nightlySweep() {
  Outcome outcome;
  size_t commitsBefore = commits_;
  Statements& q = *sql_;
  auto buffer = std::make_unique<torvsh::MailingRecord>();
  torvsh::MailingRecord& m = *buffer;
  // The walk starts above key 0, so it visits positive identifiers.
  int32_t after = 0;
  const std::string attachments = (root_ / "TORVSH" / "DATA").string() + "/";
  for (;;) {
    auto key = int32Key(after);
    sqlite3_bind_blob(q.readGreater, 1, key.data(), 4, SQLITE_STATIC);
    int rc = sqlite3_step(q.readGreater);
    checkRc(rc, *data_, "cannot read a mailing");
    if (rc != SQLITE_ROW) {
      sqlite3_reset(q.readGreater);
      break;
    }
    int64_t row = sqlite3_column_int64(q.readGreater, 0);
    const void* blob = sqlite3_column_blob(q.readGreater, 1);
    size_t size = static_cast<size_t>(sqlite3_column_bytes(q.readGreater, 1));
    // The buffer is not cleared between records. Text from a longer one may remain, but the sweep
    // reads just the fields before the text. The copy must come before the reset, which
    // invalidates the blob pointer.
    std::memcpy(&m, blob, std::min(size, sizeof m));
    sqlite3_reset(q.readGreater);
    ++outcome.mailings;
    after = m.mailingId;
    int32_t age = static_cast<int16_t>(bbs::dateToDayCount(bbs::packedToday()) -
                                       bbs::dateToDayCount(m.createdDate));
    // A mailing with daysActive 30 is kept on day 30 and goes on day 31; 0 means no expiry. An
    // inactive one goes at any age.
    bool expired = m.daysActive != 0 && age > m.daysActive;
    if (!expired && m.active != 0) continue;
    willWrite(*data_);
    sqlite3_bind_int64(q.deleteRow, 1, row);
    checkRc(sqlite3_step(q.deleteRow), *data_, "cannot delete a mailing");
    sqlite3_reset(q.deleteRow);
    // The attachment is unlinked when a row was really deleted, for mailing 104 the file 104.ATT.
    // The result of unlink is ignored, as a mailing need not have an attachment.
    if (sqlite3_changes(data_->db) != 0) {
      ::unlink((attachments + std::to_string(after) + ".ATT").c_str());
      ++outcome.mails;
    }
  }
  // All deletions share one transaction, so commits is 1 when any were made and 0 when the sweep
  // found nothing to remove.
  commitAll();
  outcome.commits = commits_ - commitsBefore;
  return outcome;
}

}  // namespace delivery_bench
