// The keyed file against a plain in-memory model: random operation
// sequences, every result and the current record compared after each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bbshost/store/keyed_file.h"
#include "bbshost/store/write_batcher.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

using Bytes = std::vector<uint8_t>;
using KeyOp = KeyedFile::KeyOp;

// Record layout of the test file:
//   0  int32  key 0, unique
//   4  text10 + 14 text6   key 1, two segments, not unique
//   20 int16  key 2, not unique
//   22..      payload
constexpr int kMaxRecord = 64;
// The last key segment ends here: 4 + 10 + 6 + 2 = 22. A shorter record could not hold all its
// keys.
constexpr size_t kMinRecord = 22;

// A key's position in this list is its key number. The offsets are repeated by hand in
// keyValueOf(), modelKey() and Generator::record(), so a change to the layout must be made in all
// four places.
std::vector<KeyDef> testKeys() {
  return {
      KeyDef{{KeySegment{0, 4, KeyType::int32}}, true},
      KeyDef{
          {KeySegment{4, 10, KeyType::text}, KeySegment{14, 6, KeyType::text}},
          false},
      KeyDef{{KeySegment{20, 2, KeyType::int16}}, false},
  };
}

// What the model orders by: numbers for int keys, upper-cased texts up to
// their NUL for the text key.
using ModelKey = std::tuple<int64_t, std::string, std::string>;

// Stops at the NUL or at the field's full length, since a completely filled field has no NUL. The
// bytes a, B, NUL, x give "AB".
std::string modelText(const uint8_t* p, size_t length) {
  std::string out;
  for (size_t i = 0; i < length && p[i] != 0; ++i) {
    out += static_cast<char>(std::toupper(p[i]));
  }
  return out;
}

// Key value bytes for keyNumber taken out of a record (segments concatenated).
Bytes keyValueOf(int keyNumber, const Bytes& record) {
  switch (keyNumber) {
    case 0:
      return Bytes(record.begin(), record.begin() + 4);
    case 1:
      // The two text segments are adjacent in the record, so one 16-byte slice holds both. Inside
      // the value they start at 0 and 10 instead of 4 and 14.
      return Bytes(record.begin() + 4, record.begin() + 20);
    default:
      return Bytes(record.begin() + 20, record.begin() + 22);
  }
}

// Slots of the tuple that a key does not use get the same constant each time, so comparing two
// tuples compares just the parts that matter. Integers are compared as signed numbers: -1 sorts
// before 0, although its raw bytes are all FF.
ModelKey modelKey(int keyNumber, const uint8_t* value) {
  switch (keyNumber) {
    case 0: {
      int32_t v;
      // Copied with memcpy because the value is a plain byte pointer with no guaranteed alignment
      // for an int32.
      std::memcpy(&v, value, 4);
      return {v, "", ""};
    }
    case 1:
      return {0, modelText(value, 10), modelText(value + 10, 6)};
    default: {
      int16_t v;
      std::memcpy(&v, value, 2);
      return {v, "", ""};
    }
  }
}

// Holds the expected state with no index at all: each lookup scans every record, which is slow but
// simple enough to trust as the reference. The test itself changes the records and the current id
// as operations succeed.
class Model {
 public:
  // Records by insertion order, which is also the order of equal keys.
  std::map<int64_t, Bytes> records;
  // Id of the current record, or empty when there is none. It must name an entry in records,
  // because the lookups use at(), which throws on an unknown id.
  std::optional<int64_t> current;
  // Grows with every insert and is not wound back by deletes, so a higher id always means a later
  // insert.
  int64_t nextId = 1;

  ModelKey keyOf(int keyNumber, int64_t id) const {
    return modelKey(keyNumber, keyValueOf(keyNumber, records.at(id)).data());
  }

