// bbshost backup and restore run as an operator runs them: what the backup
// holds and leaves out, and each refusal with the root left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "bbshost/runtime/root_lock.h"
#include "bbshost/store/database.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

struct Ran {
  // Stays -1 when the program did not end by itself, for example when a signal killed it.
  int code = -1;
  std::string out;
  std::string err;
};

Ran bbshost(const TestRoot& dir, const std::vector<std::string>& args) {
  std::string command = std::string(TORVS_BIN_DIR) + "/bbshost";
  // Each argument is put between single quotes as it stands, so it may hold blanks but no single
  // quote.
  for (const std::string& arg : args) command += " '" + arg + "'";
  // The output files lie beside the root, not in it, so they turn up in no backup and no listing
  // of the root.
  const fs::path out = dir.dir() / "stdout", err = dir.dir() / "stderr";
  command += " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out),
          readFile(err)};
}

// Lists files and directories alike, relative to the top. The order in which a directory is walked
// is not fixed, so the names are sorted before they are compared.
std::vector<std::string> treeOf(const fs::path& top) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    names.push_back(entry.path().lexically_relative(top).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliBackup, CopiesFilesAndKeysAndLeavesUnfinishedTransfersOut) {
  TestRoot dir;
  const fs::path data = dir.root() / "TORVSH" / "DATA";
  writeFile(data / "100.ATT", "settled");
  // An upload of 101 put in place but never settled, replacing a file.
  writeFile(data / "101.ATT.partAb12Cd", "unsettled");
  // The hard link gives one file two names, the unfinished one and the final one. That pair is the
  // state of an upload put in place but not yet settled.
  ASSERT_EQ(
      ::link((data / "101.ATT.partAb12Cd").c_str(), (data / "101.ATT").c_str()),
      0);
  // The file that the upload replaced. The backup stores this content under the name 101.ATT, so
  // "earlier" is expected there and not "unsettled".
  writeFile(data / "101.ATT.prior", "earlier");
  // This half-made copy and the content of TEMP below must both stay out; in the expected tree
  // MAIL and TEMP are empty directories.
  writeFile(dir.root() / "MAIL" / "copy.ATT.part", "half");
  fs::create_directories(dir.root() / "TEMP" / "rz-abc123");
  writeFile(dir.root() / "TEMP" / "rz-abc123" / "x", "partial");
  const fs::path dest = dir.dir() / "backup";

  Ran run = bbshost(dir, {"backup", dir.root().string(), dest.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  // No host serves this root to settle the upload: after its pauses the
  // backup leaves it out, as a start-up would, and says so.
  EXPECT_EQ(run.err,
            "bbshost: TORVSH/DATA/101.ATT was an upload still being settled; "
            "the backup leaves it out, as a start-up would\n");
  // The counts agree with the tree below: it has 12 files, and without BACKUP 11 remain, 3
  // databases and 8 others.
  EXPECT_EQ(run.out, "backed up " + dir.root().string() + " into " +
                         dest.string() + ": 3 database(s), 8 file(s)\n");
  EXPECT_EQ(
      treeOf(dest),
      (std::vector<std::string>{
          "BACKUP", "MAIL", "TEMP", "TORVSH", "TORVSH.DAT", "TORVSH.MCV",
          "TORVSH.MDF", "TORVSH/DATA", "TORVSH/DATA/100.ATT",
          "TORVSH/DATA/101.ATT", "USERS.DAT", "bbshost.conf", "host.db", "ssh",
          "ssh/host_ed25519_key", "tls", "tls/host.crt", "tls/host.key"}));
  EXPECT_EQ(readFile(data / "100.ATT"), readFile(dest / "TORVSH/DATA/100.ATT"));
  EXPECT_EQ(readFile(dest / "TORVSH/DATA/101.ATT"), "earlier");
  struct stat key {};
  ASSERT_EQ(::stat((dest / "tls/host.key").c_str(), &key), 0);
  // The mask drops the file type bits that st_mode also carries. The private key must stay
  // readable by its owner alone, and the backup directory must be closed to others too.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dest.c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0700u);
  // 15 is the length of the first line with its newline; what follows it is not checked here.
  EXPECT_EQ(readFile(dest / "BACKUP").substr(0, 15), "bbshost backup\n");

  const fs::path restored = dir.dir() / "restored";
  run = bbshost(dir, {"restore", dest.string(), restored.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "restored " + dest.string() + " into " +
                         restored.string() + ": 3 database(s), 8 file(s)\n");
  std::vector<std::string> expected = treeOf(dest);
  // BACKUP comes first in the sorted list and belongs to the backup alone, so a restored root does
  // not have it. The restored root has a lock file instead, and the list is sorted again once that
  // is added.
  expected.erase(expected.begin());  // BACKUP
  expected.push_back("bbshost.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(treeOf(restored), expected);
  EXPECT_EQ(readFile(restored / "TORVSH/DATA/101.ATT"), "earlier");
  EXPECT_EQ(readFile(restored / "tls/host.key"),
            readFile(dir.root() / "tls/host.key"));
}

TEST(CliBackup, AMailsCopyThatIsGoneIsReported) {
  TestRoot dir;
  {
    // The block closes the database before the program opens the same file.
    auto db = Database::open((dir.root() / "host.db").string(),
                             OpenMode::openExisting);
    ASSERT_TRUE(db) << db.status().message();
    // The row names a file in MAIL that was never made, which to the backup looks the same as one
    // that vanished.
    ASSERT_TRUE(db.value()
                    ->exec("INSERT INTO mail(recipient, number, sender, topic, "
                           "distribution, attachment_name, date, time, flags, "
                           "body, file_path, created) VALUES('ALICE', 1, "
                           "'SYSOP', 't', '', 'A.BIN', 0, 0, 0, x'', "
                           "'MAIL/gone.ATT', '')")
                    .isOk());
  }
  const fs::path dest = dir.dir() / "backup";
  Ran run = bbshost(dir, {"backup", dir.root().string(), dest.string()});
  // The code is 1 although the backup was written to its end: the BACKUP file exists and records
  // how many files are missing.
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "bbshost: MAIL/gone.ATT, named by a mail, vanished before it "
            "could be copied\nbbshost: the backup in " +
                dest.string() + " lacks 1 file(s)\n");
  EXPECT_TRUE(fs::is_regular_file(dest / "BACKUP"));
  EXPECT_NE(readFile(dest / "BACKUP").find("missing 1\n"), std::string::npos);
}

TEST(CliBackup, RefusalsLeaveTheRootAsItWas) {
  TestRoot dir;
  const std::string root = dir.root().string();
  const fs::path dest = dir.dir() / "backup";
  // This good backup is the source for the damaged copy, for the refused restores and for the
  // restore that succeeds at the end.
  ASSERT_EQ(bbshost(dir, {"backup", root, dest.string()}).code, 0);
  const fs::path other = dir.dir() / "other";
  fs::create_directories(other);
  writeFile(other / "keep", "mine");
  // A backup whose host.db is damaged.
  const fs::path damaged = dir.dir() / "damaged";
  fs::copy(dest, damaged, fs::copy_options::recursive);
  {
    std::string bytes = readFile(damaged / "host.db");
    // The first 4096 bytes are kept, so the file still starts like a database, and it takes the
    // integrity check to find the damage.
    for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = '\x5a';
    writeFile(damaged / "host.db", bytes);
  }
  const std::string conf = readFile(dir.root() / "bbshost.conf");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // One wrong thing per case: a target in use, a source that is no root, a source that is no
  // backup, a full root without --replace, and a damaged backup. The third and the last pass
  // --replace, so they show that the source is checked before anything is removed.
  const std::vector<Case> cases = {
      {{"backup", root, other.string()},
       other.string() + " exists and is not empty"},
      {{"backup", other.string(), (dir.dir() / "b2").string()},
       other.string() + " is no root (it has no bbshost.conf)"},
      {{"restore", other.string(), root, "--replace"},
       other.string() + " is no complete bbshost backup (it has no BACKUP "
                        "file)"},
      {{"restore", dest.string(), root},
       root + " is not empty; restore --replace removes what it holds and "
              "puts the backup in its place"},
      {{"restore", damaged.string(), root, "--replace"},
       (damaged / "host.db").string() + " fails integrity_check"},
  };
  for (const Case& c : cases) {
    Ran run = bbshost(dir, c.args);
    EXPECT_EQ(run.code, 1) << c.args[0] << " " << c.args[1];
    // The prefix "bbshost: " is 9 characters long. Only the start of the message is compared, so
    // more text may follow it.
    EXPECT_EQ(run.err.substr(0, 9 + c.err.size()), "bbshost: " + c.err)
        << run.err;
    // Checked after each case, so a change is blamed on the command that made it.
    EXPECT_EQ(readFile(dir.root() / "bbshost.conf"), conf);
  }
  EXPECT_EQ(readFile(other / "keep"), "mine");

  // A root that a serving host holds.
  {
    // The test itself takes the lock that a serving host would hold. It is released at the end of
    // the block, or the last restore would be refused too.
    auto held = RootLock::acquire(dir.root());
    ASSERT_TRUE(held) << held.status().message();
    Ran run = bbshost(dir, {"restore", dest.string(), root, "--replace"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "bbshost: another bbshost serve is running on " + root +
                           " (it holds " + root +
                           "/bbshost.lock); stop it first\n");
  }
  // Made after the backup, so it can vanish only if the restore removes what the root held instead
  // of copying over it.
  writeFile(dir.root() / "TORVSH" / "DATA" / "999.ATT", "later");
  Ran run = bbshost(dir, {"restore", dest.string(), root, "--replace"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_FALSE(fs::exists(dir.root() / "TORVSH" / "DATA" / "999.ATT"));
  EXPECT_EQ(readFile(dir.root() / "bbshost.conf"), conf);
}

}  // namespace
}  // namespace bbs::testing
