/*
 * Checks RootPaths, which maps DOS-style names from callers to paths below one root directory and
 * does its file operations through that mapping. A name is first checked as text, for "..",
 * drives, absolute paths, control characters and length, and then against the disk, where symlinks
 * are resolved and the result must lie below the root. The fixture puts a file in a directory
 * beside the root, so that a name that gets out has something real to hit.
 */
#include "bbshost/paths/root_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RootPathsTest : public ::testing::Test {
 protected:
  // The root directory does not exist yet when paths_ is built; the constructor body creates it.
  RootPathsTest() : paths_(dir_.path() / "root") {
    fs::create_directories(dir_.path() / "root");
    dir_.write("outside/secret", "secret");
  }
  fs::path root() const { return dir_.path() / "root"; }

  // dir_ has to stay before paths_: members are initialized in the order of declaration, and
  // paths_ is built from dir_.path().
  testing::TempDir dir_;
  RootPaths paths_;
};

TEST_F(RootPathsTest, MapsDosNamesUnderTheRoot) {
  // Both separators are accepted, even mixed in one name. Dots are refused only where a whole
  // component is "." or "..", so "..." and "a..b" are ordinary names. None of the files exist, so
  // mapping works for files still to be created.
  const std::pair<const char*, const char*> cases[] = {
      {"TORVSH.DAT", "TORVSH.DAT"},
      {"TORVSH\\DATA\\100.ATT", "TORVSH/DATA/100.ATT"},
      {"TORVSH/DATA/100.ATT", "TORVSH/DATA/100.ATT"},
      {"mixed\\sep/x", "mixed/sep/x"},
      {"...", "..."},
      {"a..b", "a..b"},
  };
  for (auto [dos, relative] : cases) {
    auto mapped = paths_.map(dos);
    ASSERT_TRUE(mapped.isOk()) << dos << ": " << mapped.status().message();
    EXPECT_EQ(*mapped, root() / relative) << dos;
  }
}

TEST_F(RootPathsTest, RefusesNamesThatCouldLeaveTheRoot) {
  fs::create_symlink(dir_.path() / "outside", root() / "link");
  fs::create_symlink(dir_.path() / "outside" / "secret", root() / "file-link");
  // A relative target is resolved from the directory that holds the link, so this one also leads
  // to the directory beside the root.
  fs::create_symlink("../outside", root() / "relative-link");
  // This link leads back to the root itself, which is refused too: a mapped name must be below the
  // root, not equal to it.
  fs::create_symlink(root(), root() / "self");
  // The 256 character name also breaks the limit of 64 for one component, and the expected message
  // shows that the total length is judged first. The "a\0b" case passes its length so that the NUL
  // stays in the name.
  const struct {
    std::string name;
    const char* fragment;
  } cases[] = {
      {"", "empty"},
      {"..\\x", "'..'"},
      {"a\\..\\..\\x", "'..'"},
      {"a/../b", "'..'"},
      {"..", "'..'"},
      {".\\x", "'.'"},
      {"/etc/passwd", "absolute"},
      {"\\x", "absolute"},
      {"C:\\x", "drive"},
      {"C:x", "drive"},
      {"a\\\\b", "empty component"},
      {"a\\", "empty component"},
      {"a//b", "empty component"},
      {std::string("a\0b", 3), "NUL or control"},
      {"a\nb", "NUL or control"},
      {"a\x7f", "NUL or control"},
      {std::string(256, 'x'), "longer than 255"},
      {std::string(65, 'x'), "longer than 64"},
      {"link\\secret", "outside the host root"},
      {"link", "outside the host root"},
      {"file-link", "outside the host root"},
      {"relative-link\\new.txt", "outside the host root"},
      {"self", "outside the host root"},
  };
  for (const auto& c : cases) {
    auto mapped = paths_.map(c.name);
    // The streamed text is evaluated only when the assertion fails, which is when mapped does hold
    // a path.
    ASSERT_FALSE(mapped.isOk()) << c.name << " -> " << mapped->string();
    EXPECT_THAT(mapped.status().message(), HasSubstr(c.fragment)) << c.name;
    EXPECT_THAT(mapped.status().message(), HasSubstr("file name \""));
  }
  EXPECT_TRUE(paths_.map(std::string(64, 'x')).isOk());
  std::string longest;
  while (longest.size() + 4 <= 255) longest += "abc\\";
  // Builds a name of exactly 255 characters: 63 components of "abc\" make 252, and three more
  // letters fill it up without leaving an empty last component.
  longest += std::string(255 - longest.size(), 'z');
  EXPECT_TRUE(paths_.map(longest).isOk()) << longest.size();
  // The file does exist behind the link, so this false means refused, not absent.
  EXPECT_FALSE(paths_.fileExists("link\\secret"));
  EXPECT_FALSE(paths_.removeFile("link\\secret").isOk());
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "secret"));
}

TEST_F(RootPathsTest, SymlinksThatStayInsideAreFollowed) {
  fs::create_directories(root() / "real");
  fs::create_symlink(root() / "real", root() / "alias");
  auto mapped = paths_.map("alias\\f.txt");
  ASSERT_TRUE(mapped.isOk()) << mapped.status().message();
  // The result has the link resolved: the path goes through "real", not "alias".
  EXPECT_EQ(*mapped, root() / "real" / "f.txt");
}

TEST_F(RootPathsTest, MissingRootIsAnError) {
  RootPaths missing(dir_.path() / "nowhere");
  auto mapped = missing.map("TORVSH.DAT");
  ASSERT_FALSE(mapped.isOk());
  EXPECT_THAT(mapped.status().message(), HasSubstr("nowhere"));
}