  // Tells whether another record already has this record's key 0. For an update, except is the
  // record being replaced, which may keep its own key. For an insert it is empty, and an empty
  // optional differs from every id, so nothing is skipped.
  bool uniqueTaken(const Bytes& record, std::optional<int64_t> except) const {
    ModelKey key = modelKey(0, record.data());
    for (const auto& [id, stored] : records) {
      if (id != except && modelKey(0, stored.data()) == key) return true;
    }
    return false;
  }

  // Returns the id the keyed file should land on, or empty when nothing fits. The value may be
  // null for lowest and highest only, since the other operations compare against it.
  std::optional<int64_t> find(int keyNumber, const uint8_t* value,
                              KeyOp op) const {
    std::optional<int64_t> best;
    ModelKey target =
        value != nullptr ? modelKey(keyNumber, value) : ModelKey{};
    for (const auto& [id, stored] : records) {
      ModelKey key = keyOf(keyNumber, id);
      bool fits = false;
      switch (op) {
        case KeyOp::equal:
          fits = key == target;
          break;
        case KeyOp::greater:
          fits = key > target;
          break;
        case KeyOp::greaterOrEqual:
          fits = key >= target;
          break;
        case KeyOp::less:
          fits = key < target;
          break;
        case KeyOp::lowest:
        case KeyOp::highest:
          fits = true;
          break;
      }
      if (!fits) continue;
      if (!best) {
        best = id;
        continue;
      }
      ModelKey bestKey = keyOf(keyNumber, *best);
      // For less and highest the wanted record is the largest key that fits, for the others the
      // smallest. With keys -5, 3 and 8, less than 8 finds 3, and greater than -5 finds 3 as well.
      bool wantHigh = op == KeyOp::less || op == KeyOp::highest;
      // Equal keys: the earliest inserted (lowest id) wins, which the
      // ascending map walk already gives.
      if (wantHigh ? key > bestKey : key < bestKey) best = id;
    }
    return best;
  }
};

// Draws all random choices from one engine, so a seed repeats the same run as long as the order of
// the calls stays the same. An extra draw anywhere changes everything after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Both ends are included, so uniform(0, 9) has ten outcomes.
  int uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng_);
  }

  // Three draws in ten give a boundary value or -1, to test signed ordering and the ends of the
  // range. The rest fall on the 81 values from -40 to 40, so duplicate keys come up often.
  int32_t int32Key() {
    switch (uniform(0, 9)) {
      case 0:
        return INT32_MIN;
      case 1:
        return INT32_MAX;
      case 2:
        return -1;
      default:
        return uniform(-40, 40);
    }
  }

  // Text from a small alphabet in both cases, so that keys that differ only
  // in case meet; random bytes after the NUL must not count.
  void text(uint8_t* p, size_t length) {
    // The underscore lies between the upper-case and lower-case letters in ASCII. Folding to upper
    // case puts it after Z, folding to lower case puts it before a, so its place in the order
    // shows which way the file folds.
    static const char kAlphabet[] = "aAbB_z";
    // May equal the full length, in which case the field is filled to its end and gets no NUL.
    size_t used = static_cast<size_t>(uniform(0, static_cast<int>(length)));
    for (size_t i = 0; i < length; ++i) {
      p[i] = i < used ? static_cast<uint8_t>(kAlphabet[uniform(0, 5)])
                      : static_cast<uint8_t>(uniform(0, 255));
    }
    if (used < length) p[used] = 0;
  }

  // The length varies from 22 to 64 bytes, so records with no payload and records of the maximum
  // size both occur.
  Bytes record() {
    Bytes r(
        static_cast<size_t>(uniform(static_cast<int>(kMinRecord), kMaxRecord)));
    int32_t k0 = int32Key();
    std::memcpy(r.data(), &k0, 4);
    text(r.data() + 4, 10);
    text(r.data() + 14, 6);
    // One draw in four covers the whole int16 range. The others give just 11 values, so that many
    // records share key 2 and the order among equal keys is tested.
    int16_t k2 = static_cast<int16_t>(
        uniform(0, 3) == 0 ? uniform(-32768, 32767) : uniform(-5, 5));
    std::memcpy(r.data() + 20, &k2, 2);
    for (size_t i = kMinRecord; i < r.size(); ++i) {
      r[i] = static_cast<uint8_t>(uniform(0, 255));
    }
    return r;
  }

  // A key value: often one of a stored record's, so equal reads hit.
  Bytes keyValue(int keyNumber, const Model& model) {
    // The empty check must come first: with no records, the upper bound passed to uniform() below
    // would be -1.
    if (!model.records.empty() && uniform(0, 1) == 0) {
      auto it = model.records.begin();
      std::advance(it, uniform(0, static_cast<int>(model.records.size()) - 1));
      return keyValueOf(keyNumber, it->second);
    }
    return keyValueOf(keyNumber, record());
  }

 private:
  std::mt19937 rng_;
};

