/*
 * Keeps binary records in one SQLite table, a row per record, and beside each record's bytes a
 * blob column per key, encoded so that SQLite's plain byte order gives the key's own order.
 * Creating a file writes the key layout into it; opening one reads that layout back, checks it and
 * prepares a set of statements for each key. Reads that find a record and successful inserts set
 * the current record, a row id plus a copy of the bytes, on which updateCurrent and deleteCurrent
 * act. Stepping upwards inside a batched transaction keeps one cursor open between calls, and the
 * three write methods close it before they touch the table.
 */
#include "bbshost/store/keyed_file.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "bbshost/store/write_batcher.h"

namespace bbs {

// These names are stored in the file's key table and matched again on open, so changing one makes
// existing files with that key type fail to open.
const char* keyTypeName(KeyType type) {
  switch (type) {
    case KeyType::text:
      return "text";
    case KeyType::int16:
      return "int16";
    case KeyType::int32:
      return "int32";
    case KeyType::bytes:
      return "bytes";
  }
  return "?";
}

namespace {

constexpr const char* kFormatName = "bbs-keyed-file";
// Files with any other number are refused by open, lower ones included.
constexpr int64_t kFormatVersion = 1;

// Inverts keyTypeName by trying each type, so the spellings live in one place. A name that matches
// none gives nullopt, which open treats as a damaged layout.
std::optional<KeyType> typeFromName(const std::string& name) {
  for (KeyType type :
       {KeyType::text, KeyType::int16, KeyType::int32, KeyType::bytes}) {
    if (name == keyTypeName(type)) return type;
  }
  return std::nullopt;
}

// Key 0 is column k0, key 1 is k1. Tables, indexes and prepared statements all take their names
// from here, and existing files already contain them.
std::string column(size_t keyNumber) { return "k" + std::to_string(keyNumber); }

// This is also the exact size of the encoded key, because encodeSegment puts out as many bytes as
// the segment has.
size_t keyWidth(const KeyDef& key) {
  size_t width = 0;
  for (const KeySegment& segment : key.segments) width += segment.length;
  return width;
}

// Shared by create and open, so a layout read from disk meets the same limits as a new one. The
// encoders index into records without bounds checks and rely on the offsets and integer widths
// having passed here.
Status checkKeyedLayout(int maxRecordLength, const std::vector<KeyDef>& keys) {
  if (maxRecordLength < 1 || maxRecordLength > kKeyedMaxRecordLimit) {
    return Status::error("maximum record length must be 1 to " +
                         std::to_string(kKeyedMaxRecordLimit));
  }
  if (keys.empty() || keys.size() > kKeyedMaxKeys) {
    return Status::error("a keyed file needs 1 to " +
                         std::to_string(kKeyedMaxKeys) + " keys");
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string name = "key " + std::to_string(k);
    const auto& segments = keys[k].segments;
    if (segments.empty() || segments.size() > kKeyedMaxSegments) {
      return Status::error(name + " needs 1 to " +
                           std::to_string(kKeyedMaxSegments) + " segments");
    }
    for (const KeySegment& segment : segments) {
      if (segment.length == 0) {
        return Status::error(name + " has a segment of length 0");
      }
      // The integer encoders read exactly 2 or 4 bytes whatever the segment's length says, so
      // another length would break the fixed width of the key.
      if ((segment.type == KeyType::int16 && segment.length != 2) ||
          (segment.type == KeyType::int32 && segment.length != 4)) {
        return Status::error(name + " has an integer segment of length " +
                             std::to_string(segment.length));
      }
      // A segment may end exactly at the maximum: offset 30 with length 25 fits a maximum of 55,
      // but not one of 54.
      if (size_t{segment.offset} + segment.length >
          static_cast<size_t>(maxRecordLength)) {
        return Status::error(name +
                             " has a segment past the maximum record length");
      }
    }
  }
  return Status::ok();
}

// Appends a segment's bytes so that memcmp on the result orders as the key
// type does. Every segment keeps its full width, so concatenated segments
// still compare segment by segment.
void encodeSegment(const KeySegment& segment, const uint8_t* bytes,
                   std::vector<uint8_t>& out) {
  switch (segment.type) {
    // Text ends at the first zero byte and the rest is filled with zeros, so leftover bytes after
    // the terminator don't affect the key. Only a to z are folded to capitals; other bytes compare
    // by their unsigned value. With length 5, "bob" and "BOB" both become 42 4F 42 00 00.
    case KeyType::text: {
      size_t i = 0;
      for (; i < segment.length && bytes[i] != 0; ++i) {
        uint8_t c = bytes[i];
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c);
      }
      out.insert(out.end(), segment.length - i, 0);
      break;
    }
    // The value is stored low byte first, so the bytes are swapped to put the high one in front,
    // and flipping the sign bit places negatives below positives. For example, -1 (FF FF) becomes
    // 7F FF and 1 (01 00) becomes 80 01.
    case KeyType::int16:
      out.push_back(bytes[1] ^ 0x80);
      out.push_back(bytes[0]);
      break;
    // Same scheme over four bytes: -2 (FE FF FF FF) becomes 7F FF FF FE, below 0, which becomes 80
    // 00 00 00.
    case KeyType::int32:
      out.push_back(bytes[3] ^ 0x80);
      out.push_back(bytes[2]);
      out.push_back(bytes[1]);
      out.push_back(bytes[0]);
      break;
    case KeyType::bytes:
      out.insert(out.end(), bytes, bytes + segment.length);
      break;
  }
}

// Both encoders write into out, replacing what it held; a caller that keeps
// one buffer reuses its capacity.
const std::vector<uint8_t>& encodeFromRecord(const KeyDef& key,
                                             const uint8_t* record,
                                             std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(keyWidth(key));
  // Segments are picked from their offsets in the record but put out in key order, so they may lie
  // anywhere in it. The record must reach the end of the furthest segment, which checkRecord
  // ensures before a write.
  for (const KeySegment& segment : key.segments) {
    encodeSegment(segment, record + segment.offset, out);
  }
  return out;
}

// Here the segments lie end to end in the value, without regard to their record offsets. A key
// with segments of 30 and 25 bytes takes its second segment from byte 30 of the value, so the
// caller's buffer must span keyLength bytes.
const std::vector<uint8_t>& encodeFromValue(const KeyDef& key,
                                            const uint8_t* value,
                                            std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(keyWidth(key));
  for (const KeySegment& segment : key.segments) {
    encodeSegment(segment, value, out);
    value += segment.length;
  }
  return out;
}

// SQLite keeps the -wal and -shm files beside a database in write-ahead mode. Results are ignored,
// as either may not exist.
void removeFiles(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
}

// Resets a statement on each way out of a scope, early returns included. A stepped SQLite
// statement that isn't reset keeps its read open and refuses new bindings. The statement must
// outlive the guard.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& stmt) : stmt_(stmt) {}
  ~ResetOnExit() { stmt_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& stmt_;
};

Status notKeyedFile(const std::string& path) {
  return Status::error(path + " is not a keyed file");
}

}  // namespace

