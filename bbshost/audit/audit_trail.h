// AuditTrail: the host's audit trail, table audit of host.db.
//
// The host writes an entry for every auditEntry a module makes and for its
// own notable events (a mail refused); the command line lists them. Used on
// one thread; borrows the Database, which must outlive it. Writes go
// through the Database's batcher when it has one, so an entry is durable
// once the host committed and synced its batch (before any output that
// follows it leaves).
//
// A summary is cut to kSummaryMax characters, a detail to kDetailMax;
// control characters in either are shown as '?', so an entry always prints
// as one line. Nothing secret may be put in an entry: callers pass user-ids
// and topics, never passwords. Failures are Status values naming host.db.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

class Database;

struct AuditRecord {
  int64_t id = 0;
  std::string timestamp;  // "YYYY-MM-DD HH:MM:SS", local time
  int channel = -1;       // -1: no channel
  std::string summary;
  std::string detail;
};

class AuditTrail {
 public:
  static constexpr size_t kSummaryMax = 32;
  static constexpr size_t kDetailMax = 256;

  explicit AuditTrail(Database& db);
  static Status createSchema(Database& db);

  Status add(std::string_view summary, std::string_view detail,
             int channel = -1);
  // Entries in the order they were written, oldest first; the last `limit`
  // of them when limit is not 0.
  Result<std::vector<AuditRecord>> list(size_t limit = 0);

 private:
  Database& db_;
};

}  // namespace bbs