// One run of the test: the seed, whether writes go through the batcher, and the number of random
// steps.
struct ModelCase {
  uint32_t seed;
  bool batched;
  int operations;
};

// gtest finds this function by its name and argument type, and uses it to print the parameter when
// a case fails.
void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << "seed " << c.seed << (c.batched ? " batched" : " autocommit") << ", "
      << c.operations << " operations";
}

// Keeps the real file and the model side by side. Each step applies one operation to both and then
// compares them.
class KeyedFileModelTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  // Closes the old file before opening the path again, so two handles never overlap. The caller
  // has to clear the model's current record, since a newly opened file has none.
  void openFile() {
    file_.reset();
    auto opened =
        KeyedFile::open(path_, GetParam().batched ? &batcher_ : nullptr);
    ASSERT_TRUE(opened) << opened.status().message();
    file_ = std::move(opened.value());
  }

  // Compares whether there is a current record before comparing its bytes. Without one, the file
  // must hand out an empty buffer rather than the last record read.
  void expectSameCurrent(const char* after, int step) {
    ASSERT_EQ(file_->hasCurrent(), model_.current.has_value())
        << after << " at step " << step;
    if (model_.current) {
      ASSERT_EQ(file_->current(), model_.records.at(*model_.current))
          << after << " at step " << step;
    } else {
      ASSERT_TRUE(file_->current().empty());
    }
  }

  // A full walk over key 0 with read-greater from the lowest value; the
  // order and bytes must match the model's.
  void expectSameWalk(int step) {
    std::vector<Bytes> expected;
    // Pairs sort by key first and id second. Key 0 is unique, so the id never has to decide here.
    std::vector<std::pair<ModelKey, int64_t>> order;
    for (const auto& [id, r] : model_.records)
      order.push_back({model_.keyOf(0, id), id});
    std::sort(order.begin(), order.end());
    for (const auto& entry : order)
      expected.push_back(model_.records.at(entry.second));

    std::vector<Bytes> walked;
    // Starts with greaterOrEqual at the lowest int32, because the generator does produce INT32_MIN
    // as a key and a plain greater would leave that record out.
    int32_t last = INT32_MIN;
    auto first = file_->read(0, &last, KeyOp::greaterOrEqual);
    ASSERT_TRUE(first) << first.status().message();
    bool found = *first;
    while (found) {
      walked.push_back(file_->current());
      // The next read continues from the key of the record just found, its first four bytes. This
      // visits every record only because key 0 is unique: on another key, greater would jump over
      // records with an equal key.
      std::memcpy(&last, file_->current().data(), 4);
      auto next = file_->read(0, &last, KeyOp::greater);
      ASSERT_TRUE(next) << next.status().message();
      found = *next;
    }
    ASSERT_EQ(walked, expected) << "walk at step " << step;
    model_.current.reset();  // the walk ended on a miss
  }

  bbs::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::string path_ = dir_.file("MODEL.DAT");
  // Declared before file_, so that it is destroyed after it: an open file may still refer to the
  // batcher.
  WriteBatcher batcher_;
  std::unique_ptr<KeyedFile> file_;
  Model model_;
};

