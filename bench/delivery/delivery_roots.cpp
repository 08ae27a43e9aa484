/*
 * Builds and inspects the board directories that the delivery benchmarks run on. A caller makes a
 * TempDir, lays out a root in it with initRoot and fills it with writeMailings, which hands a
 * zeroed record to a shape function for each mailing and stores the result. storedRecords and
 * rawCursorWalk read a keyed file back through SQLite directly, past the KeyedFile class. Most
 * failures end the process through check, while storedRecords reports its own as -1.
 */
#include "bench/delivery/delivery_roots.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "bbshost/cli/cli.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/store/write_batcher.h"
#include "bbshost/text/dates.h"
#include "records/user_mark.h"

namespace delivery_bench {
namespace {

constexpr const char* kNoticeText =
    "Dear member,\r\rthe board will be down for maintenance on Sunday "
    "between two and four in the morning. The file areas move to the new "
    "disk, and the message bases are packed. Please finish your uploads "
    "before then; transfers still running at two o'clock will be cut. "
    "Thank you for calling, and see you on the other side.\r\r-- The Sysop";

// Cuts text to width - 1 bytes and ends it with a NUL, so width must be at least 1. Bytes after
// the NUL keep their old values, which is why the records and marks filled here are zeroed first.
void copyText(char* field, size_t width, const std::string& text) {
  size_t n = std::min(text.size(), width - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

void check(const bbs::Status& status, const std::string& what) {
  if (status) return;
  // std::exit does not unwind the stack: nothing after a failed check runs, and neither do the
  // destructors of the caller's local objects.
  std::fprintf(stderr, "bench_delivery: %s: %s\n", what.c_str(),
               status.message().c_str());
  std::exit(1);
}

TempDir::TempDir(const std::string& label) {
  std::string pattern =
      (fs::temp_directory_path() / ("bench-delivery-" + label + "-XXXXXX"))
          .string();
  // mkdtemp replaces the six X's in place, so the pattern must be a modifiable string; afterwards
  // it holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    check(bbs::Status::error(bbs::errnoText(errno)),
          "cannot create a directory like " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal instead of throwing, and an exception leaving
  // a destructor would end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path modulePath() { return fs::path(BBSHOST_MODULE_DIR) / "TORVSH.so"; }

void initRoot(const fs::path& dir) {
  check(bbs::initRoot(dir, modulePath()), "cannot lay out " + dir.string());
}

// Relies on a zeroed record: the class, key and age fields it leaves alone then mean no
// restriction. Sex 2 admits everyone, and daysActive 0 means the mailing does not expire.
void shapeMatching(torvsh::MailingRecord& record, int index) {
  record.active = 1;
  copyText(record.fromUser, sizeof record.fromUser, "Sysop");
  copyText(record.topic, sizeof record.topic,
           "Maintenance notice " + std::to_string(index));
  copyText(record.distribution, sizeof record.distribution, "All members");
  // One clock reading serves both fields, so date and time agree even when midnight passes between
  // the two calls.
  std::time_t now = std::time(nullptr);
  record.createdDate = bbs::packedToday(now);
  record.createdTime = bbs::packedTimeNow(now);
  record.sex = 2;
  record.daysActive = 0;
  copyText(record.text, sizeof record.text, kNoticeText);
}

void shapeForNobody(torvsh::MailingRecord& record, int index) {
  shapeMatching(record, index);
  // Must follow shapeMatching, which sets sex to 2.
  record.sex = 3;
}

void writeMailings(const fs::path& root, int count, const MailingShape& shape) {
  bbs::WriteBatcher batcher;
  auto data = bbs::KeyedFile::open((root / "TORVSH.DAT").string(), &batcher);
  check(data.status().isOk() ? bbs::Status::ok() : data.status(),
        "cannot open TORVSH.DAT");
  auto record = std::make_unique<torvsh::MailingRecord>();
  for (int i = 0; i < count; ++i) {
    // The buffer is reused, so without this a field the shape leaves alone would carry over from
    // the previous mailing.
    std::memset(record.get(), 0, sizeof *record);
    record->mailingId = torvsh::kFirstMailingId + i;
    shape(*record, i);
    check(data.value()->insert(record.get(),
                               static_cast<size_t>(storedLength(*record))),
          "cannot store mailing " + std::to_string(record->mailingId));
  }
  check(batcher.commitAll(), "cannot commit the mailings");

  auto users =
      bbs::KeyedFile::open((root / bbs::kUserDatabaseName).string(), nullptr);
  check(users.status().isOk() ? bbs::Status::ok() : users.status(),
        "cannot open the user database");
  torvsh::UserMark counter{};
  copyText(counter.userId, sizeof counter.userId, torvsh::kCounterUser);
  copyText(counter.moduleTag, sizeof counter.moduleTag, torvsh::kModuleTag);
  // With a first identifier of 100 and a count of 3, this gives 102. A count of 0 would give 99,
  // so no mark is stored then.
  counter.lastId = torvsh::kFirstMailingId + count - 1;
  if (count > 0) {
    check(users.value()->insert(&counter, sizeof counter),
          "cannot store the counter mark");
  }
}

bbs::Account readerAccount(const std::string& userId) {
  bbs::Account account;
  account.userId = userId;
  account.age = 34;
  account.sex = 'F';
  account.userClass = "MEMBER";
  return account;
}

void copyRoot(const fs::path& from, const fs::path& to) {
  // No overwrite option is given, so a file already present in the target counts as an error and
  // stops the program.
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive, error);
  if (error) {
    check(bbs::Status::error(error.message()),
          "cannot copy " + from.string() + " to " + to.string());
  }
}

int64_t storedRecords(const fs::path& keyedFile) {
  sqlite3* db = nullptr;
  // Stays -1 when opening, preparing or stepping fails, which keeps a failure distinct from an
  // empty file's 0.
  int64_t rows = -1;
  if (sqlite3_open_v2(keyedFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM keyed_records", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  // SQLite can hand out a handle even when opening fails, so it is closed on both paths.
  sqlite3_close_v2(db);
  return rows;
}

double rawCursorWalk(const fs::path& keyedFile, size_t* records) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(keyedFile.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    check(bbs::Status::error(sqlite3_errmsg(db)),
          "cannot open " + keyedFile.string());
  }
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT data FROM keyed_records ORDER BY k0, id",
                           -1, &stmt, nullptr) == SQLITE_OK
            ? bbs::Status::ok()
            : bbs::Status::error(sqlite3_errmsg(db)),
        "cannot prepare the walk");
  // The buffer and the prepared statement exist before the clock starts, which leaves just
  // stepping and copying in the measured time.
  std::vector<uint8_t> buffer(torvsh::kMailingBufferSize);
  size_t count = 0;
  const auto start = std::chrono::steady_clock::now();
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* data =
        static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0));
    // A record longer than the buffer is clipped to it.
    const size_t size = std::min(
        buffer.size(), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    // SQLite returns a null pointer for a zero-length blob; such a row is counted but not copied.
    if (data != nullptr) std::memcpy(buffer.data(), data, size);
    ++count;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  *records = count;
  return seconds;
}

}  // namespace delivery_bench