TEST_F(RootPathsTest, DirectoriesAndFiles) {
  // TORVSH does not exist yet either, so missing parents are created along with the last
  // component.
  EXPECT_TRUE(paths_.makeDirectory("TORVSH\\DATA").isOk());
  EXPECT_TRUE(fs::is_directory(root() / "TORVSH" / "DATA"));
  EXPECT_TRUE(paths_.makeDirectory("TORVSH\\DATA").isOk()) << "existing is ok";
  EXPECT_FALSE(paths_.makeDirectory("..\\evil").isOk());
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));

  EXPECT_FALSE(paths_.fileExists("TORVSH\\DATA\\100.ATT"));
  EXPECT_FALSE(paths_.fileExists("TORVSH\\DATA")) << "a directory is no file";
  dir_.write("root/TORVSH/DATA/100.ATT", "zip");
  EXPECT_TRUE(paths_.fileExists("TORVSH\\DATA\\100.ATT"));
  EXPECT_TRUE(paths_.fileExists("TORVSH/DATA/100.ATT"));

  dir_.write("root/TORVSH/FILE", "x");
  // An existing directory counts as success, but an existing file of that name does not.
  Status overFile = paths_.makeDirectory("TORVSH\\FILE");
  EXPECT_FALSE(overFile.isOk());
  EXPECT_THAT(overFile.message(), HasSubstr("FILE"));

  EXPECT_TRUE(
      paths_.renameFile("TORVSH\\DATA\\100.ATT", "TORVSH\\DATA\\101.ATT")
          .isOk());
  EXPECT_FALSE(paths_.fileExists("TORVSH\\DATA\\100.ATT"));
  EXPECT_TRUE(paths_.fileExists("TORVSH\\DATA\\101.ATT"));
  // The new name passes the same checks as the old one, so a rename cannot move a file out of the
  // root.
  EXPECT_FALSE(paths_.renameFile("TORVSH\\DATA\\101.ATT", "..\\stolen").isOk());
  // The target is an existing directory, which must not be replaced.
  EXPECT_FALSE(paths_.renameFile("TORVSH\\DATA\\101.ATT", "TORVSH").isOk());

  EXPECT_TRUE(paths_.removeFile("TORVSH\\DATA\\101.ATT").isOk());
  EXPECT_FALSE(paths_.fileExists("TORVSH\\DATA\\101.ATT"));
  Status again = paths_.removeFile("TORVSH\\DATA\\101.ATT");
  EXPECT_FALSE(again.isOk());
  EXPECT_THAT(again.message(), HasSubstr("101.ATT"));
  // The directory is empty by now, and std::filesystem::remove() would delete an empty directory,
  // so this needs a check that the name is a regular file.
  EXPECT_FALSE(paths_.removeFile("TORVSH\\DATA").isOk());
  EXPECT_TRUE(fs::is_directory(root() / "TORVSH" / "DATA"));
}

TEST_F(RootPathsTest, MissingNamesAreAnsweredWithoutLeavingTheRoot) {
  fs::create_symlink(dir_.path() / "outside", root() / "link");
  // The target of this link does not exist, so the link itself is present while the file behind it
  // is missing.
  fs::create_symlink(dir_.path() / "nowhere", root() / "dangling");
  // Nothing exists under these names: they are no file, and removing them
  // fails and touches nothing, inside the root or out.
  for (const char* name : {"TORVSH\\DATA\\100.ATT", "missing\\deeper\\x",
                           "link\\none", "dangling", "dangling\\x"}) {
    EXPECT_FALSE(paths_.fileExists(name)) << name;
    Status removed = paths_.removeFile(name);
    EXPECT_FALSE(removed.isOk()) << name;
    // Even for "link\none", whose link leads out of the root, the answer is that nothing is there,
    // because no file exists behind it.
    EXPECT_THAT(removed.message(), HasSubstr("no such regular file")) << name;
  }
  // Under a file, nothing exists either.
  dir_.write("root/plain", "x");
  EXPECT_FALSE(paths_.fileExists("plain\\x"));
  EXPECT_FALSE(paths_.removeFile("plain\\x").isOk());
  EXPECT_TRUE(fs::exists(root() / "plain"));
  // The lexical checks still come first.
  EXPECT_THAT(paths_.removeFile("..\\outside\\secret").message(),
              HasSubstr("'..'"));
  EXPECT_FALSE(paths_.fileExists("..\\outside\\secret"));
  // What exists behind a link that leaves the root is still refused.
  EXPECT_FALSE(paths_.fileExists("link\\secret"));
  // Compare "link\none" above: once the target exists, the error names the root as the reason.
  EXPECT_THAT(paths_.removeFile("link\\secret").message(),
              HasSubstr("outside the host root"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "secret"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside"));
}

TEST_F(RootPathsTest, ARootMadeAfterwardsIsUsedOnceItExists) {
  RootPaths later(dir_.path() / "later");
  // The failure must not be remembered, since the same object is used again after the directory
  // has been created.
  EXPECT_FALSE(later.map("A.DAT").isOk());
  EXPECT_FALSE(later.fileExists("A.DAT"));
  fs::create_directories(dir_.path() / "later");
  dir_.write("later/A.DAT", "a");
  auto mapped = later.map("A.DAT");
  ASSERT_TRUE(mapped.isOk()) << mapped.status().message();
  EXPECT_EQ(*mapped, dir_.path() / "later" / "A.DAT");
  EXPECT_TRUE(later.fileExists("A.DAT"));
  // Checked on the disk as well, so that success is not taken from the returned status alone.
  EXPECT_TRUE(later.removeFile("A.DAT").isOk());
  EXPECT_FALSE(fs::exists(dir_.path() / "later" / "A.DAT"));
}

}  // namespace
}  // namespace bbs