// Each step draws a number from 0 to 99: 30 in 100 are inserts, 35 reads, 10 exists checks, 12
// updates, 8 deletes, 2 reopenings, 1 a full walk and 2 a commit. In autocommit runs the commit
// steps do nothing.
TEST_P(KeyedFileModelTest, RandomOperationsMatchTheModel) {
  ASSERT_TRUE(KeyedFile::create(path_, kMaxRecord, testKeys()));
  openFile();
  Generator gen(GetParam().seed);
  static const KeyOp kOps[] = {KeyOp::equal,          KeyOp::greater,
                               KeyOp::greaterOrEqual, KeyOp::less,
                               KeyOp::lowest,         KeyOp::highest};

  for (int step = 0; step < GetParam().operations; ++step) {
    int choice = gen.uniform(0, 99);
    if (choice < 30) {
      Bytes r = gen.record();
      Status s = file_->insert(r.data(), r.size());
      // Asked before the model stores the record, which would otherwise clash with itself.
      if (model_.uniqueTaken(r, std::nullopt)) {
        ASSERT_FALSE(s) << "duplicate accepted at step " << step;
        // A refused insert leaves the current record as it was.
      } else {
        ASSERT_TRUE(s) << s.message() << " at step " << step;
        model_.records[model_.nextId] = r;
        // A successful insert makes the new record the current one.
        model_.current = model_.nextId++;
      }
      expectSameCurrent("insert", step);
    } else if (choice < 65) {
      int key = gen.uniform(0, 2);
      KeyOp op = kOps[gen.uniform(0, 5)];
      Bytes value = gen.keyValue(key, model_);
      // Often the next record after the current one, as a walk asks for
      // it (with writes and other reads in between).
      if (model_.current && gen.uniform(0, 1) == 0) {
        op = KeyOp::greater;
        value = keyValueOf(key, model_.records.at(*model_.current));
      }
      bool noValue = op == KeyOp::lowest || op == KeyOp::highest;
      auto found = file_->read(key, noValue ? nullptr : value.data(), op);
      ASSERT_TRUE(found) << found.status().message();
      // Assigned even when nothing is found: a read that misses leaves no current record.
      model_.current = model_.find(key, noValue ? nullptr : value.data(), op);
      ASSERT_EQ(*found, model_.current.has_value())
          << "read key " << key << " op " << static_cast<int>(op) << " at step "
          << step;
      expectSameCurrent("read", step);
    } else if (choice < 75) {
      int key = gen.uniform(0, 2);
      Bytes value = gen.keyValue(key, model_);
      // Unlike a read, this must not move the current record. The model's is left alone, and the
      // comparison below shows whether the file's moved.
      auto found = file_->exists(key, value.data());
      ASSERT_TRUE(found) << found.status().message();
      ASSERT_EQ(*found,
                model_.find(key, value.data(), KeyOp::equal).has_value())
          << "exists at step " << step;
      expectSameCurrent("exists", step);
    } else if (choice < 87) {
      Bytes r = gen.record();
      Status s = file_->updateCurrent(r.data(), r.size());
      // The case without a current record has to come first, because the last branch dereferences
      // it.
      if (!model_.current) {
        ASSERT_FALSE(s) << "update without a current record at step " << step;
      } else if (model_.uniqueTaken(r, model_.current)) {
        ASSERT_FALSE(s) << "update onto a taken key at step " << step;
      } else {
        ASSERT_TRUE(s) << s.message() << " at step " << step;
        // The record keeps its id, so an update does not change its place among records with equal
        // keys.
        model_.records[*model_.current] = r;
      }
      expectSameCurrent("update", step);
    } else if (choice < 95) {
      Status s = file_->deleteCurrent();
      ASSERT_EQ(s.isOk(), model_.current.has_value()) << s.message();
      if (model_.current) model_.records.erase(*model_.current);
      // After a delete there is no current record, and the file does not step to a neighbour.
      model_.current.reset();
      expectSameCurrent("delete", step);
    } else if (choice < 97) {
      // The model already counts the batched writes as stored, so they are committed before the
      // file is closed and opened again.
      if (GetParam().batched) {
        ASSERT_TRUE(batcher_.commitAll());
      }
      openFile();
      model_.current.reset();
      expectSameCurrent("reopen", step);
    } else if (choice < 98) {
      expectSameWalk(step);
    } else if (GetParam().batched) {
      ASSERT_TRUE(batcher_.commitAll());
    }
    // A fatal failure inside a helper returns from that helper only. Without this check the loop
    // would run on with file and model out of step, burying the first mismatch.
    if (::testing::Test::HasFatalFailure()) return;
  }
  expectSameWalk(GetParam().operations);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, KeyedFileModelTest,
    ::testing::Values(ModelCase{1, true, 3000}, ModelCase{2, true, 3000},
                      ModelCase{3, true, 3000}, ModelCase{77, true, 3000},
                      ModelCase{5, false, 2000}),
    [](const ::testing::TestParamInfo<ModelCase>& info) {
      // gtest allows only letters, digits and underscores here, and the names must be unique, as
      // in "seed77_batched". Two cases with the same seed and mode would collide.
      return "seed" + std::to_string(info.param.seed) +
             (info.param.batched ? "_batched" : "_autocommit");
    });

