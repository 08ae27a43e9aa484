// Keyed file refusals: bad records, missing current record, bad key
// numbers, files that are not keyed files, creation over an existing file.
// A refused operation must leave the stored records exactly as they were.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

using Bytes = std::vector<uint8_t>;
using KeyOp = KeyedFile::KeyOp;

// The expected message "longer than the maximum of 32" spells this number out, so the two have to
// change together.
constexpr int kMax = 32;

// key 0: int32 at 0, unique; key 1: text at 4, 8 bytes, not unique.
std::vector<KeyDef> smallKeys() {
  // The second key ends at 4 + 8 = 12, which is the least length a record may have and the number
  // the "too short" case expects.
  return {KeyDef{{KeySegment{0, 4, KeyType::int32}}, true},
          KeyDef{{KeySegment{4, 8, KeyType::text}}, false}};
}

// Names are cut at 8 bytes and padded with zeros. From byte 12 on, the payload depends on the id:
// id 1 at the default length ends in 13, 14, 15, 16. The length must leave room for the id and the
// copied part of the name, which is why the 11-byte case uses a one-letter name.
Bytes record(int32_t id, const char* name, size_t length = 16) {
  Bytes r(length, 0);
  std::memcpy(r.data(), &id, 4);
  std::memcpy(r.data() + 4, name, std::min<size_t>(std::strlen(name), 8));
  for (size_t i = 12; i < length; ++i) r[i] = static_cast<uint8_t>(id + i);
  return r;
}

// Every stored record in key-0 order, read through a fresh connection.
std::vector<Bytes> storedRecords(const std::string& path) {
  std::vector<Bytes> out;
  auto opened = KeyedFile::open(path, nullptr);
  if (!opened) {
    ADD_FAILURE() << opened.status().message();
    return out;
  }
  KeyedFile& file = **opened;
  // The lowest read takes no key value, so null is fine here.
  auto found = file.read(0, nullptr, KeyOp::lowest);
  // Ends on a miss as well as on an error. The EXPECT after the loop tells the two apart, so a
  // failed read cannot pass as a short file.
  while (found && *found) {
    out.push_back(file.current());
    int32_t last;
    std::memcpy(&last, file.current().data(), 4);
    // Stepping with greater reaches every record because key 0 is unique.
    found = file.read(0, &last, KeyOp::greater);
  }
  EXPECT_TRUE(found) << found.status().message();
  return out;
}

// Gives each test an open file with the records 1, 2 and 3, all named "name". No batcher is
// passed, so other connections see each write as soon as it returns.
class KeyedFileRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KeyedFile::create(path_, kMax, smallKeys()));
    auto opened = KeyedFile::open(path_, nullptr);
    ASSERT_TRUE(opened) << opened.status().message();
    file_ = std::move(opened.value());
    for (int32_t id : {1, 2, 3}) {
      Bytes r = record(id, "name");
      ASSERT_TRUE(file_->insert(r.data(), r.size()));
    }
  }

  bbs::testing::TempDir dir_;
  std::string path_ = dir_.file("REFUSE.DAT");
  std::unique_ptr<KeyedFile> file_;
};

// Reads and exists checks return a Result<bool>, while the table wants a Status. A read that
// merely finds nothing has a good status, so it would not count as a refusal.
Status readStatus(Result<bool> result) { return result.status(); }

// One refused operation. The setup may be null and runs before the records are captured, so its
// changes do not count. The expected text is a part of the message, not the whole of it.
struct RefusalCase {
  const char* name;
  std::function<void(KeyedFile&)> setup;  // allowed to change the file
  std::function<Status(KeyedFile&)> refused;
  const char* expected;
};

