// Roots for the delivery benchmarks: a temporary directory laid out as
// `bbshost init` lays it out, with the mailings written straight into
// TORVSH.DAT in the module's stored layout (fixed part, text, NUL),
// identifiers handed out from 100 and the module's counter mark set to the
// last one, as if the module had stored them itself.
//
// Everything here runs on the benchmark's thread, outside any Host, before
// the measured part. Failures stop the program with a message: a benchmark
// over a root that could not be built would measure nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bbshost/store/accounts.h"
#include "bbshost/util/status.h"
#include "records/mailing_record.h"

namespace delivery_bench {

namespace fs = std::filesystem;

// Stops the program with "what: message" when status is an error.
void check(const bbs::Status& status, const std::string& what);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object is destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& label);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The module the host loads: TORVSH.so in the build's modules directory.
fs::path modulePath();

// Lays out an empty root at dir (which must be empty or missing).
void initRoot(const fs::path& dir);

// Fills in one mailing; index counts from 0, the identifier is already set.
using MailingShape = std::function<void(torvsh::MailingRecord&, int index)>;

// A live mailing with a ~300-character text, no attachment, created today,
// that every user fits (any sex, class or key, no age limit, no expiry).
void shapeMatching(torvsh::MailingRecord& record, int index);
// The same, but addressed to sex 3, which admits nobody.
void shapeForNobody(torvsh::MailingRecord& record, int index);

// Stores count mailings under identifiers 100, 101, ... in the root's
// TORVSH.DAT (one transaction) and sets the counter mark to the last one.
void writeMailings(const fs::path& root, int count, const MailingShape& shape);

// A reader the benchmarks log on: fits every mailing of shapeMatching.
bbs::Account readerAccount(const std::string& userId);

// Copies a root (its files and directories) to an empty or missing dir.
void copyRoot(const fs::path& from, const fs::path& to);

// Rows of keyed_records in a keyed file, read with a connection of its own.
int64_t storedRecords(const fs::path& keyedFile);

// The floor under any walk of a keyed file: one statement, one cursor, one
// read transaction, every record copied into a buffer in key order, on a
// connection of its own opened before the clock starts. Returns the
// seconds the walk took; *records says how many it read.
double rawCursorWalk(const fs::path& keyedFile, size_t* records);

}  // namespace delivery_bench
