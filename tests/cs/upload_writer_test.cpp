// An upload's file on disk: its temporary name and mode, the bound of the
// size announced, finishing only when whole, and what settling leaves.
#include "bbshost/cs/upload_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bbshost/runtime/root_lock.h"
#include "support/temp_dir.h"

namespace bbs::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture, and so its own directory and target path. The tests judge the
// writer by what is left in that directory, since a stray temporary or prior file shows up only in
// the listing.
class UploadWriterTest : public ::testing::Test {
 protected:
  // Sorted because directory iteration has no defined order, while callers compare against an
  // exact list.
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  // Built from dir, so dir must stay declared above it: members are initialized in declaration
  // order.
  fs::path target = dir.path() / "7.ATT";
};

TEST_F(UploadWriterTest, ReceivesUnderAPrivateTemporaryName) {
  auto writer = UploadWriter::open(target, 5);
  ASSERT_TRUE(writer) << writer.status().message();
  const std::string temp = writer->temporaryName();
  EXPECT_EQ(temp.rfind(target.string() + ".part", 0), 0u) << temp;
  // Eleven more characters than the target: five for ".part" and six that follow it.
  EXPECT_EQ(temp.size(), target.string().size() + 11);
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(target));

  EXPECT_TRUE(writer->write("abc"));
  // Past the size announced: refused, nothing written, nothing counted.
  EXPECT_FALSE(writer->write("def"));
  EXPECT_EQ(writer->received(), 3u);
  EXPECT_FALSE(writer->whole());
  // The refused chunk would have made 3 + 3 = 6 of 5 bytes. This one makes exactly 5, so a refusal
  // leaves the writer usable.
  EXPECT_TRUE(writer->write("de"));
  EXPECT_TRUE(writer->whole());
  EXPECT_EQ(read(temp), "abcde");
}

TEST_F(UploadWriterTest, FinishesOnlyAWholeFile) {
  {
    auto writer = UploadWriter::open(target, 4);
    ASSERT_TRUE(writer);
    writer->write("ab");
    // Only 2 of 4 bytes came. The writer is still in scope when the directory is listed, so
    // finish() itself must remove the temporary file, not the destructor.
    EXPECT_FALSE(writer->finish());
    EXPECT_TRUE(names().empty());
  }
  auto writer = UploadWriter::open(target, 4);
  ASSERT_TRUE(writer);
  writer->write("abcd");
  ASSERT_TRUE(writer->finish());
  EXPECT_EQ(read(target), "abcd");
  // The temporary name still names the file until it is settled.
  EXPECT_EQ(names().size(), 2u);
  UploadWriter::settle(target, writer->temporaryName(), writer->priorName(),
                       true);
  EXPECT_EQ(names(), std::vector<std::string>{"7.ATT"});
  EXPECT_EQ(read(target), "abcd");
}

TEST_F(UploadWriterTest, ARefusedReplacementBringsTheEarlierFileBack) {
  { std::ofstream(target) << "earlier"; }
  // The order matters: the refused round puts "earlier" back, which the second round needs to find
  // again as its prior file.
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    auto writer = UploadWriter::open(target, 3);
    ASSERT_TRUE(writer);
    writer->write("new");
    ASSERT_TRUE(writer->finish());
    ASSERT_FALSE(writer->priorName().empty());
    EXPECT_EQ(read(writer->priorName()), "earlier");
    EXPECT_EQ(read(target), "new");
    UploadWriter::settle(target, writer->temporaryName(), writer->priorName(),
                         taken);
    EXPECT_EQ(names(), std::vector<std::string>{"7.ATT"});
    EXPECT_EQ(read(target), taken ? "new" : "earlier");
  }
}

TEST_F(UploadWriterTest, AnAbandonedUploadLeavesNothing) {
  { std::ofstream(target) << "kept"; }
  {
    auto writer = UploadWriter::open(target, 10);
    ASSERT_TRUE(writer);
    writer->write("half");
    // Both names must survive the move; the temporary one goes only when the block ends and the
    // writers are destroyed.
    UploadWriter moved = std::move(writer.value());
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"7.ATT"});
  EXPECT_EQ(read(target), "kept");
  auto writer = UploadWriter::open(target, 1);
  ASSERT_TRUE(writer);
  // Checked before the writer goes out of scope, so the removal is discard()'s own work.
  writer->discard();
  EXPECT_EQ(names(), std::vector<std::string>{"7.ATT"});
}

TEST_F(UploadWriterTest, AMissingDirectoryIsRefusedPlainly) {
  auto writer = UploadWriter::open(dir.path() / "none" / "7.ATT", 1);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.status().message(), "the host cannot store the file now");
}

}  // namespace
}  // namespace bbs::testing