TEST_F(KeyedFileRefusalTest, RefusedOperationsChangeNothing) {
  // The lambdas in the table hold references to these two, so they must live as long as the table
  // does.
  const int32_t one = 1, missing = 99;
  // Makes record 1 the current record, which the update cases need in order to get past the check
  // for one.
  auto readOne = [&](KeyedFile& f) {
    ASSERT_TRUE(*f.read(0, &one, KeyOp::equal));
  };
  const RefusalCase cases[] = {
      {"record longer than maximum", nullptr,
       [](KeyedFile& f) {
         // 33 bytes, one more than the file allows.
         Bytes r = record(7, "x", kMax + 1);
         return f.insert(r.data(), r.size());
       },
       "longer than the maximum of 32"},
      {"record too short for its keys", nullptr,
       [](KeyedFile& f) {
         // 11 bytes, one fewer than the keys need.
         Bytes r = record(7, "x", 11);
         return f.insert(r.data(), r.size());
       },
       "too short for its keys (at least 12 bytes)"},
      {"no record bytes", nullptr,
       [](KeyedFile& f) { return f.insert(nullptr, 16); }, "no record given"},
      {"duplicate unique key", nullptr,
       [](KeyedFile& f) {
         Bytes r = record(2, "other");
         return f.insert(r.data(), r.size());
       },
       "unique key 0 exists already"},
      {"update onto another record's unique key", readOne,
       [](KeyedFile& f) {
         // Record 1 is current, and the new bytes carry id 3, which belongs to another record.
         Bytes r = record(3, "moved");
         return f.updateCurrent(r.data(), r.size());
       },
       "unique key 0 exists already"},
      {"update longer than maximum", readOne,
       [](KeyedFile& f) {
         Bytes r = record(1, "x", kMax + 1);
         return f.updateCurrent(r.data(), r.size());
       },
       "longer than the maximum"},
      {"update with no current record", nullptr,
       [](KeyedFile& f) {
         // Record 1 does exist, but nothing has been read since the file was opened. An update
         // goes by the current record, not by the key in the new bytes.
         Bytes r = record(1, "x");
         return f.updateCurrent(r.data(), r.size());
       },
       "no current record"},
      {"update after a read that found nothing",
       [&](KeyedFile& f) {
         ASSERT_TRUE(*f.read(0, &one, KeyOp::equal));
         // No record has id 99. The miss must also drop the record found by the read before it.
         ASSERT_FALSE(*f.read(0, &missing, KeyOp::equal));
       },
       [](KeyedFile& f) {
         Bytes r = record(1, "x");
         return f.updateCurrent(r.data(), r.size());
       },
       "no current record"},
      {"delete with no current record", nullptr,
       [](KeyedFile& f) { return f.deleteCurrent(); }, "no current record"},
      {"delete twice",
       [&](KeyedFile& f) {
         ASSERT_TRUE(*f.read(0, &one, KeyOp::equal));
         // This delete is real and lasts for the remaining cases, as they all use the same file.
         // None of them needs record 1; a new case that reads it has to go above this one.
         ASSERT_TRUE(f.deleteCurrent());
       },
       [](KeyedFile& f) { return f.deleteCurrent(); }, "no current record"},
      {"read with key number past the last", nullptr,
       [&](KeyedFile& f) { return readStatus(f.read(2, &one, KeyOp::equal)); },
       "no key 2 (the file has 2)"},
      {"read with negative key number", nullptr,
       [&](KeyedFile& f) {
         return readStatus(f.read(-1, &one, KeyOp::greater));
       },
       "no key -1"},
      {"exists with bad key number", nullptr,
       [&](KeyedFile& f) { return readStatus(f.exists(5, &one)); }, "no key 5"},
      {"read without key value", nullptr,
       [](KeyedFile& f) {
         // Only lowest and highest can do without a value; equal has nothing to compare with.
         return readStatus(f.read(0, nullptr, KeyOp::equal));
       },
       "no key value given"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly opened file: no current record.
    file_.reset();
    auto opened = KeyedFile::open(path_, nullptr);
    ASSERT_TRUE(opened) << opened.status().message();
    file_ = std::move(opened.value());
    if (c.setup) c.setup(*file_);
    // Taken after the setup and through a separate connection, so it shows what is really stored
    // and leaves the current record of file_ alone.
    std::vector<Bytes> before = storedRecords(path_);
    Status status = c.refused(*file_);
    ASSERT_FALSE(status);
    EXPECT_NE(status.message().find(c.expected), std::string::npos)
        << status.message();
    EXPECT_NE(status.message().find(path_), std::string::npos)
        << "message names the file: " << status.message();
    EXPECT_EQ(storedRecords(path_), before);
  }
}

// A refused update leaves the record current and stored as read.
TEST_F(KeyedFileRefusalTest, RefusedUpdateKeepsCurrentRecord) {
  const int32_t two = 2;
  ASSERT_TRUE(*file_->read(0, &two, KeyOp::equal));
  Bytes clash = record(3, "clash");
  // The id of record 3 is taken, so this update is refused while record 2 is current.
  ASSERT_FALSE(file_->updateCurrent(clash.data(), clash.size()));
  ASSERT_TRUE(file_->hasCurrent());
  EXPECT_EQ(file_->current(), record(2, "name"));
  // Keeps id 2 but changes the name and grows from 16 to 20 bytes. It succeeds without another
  // read, which shows that the refusal left the current record usable.
  Bytes fine = record(2, "renamed", 20);
  ASSERT_TRUE(file_->updateCurrent(fine.data(), fine.size()));
  // Index 1 is record 2, because the list is in id order and starts with id 1.
  EXPECT_EQ(storedRecords(path_)[1], fine);
}

// A record deleted by another connection after it was read cannot be
// updated or deleted through the stale current record.
TEST_F(KeyedFileRefusalTest, CurrentRecordRemovedElsewhere) {
  const int32_t two = 2;
  ASSERT_TRUE(*file_->read(0, &two, KeyOp::equal));
  {
    // Both connections now have record 2 as their current record, and this one deletes it.
    auto other = KeyedFile::open(path_, nullptr);
    ASSERT_TRUE(other);
    ASSERT_TRUE(*(*other)->read(0, &two, KeyOp::equal));
    ASSERT_TRUE((*other)->deleteCurrent());
  }
  // The update must fail instead of storing the record anew. Two records left out of three confirm
  // that nothing was put back.
  Bytes r = record(2, "back");
  Status update = file_->updateCurrent(r.data(), r.size());
  EXPECT_FALSE(update);
  EXPECT_NE(update.message().find("no longer exists"), std::string::npos);
  EXPECT_EQ(storedRecords(path_).size(), 2u);
}

// The make function prepares whatever should be at the path, or nothing at all for the missing
// file. The expected text is a part of the error message.
struct OpenCase {
  const char* name;
  std::function<void(const std::string&)> make;
  const char* expected;
};

TEST(KeyedFileOpen, RefusesFilesThatAreNotKeyedFiles) {
  const OpenCase cases[] = {
      {"missing file", [](const std::string&) {}, "cannot open"},
      {"text file",
       [](const std::string& path) {
         // The stream is a temporary, so the text is flushed and the file closed at the end of
         // this statement, before the open is tried.
         std::ofstream(path)
             << "This is not a database, just some text that is "
                "long enough to fill a header of one hundred "
                "bytes or so, to be sure of it.\n";
       },
       "is not a database file"},
      {"SQLite database of something else",
       [](const std::string& path) {
         auto db = Database::open(path, OpenMode::createNew);
         ASSERT_TRUE(db);
         // A valid SQLite database, but without the tables of a keyed file.
         ASSERT_TRUE((*db)->exec("CREATE TABLE mail(id INTEGER);"));
       },
       "is not a keyed file"},
      {"keyed_meta of another format",
       [](const std::string& path) {
         auto db = Database::open(path, OpenMode::createNew);
         ASSERT_TRUE(db);
         // Here the keyed_meta table exists and only its format value differs, so finding the
         // table is not enough to accept a file.
         ASSERT_TRUE((*db)->exec(
             "CREATE TABLE keyed_meta(name TEXT PRIMARY KEY, value);"
             "INSERT INTO keyed_meta VALUES('format', 'other');"));
       },
       "is not a keyed file"},
      {"damaged key definitions",
       [](const std::string& path) {
         // Starts from a proper keyed file and then moves the key offsets to 40000, far outside
         // the 32-byte records, so only the key definitions are wrong.
         ASSERT_TRUE(KeyedFile::create(path, kMax, smallKeys()));
         auto db = Database::open(path, OpenMode::openExisting);
         ASSERT_TRUE(db);
         ASSERT_TRUE((*db)->exec("UPDATE keyed_keys SET offset = 40000;"));
       },
       "key definitions are damaged"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    bbs::testing::TempDir dir;
    const std::string path = dir.file("X.DAT");
    c.make(path);
    std::string before;
    // For the missing file the stream does not open, and the text stays empty.
    if (std::ifstream in{path, std::ios::binary}) {
      before.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto opened = KeyedFile::open(path, nullptr);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.status().message().find(c.expected), std::string::npos)
        << opened.status().message();
    EXPECT_NE(opened.status().message().find(path), std::string::npos);
    if (std::string(c.name) == "text file") {
      std::ifstream in{path, std::ios::binary};
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    }
  }
}

// A layout that create() must refuse, with a part of the message it should give.
struct CreateCase {
  const char* name;
  int maxRecord;
  std::vector<KeyDef> keys;
  const char* expected;
};

TEST(KeyedFileCreate, RefusesBadLayoutsAndLeavesNoFile) {
  // The segment lists give offset, length and type. In the "past the maximum" case, offset 8 plus
  // length 4 ends at 12, beyond a record of 10 bytes.
  const std::vector<CreateCase> cases = {
      {"no keys", 100, {}, "1 to 16 keys"},
      {"key without segments", 100, {KeyDef{{}, true}}, "1 to 8 segments"},
      {"int32 of length 2",
       100,
       {KeyDef{{{0, 2, KeyType::int32}}, true}},
       "integer segment of length 2"},
      {"int16 of length 4",
       100,
       {KeyDef{{{0, 4, KeyType::int16}}, true}},
       "integer segment of length 4"},
      {"segment past the maximum",
       10,
       {KeyDef{{{8, 4, KeyType::bytes}}, true}},
       "past the maximum record length"},
      {"segment of length 0",
       10,
       {KeyDef{{{0, 0, KeyType::bytes}}, true}},
       "segment of length 0"},
      {"maximum of 0",
       0,
       {KeyDef{{{0, 4, KeyType::int32}}, true}},
       "maximum record length"},
      {"maximum too large",
       kKeyedMaxRecordLimit + 1,
       {KeyDef{{{0, 4, KeyType::int32}}, true}},
       "maximum record length"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own directory, so a file found there afterwards can only come from this
    // create() call.
    bbs::testing::TempDir dir;
    const std::string path = dir.file("BAD.DAT");
    Status status = KeyedFile::create(path, c.maxRecord, c.keys);
    ASSERT_FALSE(status);
    EXPECT_NE(status.message().find(c.expected), std::string::npos)
        << status.message();
    EXPECT_FALSE(std::ifstream(path).good()) << "a refused create left a file";
  }
}

TEST(KeyedFileCreate, RefusesAnExistingFile) {
  bbs::testing::TempDir dir;
  const std::string path = dir.file("TORVSH.DAT");
  ASSERT_TRUE(KeyedFile::create(path, kMax, smallKeys()));
  {
    // The inner scope closes the file before create() is tried on it a second time.
    auto file = KeyedFile::open(path, nullptr);
    ASSERT_TRUE(file);
    Bytes r = record(100, "kept");
    ASSERT_TRUE((*file)->insert(r.data(), r.size()));
  }
  Status again = KeyedFile::create(path, kMax, smallKeys());
  ASSERT_FALSE(again);
  EXPECT_NE(again.message().find("file exists"), std::string::npos)
      << again.message();
  // The record is still there and is the only one, so the second create() neither replaced nor
  // emptied the file.
  EXPECT_EQ(storedRecords(path), std::vector<Bytes>{record(100, "kept")});

  // The refusal does not depend on the existing file being a database: plain text has to survive
  // as well.
  const std::string text = dir.file("NOTES.TXT");
  std::ofstream(text) << "keep me";
  EXPECT_FALSE(KeyedFile::create(text, kMax, smallKeys()));
  std::ifstream in(text);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// The layout is read back from the file itself.
TEST(KeyedFileCreate, LayoutSurvivesReopen) {
  bbs::testing::TempDir dir;
  const std::string path = dir.file("LAYOUT.DAT");
  // The first key does not start at 0, and the two segments of the second leave a gap, since one
  // ends at 36 and the next starts at 40. Offsets must therefore be stored, not worked out from
  // the lengths.
  std::vector<KeyDef> keys = {
      KeyDef{{{2, 4, KeyType::int32}}, true},
      KeyDef{{{6, 30, KeyType::text}, {40, 2, KeyType::int16}}, false},
      KeyDef{{{50, 3, KeyType::bytes}}, false}};
  ASSERT_TRUE(KeyedFile::create(path, 16000, keys));
  auto file = KeyedFile::open(path, nullptr);
  ASSERT_TRUE(file) << file.status().message();
  EXPECT_EQ((*file)->maxRecordLength(), 16000);
  // Fatal, because the loop below indexes keys() by the expected count.
  ASSERT_EQ((*file)->keyCount(), 3);
  // The text of 30 bytes plus the int16 of 2; the gap between them does not count.
  EXPECT_EQ((*file)->keyLength(1), 32u);
  // There are only keys 0 to 2. A number out of range gives length 0 here, not an error.
  EXPECT_EQ((*file)->keyLength(3), 0u);
  for (size_t k = 0; k < keys.size(); ++k) {
    const KeyDef& got = (*file)->keys()[k];
    EXPECT_EQ(got.unique, keys[k].unique);
    // Also fatal: with fewer segments than expected, the inner comparison would not cover them
    // all, and with more it would read past the end of the expected list.
    ASSERT_EQ(got.segments.size(), keys[k].segments.size());
    for (size_t s = 0; s < got.segments.size(); ++s) {
      EXPECT_EQ(got.segments[s].offset, keys[k].segments[s].offset);
      EXPECT_EQ(got.segments[s].length, keys[k].segments[s].length);
      EXPECT_EQ(got.segments[s].type, keys[k].segments[s].type);
    }
  }
}

}  // namespace
}  // namespace bbs
