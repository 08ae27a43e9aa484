// KeyedFile: a keyed data file of variable-length records, kept in one
// SQLite database file.
//
// The file records its own layout: the maximum record length and the key
// definitions (table keyed_meta and keyed_keys), so that open() needs only
// the path. Records are stored whole as BLOBs in keyed_records, with one
// column per key (k0, k1, ...) holding an order-preserving encoding of the
// key's bytes; every key has an index, a unique key a UNIQUE one, so each
// keyed read is one indexed lookup. An operator can inspect a file with the
// sqlite3 shell.
//
// Keys. A key is one or more segments of the record. A text segment is
// NUL-terminated within its length (all of it when there is no NUL), bytes
// after the NUL carry no meaning, and it compares case-insensitively (ASCII
// upper-casing). int16/int32 segments are signed little-endian and compare
// numerically; bytes segments compare as raw bytes. A key value passed by a
// caller is the concatenation of the segments' bytes in record layout and
// must point at keyLength(keyNumber) readable bytes: for a one-segment key,
// exactly the bytes at that offset (a 4-byte int, for instance); for the
// user database's key 0, the first 55 bytes of a record.
//
// Current record. Each open file has at most one current record, the target
// of updateCurrent() and deleteCurrent(). A successful read() or insert()
// makes that record current; a read() that finds nothing, and deleteCurrent(),
// leave the file with no current record, so a following update or delete is
// refused instead of acting on a stale record. exists() never changes it.
// Among records with equal non-unique keys, the earliest inserted comes
// first.
//
// Reads. With a batcher, reads join the batch's read transaction (see
// WriteBatcher), and a walk of read(k, key, greater) calls, each asking
// for the record after the one it just read, steps one open cursor instead
// of starting a statement per record; the cursor is reset at the end of
// the read transaction and before any write on the file.
//
// Writes go through the WriteBatcher given to open(), when there is one;
// without one each write commits by itself; closing the file commits what
// the batch still holds for it. Single thread; the caller owns the
// KeyedFile. Failures are Status values naming the file; a refused write
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bbshost/store/database.h"
#include "bbshost/util/status.h"

namespace bbs {

class WriteBatcher;

enum class KeyType { text, int16, int32, bytes };
// The type's name as stored in a file's key definition and written in a
// module's definition file: "text", "int16", "int32", "bytes".
const char* keyTypeName(KeyType type);

struct KeySegment {
  uint16_t offset;
  uint16_t length;  // 2 for int16, 4 for int32
  KeyType type;
};

struct KeyDef {
  std::vector<KeySegment> segments;
  bool unique;
};

// Limits that create() enforces on a layout.
inline constexpr int kKeyedMaxRecordLimit = 1 << 20;
inline constexpr size_t kKeyedMaxKeys = 16;
inline constexpr size_t kKeyedMaxSegments = 8;

class KeyedFile {
 public:
  enum class KeyOp {
    equal,           // the record with exactly this key
    greater,         // the record with the smallest key greater than this
    greaterOrEqual,  // the smallest key not less than this
    less,            // the largest key less than this
    lowest,          // the record with the smallest key; keyValue ignored
    highest,         // the record with the largest key; keyValue ignored
  };

  // Creates a new, empty keyed file. Refuses an existing file and an
  // unsound layout (no keys, a segment past maxRecordLength, an int segment
  // of the wrong width, ...).
  static Status create(const std::string& path, int maxRecordLength,
                       const std::vector<KeyDef>& keys);

  // The layout checks of create(), without a file: ok, or why create()
  // would refuse this layout.
  static Status checkLayout(int maxRecordLength,
                            const std::vector<KeyDef>& keys);

  // Opens a file made by create(). Refuses a missing file and one that is
  // not a keyed file. batcher may be null.
  static Result<std::unique_ptr<KeyedFile>> open(const std::string& path,
                                                 WriteBatcher* batcher);

  KeyedFile(const KeyedFile&) = delete;
  KeyedFile& operator=(const KeyedFile&) = delete;
  ~KeyedFile();

  int maxRecordLength() const { return maxRecordLength_; }
  int keyCount() const { return static_cast<int>(keys_.size()); }
  const std::vector<KeyDef>& keys() const { return keys_; }
  // Bytes of a key value for keyNumber; 0 for a bad key number.
  size_t keyLength(int keyNumber) const;

  // True when a record was found: it is now the current record. False when
  // none was: there is now no current record. Errors for a bad key number
  // or a failing file (the current record is then unchanged).
  Result<bool> read(int keyNumber, const void* keyValue, KeyOp op);

  // True when a record with exactly this key exists. Reads no record and
  // leaves the current record as it was.
  Result<bool> exists(int keyNumber, const void* keyValue);

  // Stores a new record of length bytes; it becomes the current record.
  // Refuses a record longer than maxRecordLength(), one that ends before
  // the end of a key segment, and one whose unique key is already stored.
  Status insert(const void* record, size_t length);

  // Replaces the current record (same checks as insert); it stays current,
  // under its recomputed keys. Refuses when there is no current record.
  Status updateCurrent(const void* record, size_t length);

  // Removes the current record; afterwards there is none. Refuses when
  // there is no current record.
  Status deleteCurrent();

  bool hasCurrent() const { return currentRow_ != 0; }
  // The current record's stored bytes; empty when there is none.
  const std::vector<uint8_t>& current() const { return current_; }

  const std::string& path() const { return db_->path(); }
  Database& database() { return *db_; }

 private:
  struct KeyStatements;
  KeyedFile(std::unique_ptr<Database> db, int maxRecordLength,
            std::vector<KeyDef> keys);
  Status prepareStatements();
  Status checkRecord(const void* record, size_t length, const char* what);
  Status bindKeys(Statement& stmt, int firstIndex, const uint8_t* record);
  Status uniqueConflict(const uint8_t* record, int64_t excludeRow);
  void clearCurrent();
  // The greater-than walk on one open cursor (see Reads above).
  Result<bool> scanGreater(size_t keyNumber, const std::vector<uint8_t>& key);
  void endScan();
  void takeRow(Statement& stmt);

  std::unique_ptr<Database> db_;
  int maxRecordLength_;
  std::vector<KeyDef> keys_;
  std::vector<KeyStatements> keyStatements_;
  Statement insert_;
  Statement update_;
  Statement delete_;
  int64_t currentRow_ = 0;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> keyScratch_;  // encoded key values, bound by copy
  // The open cursor of a greater-than walk: its key and the encoded key of
  // the row it stands on.
  bool scanning_ = false;
  size_t scanKey_ = 0;
  std::vector<uint8_t> scanAt_;
};

// The user database that modules share: key 0 = (0,30,text),(30,25,text),
// unique (user-id, module tag); records of at most kUserDatabaseMaxRecord.
inline constexpr int kUserDatabaseMaxRecord = 1024;
Status createUserDatabase(const std::string& path);

}  // namespace bbs