// One set per key, at the key's index in keyStatements_. The ?1 parameter is the encoded key;
// lowest and highest take none, and conflict also takes a row id to leave out as ?2.
struct KeyedFile::KeyStatements {
  Statement scan;  // every record above ?1, in key order, with its key
  Statement equal;
  Statement greater;
  Statement greaterOrEqual;
  Statement less;
  Statement lowest;
  Statement highest;
  Statement exists;
  Statement conflict;
};

KeyedFile::KeyedFile(std::unique_ptr<Database> db, int maxRecordLength,
                     std::vector<KeyDef> keys)
    : db_(std::move(db)),
      maxRecordLength_(maxRecordLength),
      keys_(std::move(keys)) {}

// The callback that open installs holds a raw pointer to this object, so it is withdrawn before
// the members are destroyed.
KeyedFile::~KeyedFile() {
  if (db_ != nullptr) db_->setCursorReset(nullptr);
}

Status KeyedFile::checkLayout(int maxRecordLength,
                              const std::vector<KeyDef>& keys) {
  return checkKeyedLayout(maxRecordLength, keys);
}

Status KeyedFile::create(const std::string& path, int maxRecordLength,
                         const std::vector<KeyDef>& keys) {
  Status layout = checkKeyedLayout(maxRecordLength, keys);
  if (!layout)
    return Status::error("cannot create " + path + ": " + layout.message());

  auto opened = Database::open(path, OpenMode::createNew);
  // Returning here skips removeFiles, so whatever stands at the path is not deleted when the open
  // itself fails.
  if (!opened) return opened.status();
  std::unique_ptr<Database> db = std::move(opened.value());

  // The steps run inside a lambda so that a failure in any of them comes out at one place, where
  // the database is closed and its files removed.
  auto build = [&]() -> Status {
    // The transaction begun here is committed by the last statement of build, so tables, indexes
    // and layout rows appear together or not at all. The value column of keyed_meta has no
    // declared type because it holds both text and integers.
    Status status = db->exec(
        "BEGIN IMMEDIATE;"
        "CREATE TABLE keyed_meta(name TEXT PRIMARY KEY, value NOT NULL);"
        "CREATE TABLE keyed_keys(key_number INTEGER NOT NULL,"
        " segment INTEGER NOT NULL, offset INTEGER NOT NULL,"
        " length INTEGER NOT NULL, type TEXT NOT NULL,"
        " is_unique INTEGER NOT NULL, PRIMARY KEY(key_number, segment));");
    if (!status) return status;

    std::string table =
        "CREATE TABLE keyed_records(id INTEGER PRIMARY KEY, "
        "data BLOB NOT NULL";
    for (size_t k = 0; k < keys.size(); ++k)
      table += ", " + column(k) + " BLOB NOT NULL";
    table += ");";
    // Uniqueness is enforced on the encoded column, so under a unique text key two values that
    // differ only in the case of a to z count as the same.
    for (size_t k = 0; k < keys.size(); ++k) {
      table += std::string("CREATE ") + (keys[k].unique ? "UNIQUE " : "") +
               "INDEX keyed_records_" + column(k) + " ON keyed_records(" +
               column(k) + ");";
    }
    status = db->exec(table.c_str());
    if (!status) return status;

    auto meta =
        db->prepare("INSERT INTO keyed_meta(name, value) VALUES(?1, ?2)");
    if (!meta) return meta.status();
    // The value parameter is generic so that text and integers each reach their own bind overload.
    auto putMeta = [&](const char* name, auto value) -> Status {
      Status s = meta->bind(1, std::string_view(name));
      if (s) s = meta->bind(2, value);
      if (s) s = meta->run();
      return s;
    };
    if (Status s = putMeta("format", std::string_view(kFormatName)); !s)
      return s;
    if (Status s = putMeta("version", kFormatVersion); !s) return s;
    if (Status s = putMeta("max_record_length", int64_t{maxRecordLength}); !s) {
      return s;
    }

    auto key = db->prepare(
        "INSERT INTO keyed_keys(key_number, segment, offset, length, type, "
        "is_unique) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!key) return key.status();
    for (size_t k = 0; k < keys.size(); ++k) {
      for (size_t s = 0; s < keys[k].segments.size(); ++s) {
        const KeySegment& segment = keys[k].segments[s];
        Status b = key->bind(1, static_cast<int64_t>(k));
        if (b) b = key->bind(2, static_cast<int64_t>(s));
        if (b) b = key->bind(3, int64_t{segment.offset});
        if (b) b = key->bind(4, int64_t{segment.length});
        if (b) b = key->bind(5, std::string_view(keyTypeName(segment.type)));
        // The flag belongs to the whole key but is repeated on each of its segment rows.
        if (b) b = key->bind(6, int64_t{keys[k].unique ? 1 : 0});
        if (b) b = key->run();
        if (!b) return b;
      }
    }
    return db->exec("COMMIT");
  };

  Status status = build();
  // The connection is closed before the files are unlinked, and on success too: create leaves
  // nothing open, and the caller goes through open to use the file.
  db.reset();
  if (!status) {
    removeFiles(path);
    return Status::error("cannot create " + path + ": " + status.message());
  }
  return Status::ok();
}

Result<std::unique_ptr<KeyedFile>> KeyedFile::open(const std::string& path,
                                                   WriteBatcher* batcher) {
  auto opened = Database::open(path, OpenMode::openExisting);
  if (!opened) return opened.status();
  std::unique_ptr<Database> db = std::move(opened.value());

  // A statement that fails to prepare here means a table or column of the
  // layout is missing: the file is some other database.
  auto meta = db->prepare("SELECT name, value FROM keyed_meta");
  if (!meta) return notKeyedFile(path);
  std::string format;
  int64_t version = 0;
  int64_t maxRecordLength = 0;
  // Unknown names are passed over. A missing version or maximum length stays 0, which the checks
  // below reject.
  for (;;) {
    Statement::Step step = meta->step();
    if (step == Statement::Step::error) return meta->error();
    if (step == Statement::Step::done) break;
    std::string name = meta->columnText(0);
    if (name == "format") format = meta->columnText(1);
    if (name == "version") version = meta->columnInt64(1);
    if (name == "max_record_length") maxRecordLength = meta->columnInt64(1);
  }
  meta->reset();
  if (format != kFormatName) return notKeyedFile(path);
  if (version != kFormatVersion) {
    return Status::error(path + ": keyed file version " +
                         std::to_string(version) + " is not supported");
  }

  auto rows = db->prepare(
      "SELECT key_number, segment, offset, length, type, is_unique "
      "FROM keyed_keys ORDER BY key_number, segment");
  if (!rows) return notKeyedFile(path);
  std::vector<KeyDef> keys;
  for (;;) {
    Statement::Step step = rows->step();
    if (step == Statement::Step::error) return rows->error();
    if (step == Statement::Step::done) break;
    int64_t k = rows->columnInt64(0);
    int64_t s = rows->columnInt64(1);
    int64_t offset = rows->columnInt64(2);
    int64_t length = rows->columnInt64(3);
    auto type = typeFromName(rows->columnText(4));
    // Keys and segments must be numbered densely from 0; anything else is a
    // damaged layout.
    if (k == static_cast<int64_t>(keys.size()))
      keys.push_back(KeyDef{{}, false});
    if (k != static_cast<int64_t>(keys.size()) - 1 ||
        s != static_cast<int64_t>(keys.back().segments.size()) || !type ||
        offset < 0 || offset > UINT16_MAX || length < 0 ||
        length > UINT16_MAX || keys.size() > kKeyedMaxKeys) {
      return Status::error(path + ": the key definitions are damaged");
    }
    keys.back().unique = rows->columnInt64(5) != 0;
    // The narrowing casts lose nothing, because both numbers were checked against UINT16_MAX
    // above.
    keys.back().segments.push_back(KeySegment{
        static_cast<uint16_t>(offset), static_cast<uint16_t>(length), *type});
  }
  rows->reset();
  // Tested while still 64 bits wide: the cast to int below would turn 4294967297 into 1, which
  // could then pass as a valid length.
  if (maxRecordLength > kKeyedMaxRecordLimit) {
    return Status::error(path + ": the key definitions are damaged");
  }
  if (Status layout = checkKeyedLayout(static_cast<int>(maxRecordLength), keys);
      !layout) {
    return Status::error(path + ": the key definitions are damaged (" +
                         layout.message() + ")");
  }

  std::unique_ptr<KeyedFile> file(new KeyedFile(
      std::move(db), static_cast<int>(maxRecordLength), std::move(keys)));
  if (Status status = file->prepareStatements(); !status) return status;
  file->db_->setBatcher(batcher);
  KeyedFile* raw = file.get();
  // The raw pointer stays good when the unique_ptr is moved, since the object itself doesn't move.
  // The callback lets the database close the scan cursor that scanGreater leaves open.
  file->db_->setCursorReset([raw] { raw->endScan(); });
  return file;
}

// Statements whose rows go to takeRow must select id and data as their first two columns. Key
// values are bound later, while column names are built into the SQL, since SQLite can't bind
// those.
Status KeyedFile::prepareStatements() {
  auto prepare = [&](const std::string& sql, Statement& into) -> Status {
    auto stmt = db_->prepare(sql.c_str());
    if (!stmt) return notKeyedFile(path());
    into = std::move(stmt.value());
    return Status::ok();
  };
  keyStatements_.resize(keys_.size());
  const std::string select = "SELECT id, data FROM keyed_records ";
  for (size_t k = 0; k < keys_.size(); ++k) {
    const std::string c = column(k);
    KeyStatements& s = keyStatements_[k];
    // The id breaks ties, so among equal keys the record with the lowest id is found. For key 0,
    // greater becomes "SELECT id, data FROM keyed_records WHERE k0 > ?1 ORDER BY k0, id LIMIT 1".
    const std::string first = " ORDER BY " + c + ", id LIMIT 1";
    Status status =
        prepare("SELECT id, data, " + c + " FROM keyed_records WHERE " + c +
                    " > ?1 ORDER BY " + c + ", id",
                s.scan);
    if (status)
      status = prepare(select + "WHERE " + c + " = ?1" + first, s.equal);
    if (status)
      status = prepare(select + "WHERE " + c + " > ?1" + first, s.greater);
    if (status) {
      status =
          prepare(select + "WHERE " + c + " >= ?1" + first, s.greaterOrEqual);
    }
    // The largest key below, and then its earliest record, so that equal
    // non-unique keys come in the same order whichever way they are found.
    if (status) {
      // With B in rows 3 and 7 and C in row 9, asking for less than C finds B in the subquery and
      // then row 3; a plain descending search could give row 7. If nothing is smaller the subquery
      // is NULL, which equals nothing, so no row comes back.
      status =
          prepare(select + "WHERE " + c + " = (SELECT " + c +
                      " FROM keyed_records WHERE " + c + " < ?1 ORDER BY " + c +
                      " DESC LIMIT 1) ORDER BY id LIMIT 1",
                  s.less);
    }
    if (status) status = prepare(select + first, s.lowest);
    if (status) {
      // MAX over an empty table is NULL, so this too finds no row then.
      status = prepare(select + "WHERE " + c + " = (SELECT MAX(" + c +
                           ") FROM keyed_records) ORDER BY id LIMIT 1",
                       s.highest);
    }
    if (status) {
      status = prepare(
          "SELECT 1 FROM keyed_records WHERE " + c + " = ?1 LIMIT 1", s.exists);
    }
    if (status) {
      status = prepare("SELECT 1 FROM keyed_records WHERE " + c +
                           " = ?1 AND id <> ?2 LIMIT 1",
                       s.conflict);
    }
    if (!status) return status;
  }
  std::string insert = "INSERT INTO keyed_records(data";
  std::string values = ") VALUES(?1";
  std::string update = "UPDATE keyed_records SET data = ?1";
  // Parameter 1 is the data, key k is parameter k + 2, and the row id of an update follows the
  // last key. With two keys the update reads "SET data = ?1, k0 = ?2, k1 = ?3 WHERE id = ?4".
  for (size_t k = 0; k < keys_.size(); ++k) {
    const std::string param = "?" + std::to_string(k + 2);
    insert += ", " + column(k);
    values += ", " + param;
    update += ", " + column(k) + " = " + param;
  }
  update += " WHERE id = ?" + std::to_string(keys_.size() + 2);
  Status status = prepare(insert + values + ")", insert_);
  if (status) status = prepare(update, update_);
  if (status)
    status = prepare("DELETE FROM keyed_records WHERE id = ?1", delete_);
  return status;
}

// Gives the number of bytes a key value passed to read or exists must span, or 0 for a key the
// file doesn't have.
size_t KeyedFile::keyLength(int keyNumber) const {
  if (keyNumber < 0 || keyNumber >= keyCount()) return 0;
  return keyWidth(keys_[static_cast<size_t>(keyNumber)]);
}

// Row id 0 stands for no record: inserts let SQLite choose the id, and it starts at 1.
void KeyedFile::clearCurrent() {
  currentRow_ = 0;
  current_.clear();
}

// A match becomes the current record and gives true; no match clears the current record and gives
// false. On an error the current record stays as it was.
Result<bool> KeyedFile::read(int keyNumber, const void* keyValue, KeyOp op) {
  if (keyNumber < 0 || keyNumber >= keyCount()) {
    return Status::error(path() + ": no key " + std::to_string(keyNumber) +
                         " (the file has " + std::to_string(keyCount()) + ")");
  }
  KeyStatements& s = keyStatements_[static_cast<size_t>(keyNumber)];
  Statement* stmt = nullptr;
  switch (op) {
    case KeyOp::equal:
      stmt = &s.equal;
      break;
    case KeyOp::greater:
      stmt = &s.greater;
      break;
    case KeyOp::greaterOrEqual:
      stmt = &s.greaterOrEqual;
      break;
    case KeyOp::less:
      stmt = &s.less;
      break;
    case KeyOp::lowest:
      stmt = &s.lowest;
      break;
    case KeyOp::highest:
      stmt = &s.highest;
      break;
  }
  if (stmt == nullptr) return Status::error(path() + ": bad read operation");
  if (op != KeyOp::lowest && op != KeyOp::highest && keyValue == nullptr)
    return Status::error(path() + ": no key value given");
  if (Status status = db_->willRead(); !status) return status;
  // A cursor left open between calls keeps SQLite's read open as well, so it is used only with a
  // batcher set and a transaction already running. The test comes after willRead and so sees the
  // state that call leaves. Otherwise the one-row statement is used and reset before returning.
  if (op == KeyOp::greater && db_->batcher() != nullptr &&
      db_->inTransaction()) {
    return scanGreater(
        static_cast<size_t>(keyNumber),
        encodeFromValue(keys_[static_cast<size_t>(keyNumber)],
                        static_cast<const uint8_t*>(keyValue), keyScratch_));
  }
  ResetOnExit resetter(*stmt);
  if (op != KeyOp::lowest && op != KeyOp::highest) {
    const std::vector<uint8_t>& key =
        encodeFromValue(keys_[static_cast<size_t>(keyNumber)],
                        static_cast<const uint8_t*>(keyValue), keyScratch_);
    if (Status status = stmt->bind(1, key); !status) return status;
  }
  switch (stmt->step()) {
    case Statement::Step::row:
      takeRow(*stmt);
      return true;
    case Statement::Step::done:
      clearCurrent();
      return false;
    case Statement::Step::error:
      break;
  }
  // The error code is taken before the guard's destructor resets the statement.
  return db_->failure(stmt->errorCode(), "cannot read record");
}

void KeyedFile::takeRow(Statement& stmt) {
  currentRow_ = stmt.columnInt64(0);
  // Into the current record's own buffer, whose capacity a read of the
  // next record reuses.
  const auto* data =
      static_cast<const uint8_t*>(sqlite3_column_blob(stmt.handle(), 1));
  int size = sqlite3_column_bytes(stmt.handle(), 1);
  if (data == nullptr || size <= 0) {
    current_.clear();
  } else {
    current_.assign(data, data + size);
  }
}

// Does nothing when no scan is open, so callers needn't check. The old scanAt_ may stay behind,
// because it counts only while scanning_ is set.
void KeyedFile::endScan() {
  if (!scanning_) return;
  scanning_ = false;
  keyStatements_[scanKey_].scan.reset();
}

// Asked for the record after the one the open cursor stands on, the
// cursor steps on (past rows of an equal non-unique key); asked for any
// other key, the cursor starts afresh there.
Result<bool> KeyedFile::scanGreater(size_t keyNumber,
                                    const std::vector<uint8_t>& key) {
  // Orders as SQLite orders blobs: by bytes first, then the shorter one before the longer.
  auto compare = [](const void* a, size_t aSize,
                    const std::vector<uint8_t>& b) {
    int c = std::memcmp(a, b.data(), std::min(aSize, b.size()));
    if (c != 0) return c;
    return aSize < b.size() ? -1 : (aSize > b.size() ? 1 : 0);
  };
  Statement& scan = keyStatements_[keyNumber].scan;
  // The cursor can go on only if it is open, belongs to this key and last returned exactly the key
  // asked about. Otherwise the old scan is closed first, since SQLite refuses to bind to a
  // statement that is still running.
  if (!scanning_ || scanKey_ != keyNumber || scanAt_ != key) {
    endScan();
    if (Status status = scan.bind(1, key); !status) return status;
    scanning_ = true;
    scanKey_ = keyNumber;
  }
  for (;;) {
    switch (scan.step()) {
      case Statement::Step::row: {
        const void* at = sqlite3_column_blob(scan.handle(), 2);
        size_t atSize =
            static_cast<size_t>(sqlite3_column_bytes(scan.handle(), 2));
        // A fresh scan starts above the key, but a continued one may first meet more rows with the
        // key just returned. With rows A, A, B, asking for greater than A after the first A skips
        // the second and returns B, the same answer the greater statement gives.
        if (at == nullptr || compare(at, atSize, key) <= 0) continue;
        const auto* bytes = static_cast<const uint8_t*>(at);
        // Remembered so that the next call can tell whether it continues from this row.
        scanAt_.assign(bytes, bytes + atSize);
        takeRow(scan);
        return true;
      }
      case Statement::Step::done:
        endScan();
        clearCurrent();
        return false;
      case Statement::Step::error: {
        // Read before endScan, whose reset ends the statement's run.
        int rc = scan.errorCode();
        endScan();
        return db_->failure(rc, "cannot read record");
      }
    }
  }
}

// Only tests for the key: neither the current record nor an open scan is changed, so a caller can
// use it between reads.
Result<bool> KeyedFile::exists(int keyNumber, const void* keyValue) {
  if (keyNumber < 0 || keyNumber >= keyCount()) {
    return Status::error(path() + ": no key " + std::to_string(keyNumber) +
                         " (the file has " + std::to_string(keyCount()) + ")");
  }
  if (keyValue == nullptr)
    return Status::error(path() + ": no key value given");
  if (Status status = db_->willRead(); !status) return status;
  Statement& stmt = keyStatements_[static_cast<size_t>(keyNumber)].exists;
  ResetOnExit resetter(stmt);
  const std::vector<uint8_t>& key =
      encodeFromValue(keys_[static_cast<size_t>(keyNumber)],
                      static_cast<const uint8_t*>(keyValue), keyScratch_);
  if (Status status = stmt.bind(1, key); !status) return status;
  switch (stmt.step()) {
    case Statement::Step::row:
      return true;
    case Statement::Step::done:
      return false;
    case Statement::Step::error:
      break;
  }
  return db_->failure(stmt.errorCode(), "cannot look up key");
}

Status KeyedFile::checkRecord(const void* record, size_t length,
                              const char* what) {
  const std::string prefix = path() + ": cannot " + what + " record: ";
  if (record == nullptr) return Status::error(prefix + "no record given");
  if (length > static_cast<size_t>(maxRecordLength_)) {
    return Status::error(prefix + "record of " + std::to_string(length) +
                         " bytes is longer than the maximum of " +
                         std::to_string(maxRecordLength_));
  }
  // The record must cover the segment that ends furthest in, because the encoders read there
  // unchecked. With segments at 0 for 30 bytes and at 30 for 25, a record of 54 bytes is refused
  // and one of 55 accepted.
  size_t needed = 0;
  for (const KeyDef& key : keys_) {
    for (const KeySegment& segment : key.segments) {
      needed = std::max(needed, size_t{segment.offset} + segment.length);
    }
  }
  if (length < needed) {
    return Status::error(prefix + "record of " + std::to_string(length) +
                         " bytes is too short for its keys (at least " +
                         std::to_string(needed) + " bytes)");
  }
  return Status::ok();
}

// Binds key k to parameter firstIndex + k, which must agree with the numbering in
// prepareStatements: from index 2, key 1 goes to ?3.
Status KeyedFile::bindKeys(Statement& stmt, int firstIndex,
                           const uint8_t* record) {
  for (size_t k = 0; k < keys_.size(); ++k) {
    Status status = stmt.bind(firstIndex + static_cast<int>(k),
                              encodeFromRecord(keys_[k], record, keyScratch_));
    if (!status) return status;
  }
  return Status::ok();
}

// Names the unique key a refused write collided on; excludeRow is the row
// being updated, which may keep its own key.
Status KeyedFile::uniqueConflict(const uint8_t* record, int64_t excludeRow) {
  for (size_t k = 0; k < keys_.size(); ++k) {
    // Only unique keys can have caused the refusal. The first one found in key order is named,
    // even if several collide.
    if (!keys_[k].unique) continue;
    Statement& stmt = keyStatements_[k].conflict;
    ResetOnExit resetter(stmt);
    Status status =
        stmt.bind(1, encodeFromRecord(keys_[k], record, keyScratch_));
    if (status) status = stmt.bind(2, excludeRow);
    if (!status) return status;
    if (stmt.step() == Statement::Step::row) {
      return Status::error("a record with this value of unique key " +
                           std::to_string(k) + " exists already");
    }
  }
  // Reached when no lookup finds the other row, so the caller still gets an error. This method
  // returns an error on each path, and its callers use just the message.
  return Status::error("a unique key is already in use");
}

Status KeyedFile::insert(const void* record, size_t length) {
  if (Status status = checkRecord(record, length, "insert"); !status)
    return status;
  const auto* bytes = static_cast<const uint8_t*>(record);
  // SQLite leaves it undefined whether a running query sees changes made on its own connection, so
  // the scan is closed before the write. The next read for a greater key starts a new one.
  endScan();
  if (Status status = db_->willWrite(); !status) return status;
  ResetOnExit resetter(insert_);
  Status status = insert_.bindBlob(1, bytes, length);
  if (status) status = bindKeys(insert_, 2, bytes);
  if (!status) return status;
  if (insert_.step() != Statement::Step::done) {
    int rc = insert_.errorCode();
    if (insert_.error().is(ErrorCode::constraint)) {
      // The refused insert is reset before uniqueConflict runs its lookups; the guard's second
      // reset on the way out does no harm. Passing 0 leaves out no row, as the new record never
      // got one.
      insert_.reset();
      return Status::error(ErrorCode::constraint,
                           path() + ": cannot insert record: " +
                               uniqueConflict(bytes, 0).message());
    }
    return db_->failure(rc, "cannot insert record");
  }
  // Must be read before another insert on this connection replaces it. The new record becomes the
  // current one, ready for updateCurrent or deleteCurrent.
  currentRow_ = sqlite3_last_insert_rowid(db_->handle());
  current_.assign(bytes, bytes + length);
  return Status::ok();
}

Status KeyedFile::updateCurrent(const void* record, size_t length) {
  if (!hasCurrent()) {
    return Status::error(path() + ": cannot update record: no current record");
  }
  if (Status status = checkRecord(record, length, "update"); !status)
    return status;
  const auto* bytes = static_cast<const uint8_t*>(record);
  endScan();
  if (Status status = db_->willWrite(); !status) return status;
  ResetOnExit resetter(update_);
  Status status = update_.bindBlob(1, bytes, length);
  if (status) status = bindKeys(update_, 2, bytes);
  // The row id takes the parameter after the last key, number 4 in a file with two keys.
  if (status)
    status = update_.bind(static_cast<int>(keys_.size()) + 2, currentRow_);
  if (!status) return status;
  if (update_.step() != Statement::Step::done) {
    int rc = update_.errorCode();
    if (update_.error().is(ErrorCode::constraint)) {
      update_.reset();
      // The row's own id is left out of the search, or each unique key the update keeps would be
      // reported as a collision with itself.
      return Status::error(ErrorCode::constraint,
                           path() + ": cannot update record: " +
                               uniqueConflict(bytes, currentRow_).message());
    }
    return db_->failure(rc, "cannot update record");
  }
  // SQLite counts a matched row as changed even when its new values equal the old ones, so 0 can
  // only mean that no row has this id.
  if (sqlite3_changes(db_->handle()) == 0) {
    // Another connection removed the record since it was read.
    clearCurrent();
    return Status::error(path() +
                         ": cannot update record: it no longer exists");
  }
  current_.assign(bytes, bytes + length);
  return Status::ok();
}

Status KeyedFile::deleteCurrent() {
  if (!hasCurrent()) {
    return Status::error(path() + ": cannot delete record: no current record");
  }
  endScan();
  if (Status status = db_->willWrite(); !status) return status;
  ResetOnExit resetter(delete_);
  if (Status status = delete_.bind(1, currentRow_); !status) return status;
  if (delete_.step() != Statement::Step::done) {
    return db_->failure(delete_.errorCode(), "cannot delete record");
  }
  // The count is taken first, then the current record is cleared whether or not a row was removed,
  // since either way it no longer exists. A failed step returns earlier and keeps it.
  bool removed = sqlite3_changes(db_->handle()) != 0;
  clearCurrent();
  if (!removed) {
    return Status::error(path() +
                         ": cannot delete record: it no longer exists");
  }
  return Status::ok();
}

// Sets up a single unique key of two text segments, bytes 0 to 29 and 30 to 54. Two records clash
// only if both parts match, ignoring the case of a to z, and a lookup value for key 0 spans 55
// bytes.
Status createUserDatabase(const std::string& path) {
  return KeyedFile::create(path, kUserDatabaseMaxRecord,
                           {KeyDef{{KeySegment{0, 30, KeyType::text},
                                    KeySegment{30, 25, KeyType::text}},
                                   true}});
}

}  // namespace bbs
