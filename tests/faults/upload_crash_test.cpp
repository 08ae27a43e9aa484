// The end of an upload through the client/server service, with the host
// killed at each write SQLite makes meanwhile: the root is copied as that
// write left it (a process killed there leaves the files as they are) and a
// host is started on the copy as `bbshost serve` starts. Whenever the
// mailing is live there, its file is there with the uploaded bytes; the
// mailing is never live before the module took the upload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "bbshost/runtime/root_lock.h"
#include "bbshost/store/keyed_file.h"
#include "cs/cs_host.h"
#include "faults/fault_vfs.h"
#include "records/mailing_record.h"

namespace cstest {
namespace {

// Copies the tree as a crash would leave it on disk: hard links stay links
// (an unsettled upload is two names of one file) and SQLite's shared-memory
// index, which a killed process leaves stale, is left out.
void copyAsLeft(const fs::path& from, const fs::path& to) {
  std::map<std::pair<dev_t, ino_t>, fs::path> linked;
  std::error_code ec;
  fs::create_directories(to, ec);
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      fs::create_directories(target, ec);
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!S_ISREG(st.st_mode) || name.ends_with("-shm") ||
        name == bbs::kRootLockName) {
      continue;
    }
    if (st.st_nlink > 1) {
      auto [at, first] =
          linked.emplace(std::pair(st.st_dev, st.st_ino), target);
      if (!first) {
        fs::create_hard_link(at->second, target, ec);
        continue;
      }
    }
    std::error_code copyError;
    fs::copy_file(it->path(), target, copyError);
  }
}

// The active flag of the mailing in the root's TORVSH.DAT; -1: none.
int activeOf(const fs::path& root, int32_t id) {
  auto file = bbs::KeyedFile::open((root / "TORVSH.DAT").string(), nullptr);
  if (!file) {
    ADD_FAILURE() << file.status().message();
    return -1;
  }
  auto found = file.value()->read(0, &id, bbs::KeyedFile::KeyOp::equal);
  if (!found || !found.value()) return -1;
  torvsh::MailingRecord record{};
  const auto& bytes = file.value()->current();
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
  return record.active;
}

TEST(UploadCrash,
     AHostKilledAtAnyWriteOfTheUploadLeavesNoLiveMailingWithoutItsFile) {
  TempDir dir, copies, files;
  const fs::path root = dir.path() / "root";
  makeRoot(root);
  faulttest::FaultVfs vfs;
  const std::string bytes = "the uploaded attachment";
  std::mutex copying;
  size_t crashes = 0;
  int32_t id = -1;
  {
    HostRunner runner(root);
    auto client = logIn(runner);
    Mailing held;
    held.hold = "YES";
    held.attachment = "C:\\files\\doc.bin";
    id = add(*client, held).value_or(-1);
    ASSERT_GT(id, 0);
    writeFile(files.path() / "doc.bin", bytes);
    vfs.setWriteHook([&](const std::string&) {
      std::lock_guard lock(copying);
      copyAsLeft(root, copies.path() / std::to_string(++crashes));
    });
    auto reply = client->uploadFile("saf:torvsh_addfile " + std::to_string(id),
                                    (files.path() / "doc.bin").string());
    vfs.setWriteHook(nullptr);
    ASSERT_EQ(reply.kind, kit::Reply::Kind::kStatus) << client->lastError();
    ASSERT_EQ(reply.status, 1);
    runner.stop();
  }
  ASSERT_GT(crashes, 0u);
  const fs::path file = "TORVSH/DATA/" + std::to_string(id) + ".ATT";
  for (size_t n = 1; n <= crashes; ++n) {
    SCOPED_TRACE("killed after write " + std::to_string(n) + " of " +
                 std::to_string(crashes));
    const fs::path left = copies.path() / std::to_string(n);
    bbs::removeUnfinishedTransfers(left);
    ASSERT_NE(openStartedHost(left), nullptr);
    if (activeOf(left, id) == 1) {
      ASSERT_TRUE(fs::exists(left / file)) << "a live mailing without its file";
      EXPECT_EQ(readFile(left / file), bytes);
    }
  }
  // The last write took the upload: the mailing is live with its file.
  EXPECT_EQ(activeOf(copies.path() / std::to_string(crashes), id), 1);
  EXPECT_EQ(activeOf(root, id), 1);
  EXPECT_EQ(readFile(root / file), bytes);
}

}  // namespace
}  // namespace cstest