// The user database's key: user-id and module tag, case-insensitive, as
// the first 55 bytes of a record; bytes after each NUL do not count.
TEST(UserDatabase, KeyIsUserIdAndTagCaseInsensitive) {
  bbs::testing::TempDir dir;
  const std::string path = dir.file("USERS.DAT");
  ASSERT_TRUE(createUserDatabase(path));
  auto opened = KeyedFile::open(path, nullptr);
  ASSERT_TRUE(opened) << opened.status().message();
  KeyedFile& users = **opened;
  EXPECT_EQ(users.maxRecordLength(), kUserDatabaseMaxRecord);
  // The user id fills the first 30 bytes and the tag the next 25, which makes 55.
  EXPECT_EQ(users.keyLength(0), 55u);

  // Builds a 59-byte record: the 55 key bytes and a 4-byte number. Copying strlen + 1 bytes
  // includes the NUL, and the rest of each field keeps the fill byte, so records with equal texts
  // still differ in their raw key bytes.
  auto mark = [](const char* user, const char* tag, int32_t last,
                 uint8_t fill) {
    Bytes r(59, fill);
    std::memcpy(r.data(), user, std::strlen(user) + 1);
    std::memcpy(r.data() + 30, tag, std::strlen(tag) + 1);
    std::memcpy(r.data() + 55, &last, 4);
    return r;
  };
  Bytes sysop = mark("Sysop", "TORVSH", 105, 0xAA);
  ASSERT_TRUE(users.insert(sysop.data(), sysop.size()));
  Bytes other = mark("Sysop", "OTHERMOD", 7, 0x00);
  // The same user with another tag is accepted, so the tag counts towards uniqueness.
  ASSERT_TRUE(users.insert(other.data(), other.size()));

  // Differs from the stored record in case, in the bytes after the NULs and in the trailing
  // number, yet must find it.
  Bytes probe = mark("SYSOP", "torvsh", 0, 0x55);
  auto found = users.read(0, probe.data(), KeyOp::equal);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  // The record comes back exactly as inserted, with its original case and fill.
  EXPECT_EQ(users.current(), sysop);

  Bytes clash = mark("sysop", "Torvsh", 1, 0x11);
  Status refused = users.insert(clash.data(), clash.size());
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.message().find("unique key 0"), std::string::npos)
      << refused.message();

  Bytes none = mark("Nobody", "TORVSH", 0, 0);
  auto missing = users.exists(0, none.data());
  // A missing key is a successful call whose value is false, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace bbs
