/*
 * Stores audit entries in SQLite and reads them back in the order written. add() reuses a cached
 * INSERT, while list() prepares its own query on each call. Both hand a database failure back as a
 * Status.
 */
#include "bbshost/audit/audit_trail.h"

#include <ctime>

#include "bbshost/store/database.h"
#include "bbshost/text/dates.h"

namespace bbs {
namespace {

// The cut counts bytes and comes first. The cast makes bytes from 0x80 up compare as large values,
// so UTF-8 text is not turned into '?'.
std::string oneLine(std::string_view text, size_t max) {
  std::string out(text.substr(0, max));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

AuditTrail::AuditTrail(Database& db) : db_(db) {}

Status AuditTrail::createSchema(Database& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS audit("
      " id INTEGER PRIMARY KEY,"
      " timestamp TEXT NOT NULL,"
      " channel INTEGER NOT NULL,"
      " summary TEXT NOT NULL,"
      " detail TEXT NOT NULL)");
}

Status AuditTrail::add(std::string_view summary, std::string_view detail,
                       int channel) {
  // Asked before the INSERT: when it fails, nothing is inserted and the caller gets its status.
  Status status = db_.willWrite();
  if (!status) return status;
  auto found = db_.cached(
      "INSERT INTO audit(timestamp, channel, summary, detail) "
      "VALUES(?, ?, ?, ?)");
  if (!found) return found.status();
  Statement& stmt = found->statement();
  stmt.bind(1, currentTimestampText());
  stmt.bind(2, static_cast<int64_t>(channel));
  stmt.bind(3, oneLine(summary, kSummaryMax));
  stmt.bind(4, oneLine(detail, kDetailMax));
  return stmt.run();
}

Result<std::vector<AuditRecord>> AuditTrail::list(size_t limit) {
  // With ids 1 to 5 and a limit of 2, the inner query picks 5 and 4 and the outer one returns 4,
  // 5.
  auto stmt = db_.prepare(
      "SELECT id, timestamp, channel, summary, detail FROM ("
      " SELECT * FROM audit ORDER BY id DESC LIMIT ?) ORDER BY id");
  if (!stmt) return stmt.status();
  // SQLite takes a negative LIMIT as no limit.
  stmt->bind(1, limit == 0 ? int64_t{-1} : static_cast<int64_t>(limit));
  std::vector<AuditRecord> records;
  for (;;) {
    Statement::Step step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return stmt->error();
    AuditRecord record;
    record.id = stmt->columnInt64(0);
    record.timestamp = stmt->columnText(1);
    record.channel = static_cast<int>(stmt->columnInt64(2));
    record.summary = stmt->columnText(3);
    record.detail = stmt->columnText(4);
    records.push_back(std::move(record));
  }
  stmt->reset();
  return records;
}

}  // namespace bbs
