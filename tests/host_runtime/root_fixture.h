// A fresh host root in a temporary directory, laid out as `bbshost init`
// lays it out, with helpers to add users, store mailings in the module's
// data file (the module's record layout) and read what the host stored.
// Used by the runtime tests and the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bbshost/cli/cli.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/text/dates.h"
#include "records/mailing_record.h"
#include "records/user_mark.h"

namespace bbs::testing {

namespace fs = std::filesystem;

// The initializers give a mailing that storeMailing can store unchanged, so a test names just the
// fields it cares about, as in {.id = 101, .topic = "Second"}. Designated initializers must follow
// declaration order, so moving a field can break callers.
struct MailingSpec {
  int32_t id = 100;
  int16_t active = 1;
  std::string from = "SYSOP";
  std::string topic = "Hello";
  std::string text = "Welcome aboard.";
  std::string attachmentName = "";
  std::string userClass = "";
  std::string userKey = "";
  int16_t sex = 2;
  int16_t minAge = 0;
  int16_t maxAge = 0;
  int16_t receipt = 0;
  int32_t days = 0;
  uint16_t date = packDate(2024, 5, 17);
  uint16_t time = packTime(10, 30, 0);
};

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, the same as an empty file.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The directory must exist already, since the stream creates only the
// file itself.
inline void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Owns the temporary directory that a host from open() works in. Declare the root before the host,
// so that the host is destroyed first and its files are still there while it shuts down.
class TestRoot {
 public:
  TestRoot() {
    std::string pattern = (fs::temp_directory_path() / "hrun-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X characters, so it needs a buffer it can
    // change, and dir_ is taken from that buffer only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary directory";
    }
    dir_ = pattern;
    root_ = dir_ / "root";
    Status status = initRoot(root_, fs::path(TORVS_MODULE_DIR) / "TORVSH.so");
    EXPECT_TRUE(status.isOk()) << status.message();
  }
  ~TestRoot() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_; }

  // Replaces the module sections of bbshost.conf.
  void setModules(const std::string& sections) {
    // The whole file is written anew, the [host] section included, so the given text must bring
    // its own section headings and every module the test wants.
    writeFile(root_ / kConfigFileName,
              "[host]\nnightly_time = 03:00\n\n" + sections);
  }

  // Returns null after recording a test failure. EXPECT is used because an ASSERT can't return
  // from a function that has a result, so callers check the pointer themselves.
  std::unique_ptr<Host> open() {
    HostOptions options;
    options.passwordCost = PasswordCost::minimum;
    // Throwing turns a fatal host error into an exception the test can see, instead of ending the
    // process.
    options.fatal = [](const std::string& message) {
      throw std::runtime_error(message);
    };
    auto host = Host::open(root_, std::move(options));
    EXPECT_TRUE(host.isOk()) << host.status().message();
    return host ? std::move(host.value()) : nullptr;
  }

  // Builds the account in memory only; addUser stores it. The age is narrowed to 8 bits, so 300
  // would become 44.
  static Account account(const std::string& userId, int age = 30,
                         char sex = 'F', const std::string& cls = "USER",
                         std::vector<std::string> keys = {}) {
    Account a;
    a.userId = userId;
    a.age = static_cast<uint8_t>(age);
    a.sex = sex;
    a.userClass = cls;
    a.keys = std::move(keys);
    return a;
  }

  // Commits at once, so that helpers which open the database on their own see the user. A failed
  // ASSERT here leaves only this function; the calling test goes on.
  static void addUser(Host& host, const Account& a) {
    Status status = host.accounts().add(a, "correct horse");
    ASSERT_TRUE(status.isOk()) << status.message();
    ASSERT_TRUE(host.commitWrites().isOk());
  }

