// The kinds of failure a Status carries: errno and SQLite's result codes
// are each mapped in one place, and a store failure reaches its caller with
// its kind (a busy file, a full disk, an I/O error, a broken unique key, a
// missing or damaged file), whatever the message says.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <fstream>

#include "bbshost/store/database.h"
#include "bbshost/util/status.h"
#include "faults/fault_vfs.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

// E2BIG stands for an errno with no kind of its own, which falls back to other. Streaming the
// number names the failing row, since the loop reports one source line for the whole table.
TEST(ErrorCodes, ErrnoValuesMapToTheirKind) {
  const std::pair<int, ErrorCode> cases[] = {
      {0, ErrorCode::ok},
      {ENOSPC, ErrorCode::full},
      {EDQUOT, ErrorCode::full},
      {EIO, ErrorCode::io},
      {ENOENT, ErrorCode::notFound},
      {EEXIST, ErrorCode::exists},
      {EACCES, ErrorCode::denied},
      {EROFS, ErrorCode::denied},
      {EAGAIN, ErrorCode::busy},
      {EINVAL, ErrorCode::invalid},
      {E2BIG, ErrorCode::other},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(errorCodeOfErrno(error), code) << error;
  }
  const Status full = Status::fromErrno(ENOSPC, "cannot write /srv/x");
  EXPECT_TRUE(full.is(ErrorCode::full));
  // fromErrno appends the system's own text for the errno after a colon, so this expectation
  // depends on the C library's wording.
  EXPECT_EQ(full.message(), "cannot write /srv/x: No space left on device");
  EXPECT_STREQ(errorCodeName(full.code()), "disk full");
}

TEST(ErrorCodes, AMessageAloneIsOtherAndAnErrorIsNeverOk) {
  EXPECT_EQ(Status::ok().code(), ErrorCode::ok);
  EXPECT_EQ(Status().code(), ErrorCode::ok);
  EXPECT_EQ(Status::error("no").code(), ErrorCode::other);
  // A failure built with the code ok would read as success, so error() must turn that code into
  // other.
  const Status odd = Status::error(ErrorCode::ok, "said ok");
  EXPECT_FALSE(odd.isOk());
  EXPECT_EQ(odd.code(), ErrorCode::other);
  const Result<int> missing = Status::error(ErrorCode::notFound, "none");
  EXPECT_TRUE(missing.status().is(ErrorCode::notFound));
}

class StoreCodes : public ::testing::Test {
 protected:
  std::string file(const char* name) const {
    return (dir_.path() / name).string();
  }
  // Opens or creates the file and ensures the table exists; IF NOT EXISTS lets a second connection
  // run this on the same file. A failed open yields nullptr, which callers must check, because a
  // gtest ASSERT cannot leave a function that returns a value.
  std::unique_ptr<Database> table(const std::string& path) {
    auto db = Database::open(path, OpenMode::openOrCreate);
    EXPECT_TRUE(db.isOk()) << db.status().message();
    if (!db) return nullptr;
    EXPECT_TRUE(
        db.value()->exec("CREATE TABLE IF NOT EXISTS t "
                         "(k INTEGER PRIMARY KEY, v BLOB)"));
    return std::move(db.value());
  }

  testing::TempDir dir_;
};

TEST_F(StoreCodes, AUniqueKeyTakenIsAConstraint) {
  auto db = table(file("a.db"));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1, 'x')"));
  const Status again = db->exec("INSERT INTO t VALUES (1, 'y')");
  EXPECT_TRUE(again.is(ErrorCode::constraint)) << again.message();
}

TEST_F(StoreCodes, AWriteLockHeldByAnotherConnectionIsBusy) {
  auto holder = table(file("b.db"));
  auto other = table(file("b.db"));
  ASSERT_TRUE(holder && other);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  // A timeout of zero removes any busy handler from this connection, so the refusal comes at once
  // instead of after a wait.
  sqlite3_busy_timeout(other->handle(), 0);
  const Status refused = other->exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(refused.is(ErrorCode::busy)) << refused.message();
  EXPECT_NE(refused.message().find("locked by another process"),
            std::string::npos);
  ASSERT_TRUE(holder->exec("COMMIT"));
}

TEST_F(StoreCodes, AMissingOrDamagedFileSaysSo) {
  auto missing = Database::open(file("none.db"), OpenMode::openExisting);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.status().is(ErrorCode::notFound))
      << missing.status().message();
  // The temporary stream closes at the end of this statement, so all 4096 bytes are in the file
  // before it is opened. They lack SQLite's header string, so the file is no database.
  std::ofstream(file("junk.db"), std::ios::binary) << std::string(4096, 'j');
  auto junk = Database::open(file("junk.db"), OpenMode::openExisting);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.status().is(ErrorCode::corrupt)) << junk.status().message();
}

TEST_F(StoreCodes, AFailedWriteIsAFullDiskOrAnIoError) {
  for (faulttest::VfsError error : faulttest::kVfsErrors) {
    SCOPED_TRACE(faulttest::vfsErrorName(error));
    // Must precede the open, since a connection keeps the VFS it was opened with, and must outlive
    // db. Declared first, it is destroyed last.
    faulttest::FaultVfs vfs;
    const std::string path =
        file(error == faulttest::VfsError::full ? "full.db" : "io.db");
    auto db = table(path);
    ASSERT_NE(db, nullptr);
    // Armed only after the table exists, so the setup succeeds. With 1 and true, the next write
    // and those after it fail until disarm.
    vfs.arm(faulttest::VfsOp::write, error, 1, true);
    const Status written = db->exec("INSERT INTO t VALUES (7, zeroblob(9000))");
    // Disarmed before the checks, so closing db can write again even when an assertion leaves the
    // test early.
    vfs.disarm();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.code(), error == faulttest::VfsError::full
                                  ? ErrorCode::full
                                  : ErrorCode::io)
        << written.message();
  }
}

}  // namespace
}  // namespace bbs