  // Writes through a file handle of its own and needs no running host, so mailings can be stored
  // before open().
  void storeMailing(const MailingSpec& mailing) const {
    auto record = std::make_unique<torvsh::MailingRecord>();
    std::memset(record.get(), 0, sizeof(torvsh::MailingRecord));
    record->active = mailing.active;
    record->mailingId = mailing.id;
    copy(record->fromUser, sizeof record->fromUser, mailing.from);
    copy(record->topic, sizeof record->topic, mailing.topic);
    copy(record->distribution, sizeof record->distribution, "ALL");
    copy(record->attachmentName, sizeof record->attachmentName,
         mailing.attachmentName);
    record->createdDate = mailing.date;
    record->createdTime = mailing.time;
    copy(record->userClass, sizeof record->userClass, mailing.userClass);
    copy(record->userKey, sizeof record->userKey, mailing.userKey);
    record->minAge = mailing.minAge;
    record->maxAge = mailing.maxAge;
    record->sex = mailing.sex;
    record->returnReceipt = mailing.receipt;
    record->daysActive = mailing.days;
    copy(record->text, sizeof record->text, mailing.text);
    auto file = KeyedFile::open((root_ / "TORVSH.DAT").string(), nullptr);
    ASSERT_TRUE(file.isOk()) << file.status().message();
    // storedLength looks at the record itself, so this has to come after the fields are filled in.
    Status status = file.value()->insert(
        record.get(), static_cast<size_t>(torvsh::storedLength(*record)));
    ASSERT_TRUE(status.isOk()) << status.message();
  }

  // Identifiers of the mailings stored in the module's data file.
  std::vector<int32_t> storedMailings() const {
    std::vector<int32_t> ids;
    auto file = KeyedFile::open((root_ / "TORVSH.DAT").string(), nullptr);
    EXPECT_TRUE(file.isOk());
    if (!file) return ids;
    // The walk asks for the next key above the last one found: with 100 and 101 stored it goes 0,
    // 100, 101 and then finds nothing. A read error ends it too.
    int32_t after = 0;
    for (;;) {
      auto found = file.value()->read(0, &after, KeyedFile::KeyOp::greater);
      if (!found || !found.value()) break;
      // The identifier lies 2 bytes into the record, where a direct int32_t read could be
      // misaligned, so it is copied out.
      std::memcpy(&after, file.value()->current().data() + 2, 4);
      ids.push_back(after);
    }
    return ids;
  }

  // Rewrites the user's stored mark, as a crash between the commits of the
  // mails and of the mark would have left it.
  void setStoredMark(const std::string& userId, int32_t lastId) const {
    auto file = KeyedFile::open((root_ / kUserDatabaseName).string(), nullptr);
    ASSERT_TRUE(file.isOk());
    // One object serves as search key and then as the new record. Apart from the user, the tag and
    // lastId, the stored record is therefore overwritten with zeros.
    torvsh::UserMark mark{};
    copy(mark.userId, sizeof mark.userId, userId);
    copy(mark.moduleTag, sizeof mark.moduleTag, "TORVSH");
    auto found = file.value()->read(0, &mark, KeyedFile::KeyOp::equal);
    // The mark must exist already: updateCurrent replaces the record this read has just found.
    ASSERT_TRUE(found.isOk() && found.value());
    mark.lastId = lastId;
    ASSERT_TRUE(file.value()->updateCurrent(&mark, sizeof mark).isOk());
  }

  // The user's stored mark (lastId), or -1 when there is none.
  int32_t storedMark(const std::string& userId) const {
    // Opening the file afresh on each call shows what another connection would see, not what the
    // host still holds uncommitted.
    auto file = KeyedFile::open((root_ / kUserDatabaseName).string(), nullptr);
    EXPECT_TRUE(file.isOk());
    if (!file) return -1;
    torvsh::UserMark key{};
    copy(key.userId, sizeof key.userId, userId);
    copy(key.moduleTag, sizeof key.moduleTag, "TORVSH");
    auto found = file.value()->read(0, &key, KeyedFile::KeyOp::equal);
    if (!found || !found.value()) return -1;
    torvsh::UserMark mark{};
    // A record shorter than UserMark leaves the remaining fields at zero, and a longer one is cut
    // to fit.
    std::memcpy(&mark, file.value()->current().data(),
                std::min(sizeof mark, file.value()->current().size()));
    return mark.lastId;
  }

 private:
  // Keeps the last byte for the terminator and cuts longer text: "ALICE" in a 4-byte field becomes
  // "ALI". The capacity must be at least 1, or capacity - 1 wraps around.
  static void copy(char* dest, size_t capacity, const std::string& text) {
    std::memset(dest, 0, capacity);
    std::memcpy(dest, text.data(), std::min(text.size(), capacity - 1));
  }

  fs::path dir_;
  fs::path root_;
};

}  // namespace bbs::testing
