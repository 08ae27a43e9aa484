// A module's definition file: the declarations of its data files and
// directories as read (each malformed line refused with its number), and
// what `bbshost init` lays out from them for TORVSH, for a module that
// declares nothing and for LEDGER, a test module with files of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <set>

#include "bbshost/runtime/module_definition.h"
#include "host_runtime/root_fixture.h"
#include "modules/ledger_entry.h"
#include "support/temp_dir.h"

namespace bbs::testing {
namespace {

using ::testing::ElementsAre;

// A declaration per line, as the file would say it.
std::vector<std::string> shown(const ModuleDefinition& definition) {
  // Files come first, each followed by its keys, and directories last, whatever their order in the
  // text. That is why a directory declared between two files still ends the expected list, as
  // BOOK/COVERS does in the cases below.
  std::vector<std::string> out;
  for (const DeclaredDataFile& file : definition.dataFiles) {
    out.push_back("file " + file.name + " " +
                  std::to_string(file.maxRecordLength));
    for (const KeyDef& key : file.keys) {
      std::string line = key.unique ? "key unique" : "key duplicates";
      for (size_t s = 0; s < key.segments.size(); ++s) {
        const KeySegment& segment = key.segments[s];
        // The first segment follows the key's kind after a space and later ones after " + ", as
        // the declaration itself is written: segments {0, 30, text} and {30, 2, int16} give "key
        // duplicates 0 30 text + 30 2 int16".
        line += (s == 0 ? " " : " + ") + std::to_string(segment.offset) + " " +
                std::to_string(segment.length) + " " +
                keyTypeName(segment.type);
      }
      out.push_back(line);
    }
  }
  for (const std::string& dir : definition.directories) {
    out.push_back("directory " + dir);
  }
  return out;
}

// Parses good texts and compares the description and the output of shown(), so one string
// comparison covers names, lengths, key order, segments and uniqueness together.
TEST(ModuleDefinition, ReadsTheDeclarations) {
  struct Case {
    const char* name;
    std::string text;
    std::string description;
    std::vector<std::string> declared;
  };
  // The mixed case fixes several rules at once. Keywords, "unique" and type names match in any
  // case, blanks around the description are dropped, and names keep the slashes they were written
  // with. A key also still belongs to BOOK.DAT when a Description line stands between them. The
  // next case shows that "Database:" and a bare "Data" are not taken for misspelt declarations.
  const Case cases[] = {
      {"empty", "", "", {}},
      {"a description only, as before declarations",
       "Description: Targeted mass mailings",
       "Targeted mass mailings",
       {}},
      {"TORVSH's",
       "Description: Targeted mass mailings\n"
       "Data file: TORVSH.DAT 16000\n"
       "Data key: unique 2 4 int32\n"
       "Data directory: TORVSH\\DATA\n",
       "Targeted mass mailings",
       {"file TORVSH.DAT 16000", "key unique 2 4 int32",
        "directory TORVSH\\DATA"}},
      {"keywords in any case, CR LF, tabs, notes between a file and its keys",
       "Notes: kept for the reader\r\n"
       "DATA FILE:\tBOOK.DAT\t 300\r\n"
       "# a comment line\r\n"
       "data key: duplicates 0 30 text + 30 2 int16 + 32 8 bytes\r\n"
       "Description:   Books  \r\n"
       "Data Key: UNIQUE 40 4 Int32\r\n"
       "Data directory: BOOK/COVERS\r\n"
       "Data file: BOOK\\OLD\\1999.DAT 1\r\n"
       "Data key: unique 0 1 bytes\r\n",
       "Books",
       {"file BOOK.DAT 300",
        "key duplicates 0 30 text + 30 2 int16 + 32 8 bytes",
        "key unique 40 4 int32", "file BOOK\\OLD\\1999.DAT 1",
        "key unique 0 1 bytes", "directory BOOK/COVERS"}},
      {"the first description counts; lines of other keywords pass",
       "Description: First\nDescription: Second\nDatabase: none\nData\n",
       "First",
       {}},
      {"limits: the largest record, the last offset, 8 segments",
       "Data file: BIG.DAT 1048576\n"
       "Data key: unique 65535 1 bytes\n"
       "Data key: duplicates 0 1 bytes + 1 1 bytes + 2 1 bytes + 3 1 bytes "
       "+ 4 1 bytes + 5 1 bytes + 6 1 bytes + 7 1 bytes\n",
       "",
       {"file BIG.DAT 1048576", "key unique 65535 1 bytes",
        "key duplicates 0 1 bytes + 1 1 bytes + 2 1 bytes + 3 1 bytes + 4 1 "
        "bytes + 5 1 bytes + 6 1 bytes + 7 1 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is just the name that refusals start with; no X.MDF exists on disk.
    auto definition = parseModuleDefinition(c.text, "X.MDF");
    // Must stop the test on failure, since the lines after it read the value that a refusal does
    // not have.
    ASSERT_TRUE(definition.isOk()) << definition.status().message();
    EXPECT_EQ(definition->description, c.description);
    EXPECT_EQ(shown(definition.value()), c.declared);
  }
}

// Compares the whole message, so the line number and the reason are both fixed. Where the text
// ends or moves on before a fault shows, the number is that of the declaration at fault.
TEST(ModuleDefinition, RefusesEachMalformedLineByItsNumber) {
  const std::string head = "Description: D\nData file: A.DAT 100\n";
  const std::string file = head + "Data key: unique 0 4 int32\n";
  std::string seventeenKeys = "Data file: A.DAT 100\n";
  for (int k = 0; k < 17; ++k) seventeenKeys += "Data key: unique 0 1 bytes\n";
  // Offsets 0 to 8 make nine segments, one above the limit of 8. Each lies well inside the
  // 100-byte record, so their count is the one thing wrong.
  std::string nineSegments = "Data key: unique 0 1 bytes";
  for (int s = 1; s < 9; ++s) {
    nineSegments += " + " + std::to_string(s) + " 1 bytes";
  }
  struct Case {
    std::string text;
    std::string refusal;
  };
  // Most cases sit just past a limit: 1048577 is one above the largest record, 65536 one above the
  // largest segment number, and a key at offset 97 with length 4 ends at 101 in a record of 100.
  // Faults in a single word come without the file's name, while those of a key against its file
  // add "A.DAT: key N".
  const Case cases[] = {
      {"Data file: A.DAT\n",
       "line 1: a data file is declared as \"Data file: NAME MAXIMUM-LENGTH\""},
      {"Data file: A.DAT 100 7\n",
       "line 1: a data file is declared as \"Data file: NAME MAXIMUM-LENGTH\""},
      {"Note\nData file: A.DAT 0\n",
       "line 2: the maximum record length must be a number from 1 to 1048576"},
      {"Data file: A.DAT 1048577\n",
       "line 1: the maximum record length must be a number from 1 to 1048576"},
      {"Data file: A.DAT 16k\n",
       "line 1: the maximum record length must be a number from 1 to 1048576"},
      {"Data file: A.DAT -5\n",
       "line 1: the maximum record length must be a number from 1 to 1048576"},
      {"Data file: ..\\A.DAT 100\n",
       "line 1: file name \"..\\A.DAT\" refused: '.' and '..' components are "
       "not allowed"},
      {"Data file: C:\\A.DAT 100\n",
       "line 1: file name \"C:\\A.DAT\" refused: drive letters and ':' are not "
       "allowed"},
      {"Data directory: /etc\n",
       "line 1: file name \"/etc\" refused: absolute names are not allowed"},
      {"Data directory: A\\\\B\n",
       "line 1: file name \"A\\\\B\" refused: it has an empty component"},
      {"Description: D\nData key: unique 0 4 int32\n",
       "line 2: a key belongs to the data file declared before it"},
      {head + "Data key: 0 4 int32\n",
       "line 3: a key starts with unique or duplicates"},
      {head + "Data key:\n", "line 3: a key starts with unique or duplicates"},
      {head + "Data key: single 0 4 int32\n",
       "line 3: a key starts with unique or duplicates"},
      {head + "Data key: unique 0 4\n",
       "line 3: a key segment is \"OFFSET LENGTH TYPE\", segments joined by "
       "\"+\""},
      {head + "Data key: unique 0 4 int32 4 2 int16\n",
       "line 3: a key segment is \"OFFSET LENGTH TYPE\", segments joined by "
       "\"+\""},
      {head + "Data key: unique 0 4 int32 +\n",
       "line 3: a key segment is \"OFFSET LENGTH TYPE\", segments joined by "
       "\"+\""},
      {head + "Data key: unique x 4 int32\n",
       "line 3: a segment's offset and length are numbers from 0 to 65535"},
      {head + "Data key: unique 0 65536 bytes\n",
       "line 3: a segment's offset and length are numbers from 0 to 65535"},
      {head + "Data key: unique 0 4 float\n",
       "line 3: unknown key type \"float\" (text, int16, int32 or bytes)"},
      {head + "Data key: unique 0 4 int\n",
       "line 3: unknown key type \"int\" (text, int16, int32 or bytes)"},
      {head + "Data key: unique 0 2 int32\n",
       "line 3: A.DAT: key 0 has an integer segment of length 2"},
      {file + "Data key: unique 0 4 int16\n",
       "line 4: A.DAT: key 1 has an integer segment of length 4"},
      {head + "Data key: unique 97 4 int32\n",
       "line 3: A.DAT: key 0 has a segment past the maximum record length"},
      {head + "Data key: unique 0 0 bytes\n",
       "line 3: A.DAT: key 0 has a segment of length 0"},
      {head + nineSegments + "\n",
       "line 3: A.DAT: key 0 needs 1 to 8 segments"},
      {seventeenKeys, "line 18: A.DAT: a keyed file needs 1 to 16 keys"},
      {head + "Data directory: A\n",
       "line 2: data file A.DAT has no \"Data key:\" line after it"},
      {head, "line 2: data file A.DAT has no \"Data key:\" line after it"},
      {file + "Data file: a.dat 50\n", "line 4: a.dat is declared twice"},
      {"Data directory: X/Y\nData directory: x\\y\n",
       "line 2: x\\y is declared twice"},
      {file + "Data directory: A.DAT\n", "line 4: A.DAT is declared twice"},
      {"Data directory:\n",
       "line 1: a directory is declared as \"Data directory: NAME\""},
      {"Data directory: MY DATA\n",
       "line 1: a directory is declared as \"Data directory: NAME\""},
      {file + "Data files: B.DAT 100\n",
       "line 4: unknown declaration \"Data files\" (Data file, Data key or "
       "Data directory)"},
  };
  for (const Case& c : cases) {
    // The cases have no names of their own, so the text itself tells which one failed.
    SCOPED_TRACE(c.text);
    auto definition = parseModuleDefinition(c.text, "X.MDF");
    ASSERT_FALSE(definition.isOk());
    EXPECT_EQ(definition.status().message(), "X.MDF " + c.refusal);
  }
}

TEST(ModuleDefinition, ReadsAFileOfTheLimitAndRefusesALargerOne) {
  TempDir dir;
  std::string text = "Description: Long\n";
  // The first line takes 18 bytes and the padding fills the rest, so the file is exactly
  // kMaxDefinitionBytes long. The padding is one long line of '#', a comment, and so adds no
  // declaration that could be refused for another reason.
  text += std::string(kMaxDefinitionBytes - text.size(), '#');
  dir.write("A.MDF", text);
  auto fits = readModuleDefinition(dir.path() / "A.MDF");
  ASSERT_TRUE(fits.isOk()) << fits.status().message();
  EXPECT_EQ(fits->description, "Long");

  // One byte more than the size just accepted, written over the same file, so the two reads differ
  // in nothing but that byte.
  dir.write("A.MDF", text + "#");
  auto larger = readModuleDefinition(dir.path() / "A.MDF");
  ASSERT_FALSE(larger.isOk());
  EXPECT_EQ(larger.status().message(),
            (dir.path() / "A.MDF").string() + " is larger than 65536 bytes");

  // A failure to read the file gives its path but no line number, since no line was reached.
  auto missing = readModuleDefinition(dir.path() / "NONE.MDF");
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.status().message(),
            "cannot read " + (dir.path() / "NONE.MDF").string());
}

// The rows of a query, each value with its SQLite type and its exact
// bytes (blobs and texts in hex), so equal rows are stored alike.
std::vector<std::string> rows(const fs::path& file, const char* query) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // Opened read-only, so a missing file is a failure here and is not created as an empty database.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed all the
    // same; closing a null handle does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) != SQLITE_OK) {
    // The failure is recorded without returning. stmt stays null, so the loop is skipped,
    // finalizing null does nothing, and the database is still closed below.
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  static const char kHex[] = "0123456789abcdef";
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The type has to be taken before the value: reading an integer as a blob converts it to
      // text, and SQLite leaves the type undefined after such a conversion. The codes seen below
      // are 1 for integer, 3 for text and 5 for NULL.
      const int type = sqlite3_column_type(stmt, i);
      row += std::to_string(type) + ":";
      const auto* bytes =
          static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      // Asked for after the blob call, so that it is the length of the converted value. The
      // integer 16000 becomes five digits and gives "1:3136303030|"; a NULL has length 0, so the
      // null pointer is not read and the result is "5:|".
      const int size = sqlite3_column_bytes(stmt, i);
      for (int b = 0; b < size; ++b) {
        row += kHex[bytes[b] >> 4];
        row += kHex[bytes[b] & 15];
      }
      row += "|";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// What a keyed file stores of its layout: meta, key rows and schema.
std::vector<std::string> layoutRows(const fs::path& file) {
  std::vector<std::string> out;
  // The queries are sorted, so the result does not depend on the order of storage. The rows of
  // keyed_records are left out: two files with the same layout compare equal whatever records they
  // hold.
  for (const char* query :
       {"SELECT name, value FROM keyed_meta ORDER BY name",
        "SELECT * FROM keyed_keys ORDER BY key_number, segment",
        "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"}) {
    for (std::string& row : rows(file, query)) out.push_back(std::move(row));
  }
  return out;
}

std::string hex(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a signed byte of 0x80 or more would shift to a negative number and
  // index before the start of kHex.
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Everything under a directory, as relative paths ('/' for directories).
std::set<std::string> entries(const fs::path& dir) {
  // A set compares without regard to the order in which the directory is walked. The trailing
  // slash keeps a directory MAIL apart from a file of that name.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(entry.path(), dir).string() +
               (entry.is_directory() ? "/" : ""));
  }
  return out;
}

// A copy of a built module under another name, with the message and
// definition files beside it that init copies.
fs::path moduleCopy(const TempDir& dir, const fs::path& built,
                    const std::string& tag, const std::string& definition) {
  fs::create_directories(dir.path() / "modules");
  const fs::path module = dir.path() / "modules" / (tag + ".so");
  // copy_file throws when the target exists, so a second copy under the same tag needs the modules
  // directory cleared first.
  fs::copy_file(built, module);
  dir.write("modules/" + tag + ".MCV", "# no texts\n");
  dir.write("modules/" + tag + ".MDF", definition);
  return module;
}

TEST(InitRoot, MakesTorvshsDataFileWithTheKeyDefinitionItAlwaysHad) {
  TempDir dir;
  // The path is named but not created: initRoot makes the root itself.
  const fs::path root = dir.path() / "root";
  Status status = initRoot(root, fs::path(TORVS_MODULE_DIR) / "TORVSH.so");
  ASSERT_TRUE(status.isOk()) << status.message();
  EXPECT_TRUE(fs::is_directory(root / "TORVSH" / "DATA"));

  // The layout init wrote before the module declared it, byte for byte.
  const std::vector<std::string> before = {
      "3:" + hex("format") + "|3:" + hex("bbs-keyed-file") + "|",
      "3:" + hex("max_record_length") + "|1:3136303030|",
      "3:" + hex("version") + "|1:31|",
      "1:30|1:30|1:32|1:34|3:" + hex("int32") + "|1:31|",
      "3:" + hex("table") + "|3:" + hex("keyed_keys") +
          "|3:" + hex("keyed_keys") + "|3:" +
          hex("CREATE TABLE keyed_keys(key_number INTEGER NOT NULL, segment "
              "INTEGER NOT NULL, offset INTEGER NOT NULL, length INTEGER NOT "
              "NULL, type TEXT NOT NULL, is_unique INTEGER NOT NULL, PRIMARY "
              "KEY(key_number, segment))") +
          "|",
      "3:" + hex("table") + "|3:" + hex("keyed_meta") +
          "|3:" + hex("keyed_meta") + "|3:" +
          hex("CREATE TABLE keyed_meta(name TEXT PRIMARY KEY, value NOT "
              "NULL)") +
          "|",
      "3:" + hex("table") + "|3:" + hex("keyed_records") +
          "|3:" + hex("keyed_records") + "|3:" +
          hex("CREATE TABLE keyed_records(id INTEGER PRIMARY KEY, data BLOB "
              "NOT NULL, k0 BLOB NOT NULL)") +
          "|",
      "3:" + hex("index") + "|3:" + hex("keyed_records_k0") +
          "|3:" + hex("keyed_records") + "|3:" +
          hex("CREATE UNIQUE INDEX keyed_records_k0 ON keyed_records(k0)") +
          "|",
      "3:" + hex("index") + "|3:" + hex("sqlite_autoindex_keyed_keys_1") +
          "|3:" + hex("keyed_keys") + "|5:|",
      "3:" + hex("index") + "|3:" + hex("sqlite_autoindex_keyed_meta_1") +
          "|3:" + hex("keyed_meta") + "|5:|",
  };
  // The expected rows follow layoutRows: three of meta, one key segment, then the schema sorted by
  // name. The key row reads as key 0, segment 0, offset 2, length 4, int32, unique, its numbers
  // being digits in hex ("32" is 2). SQLite's automatic indexes have no SQL text, hence their
  // closing "5:|".
  EXPECT_EQ(layoutRows(root / "TORVSH.DAT"), before);

  // The same layout made directly through KeyedFile::create, without a definition file. It ties
  // the rows above to what the store writes today: a change in the store's format fails the first
  // comparison and passes this one, while a wrong declaration fails both.
  const fs::path reference = dir.path() / "REFERENCE.DAT";
  ASSERT_TRUE(
      KeyedFile::create(reference.string(), 16000,
                        {KeyDef{{KeySegment{2, 4, KeyType::int32}}, true}})
          .isOk());
  EXPECT_EQ(layoutRows(root / "TORVSH.DAT"), layoutRows(reference));
}

TEST(InitRoot, AModuleThatDeclaresNothingGetsNoFilesOfItsOwn) {
  TempDir dir;
  const fs::path module =
      moduleCopy(dir, fs::path(TORVS_TEST_MODULE_DIR) / "no_init_module.so",
                 "PLAIN", "Description: Keeps nothing\n");
  const fs::path root = dir.path() / "root";
  Status status = initRoot(root, module);
  ASSERT_TRUE(status.isOk()) << status.message();
  // The sets must be equal, so an extra entry fails as surely as a missing one. What is left is
  // the host's own files and the two that init copied from beside the module.
  EXPECT_EQ(entries(root),
            (std::set<std::string>{"MAIL/", "PLAIN.MCV", "PLAIN.MDF",
                                   "USERS.DAT", "bbshost.conf", "host.db",
                                   "ssh/", "ssh/host_ed25519_key", "tls/",
                                   "tls/host.crt", "tls/host.key"}));
}

TEST(InitRoot, RefusesAMalformedDefinitionBeforeMakingAnything) {
  TempDir dir;
  // The description and the file are good and the fault is on the last line, so init must read the
  // definition to its end before it makes the root.
  const fs::path module = moduleCopy(
      dir, fs::path(TORVS_TEST_MODULE_DIR) / "no_init_module.so", "BAD",
      "Description: Bad\nData file: BAD.DAT 100\nData key: unique 0 4 int64\n");
  const fs::path root = dir.path() / "root";
  Status status = initRoot(root, module);
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message(),
            (dir.path() / "modules" / "BAD.MDF").string() +
                " line 3: unknown key type \"int64\" (text, int16, int32 or "
                "bytes)");
  EXPECT_FALSE(fs::exists(root));

  // The module and its message file stay in place, so the missing definition is the one thing left
  // to refuse.
  fs::remove(dir.path() / "modules" / "BAD.MDF");
  status = initRoot(root, module);
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message(),
            "cannot read " + (dir.path() / "modules" / "BAD.MDF").string());
  // The same root path serves both attempts, which works because the first one left nothing there.
  EXPECT_FALSE(fs::exists(root));
}

TEST(ModuleDefinition, RefusesTheNamesReservedForTheHost) {
  const std::vector<std::string> reserved = {"host.db", "MAIL", "X.MCV"};
  struct Case {
    const char* declaration;
    const char* refusal;  // nullptr: accepted
  };
  // A reserved name is matched without regard to case and also covers what lies beneath it
  // (mail/X) and the "-wal" file beside it (Host.DB-wal). It is not a bare prefix, so MAILS and
  // host.dbx pass, and it counts from the root, so X\MAIL passes too.
  const Case cases[] = {
      {"Data directory: MAIL", "MAIL is the host's own"},
      {"Data directory: mail/X", "mail/X is the host's own"},
      {"Data directory: Host.DB-wal", "Host.DB-wal is the host's own"},
      {"Data directory: x.mcv", "x.mcv is the host's own"},
      {"Data directory: MAILS", nullptr},
      {"Data directory: X\\MAIL", nullptr},
      {"Data directory: host.dbx", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    auto definition = parseModuleDefinition(
        std::string("Description: D\n") + c.declaration + "\n", "X.MDF",
        reserved);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(definition.isOk()) << definition.status().message();
    } else {
      ASSERT_FALSE(definition.isOk());
      EXPECT_EQ(definition.status().message(),
                std::string("X.MDF line 2: ") + c.refusal);
    }
  }
}

// A module may not declare what the host keeps in the root; init says so
// before it lays anything out.
TEST(InitRoot, RefusesADeclaredFileThatIsTheHostsOwn) {
  TempDir dir;
  // The names cover files in the root, files inside the host's directories, a "-wal" name and the
  // module's own GREEDY.MCV and GREEDY.MDF, which init copies into the root under those names.
  for (const char* name :
       {"USERS.DAT", "host.db", "bbshost.conf", "MAIL\\X.DAT", "tls\\X.DAT",
        "ssh\\X.DAT", "TEMP\\X.DAT", "BACKUP", "control.sock", "GREEDY.MCV",
        "GREEDY.MDF", "USERS.DAT-wal"}) {
    SCOPED_TRACE(name);
    // Clears the previous round's GREEDY.so, which copy_file would refuse to overwrite; on the
    // first round there is nothing to remove.
    fs::remove_all(dir.path() / "modules");
    const fs::path module = moduleCopy(
        dir, fs::path(TORVS_TEST_MODULE_DIR) / "no_init_module.so", "GREEDY",
        std::string("Data file: ") + name +
            " 100\nData key: unique 0 4 int32\n");
    Status status = initRoot(dir.path() / "root", module);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message(),
              (dir.path() / "modules" / "GREEDY.MDF").string() +
                  " line 1: " + name + " is the host's own");
    // Also keeps the rounds independent, since they share this root path.
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
  }
}

// LEDGER declares two data files (one in a directory of its own) and a
// directory; init makes just those, with TORVSH's nowhere, and the module
// then starts on the root and stores its entry under the declared keys.
TEST(InitRoot, LaysOutWhatAnyModuleDeclares) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  Status status = initRoot(root, fs::path(TORVS_TEST_MODULE_DIR) / "LEDGER.so");
  ASSERT_TRUE(status.isOk()) << status.message();
  // Directories on the way to a declared file are made as well: LEDGER/ and LEDGER/BOOKS/ stand
  // above YEAR.DAT.
  EXPECT_EQ(
      entries(root),
      (std::set<std::string>{
          "LEDGER/", "LEDGER/ARCHIVE/", "LEDGER/BOOKS/",
          "LEDGER/BOOKS/YEAR.DAT", "LEDGER.DAT", "LEDGER.MCV", "LEDGER.MDF",
          "MAIL/", "USERS.DAT", "bbshost.conf", "host.db", "ssh/",
          "ssh/host_ed25519_key", "tls/", "tls/host.crt", "tls/host.key"}));

  auto ledger = KeyedFile::open((root / "LEDGER.DAT").string(), nullptr);
  ASSERT_TRUE(ledger.isOk()) << ledger.status().message();
  // The packed LedgerEntry: 4 bytes of number, 20 of name and 2 of year.
  EXPECT_EQ(ledger.value()->maxRecordLength(), 26);
  // Filled from what the opened files say of themselves, not from LEDGER.MDF, so that shown() can
  // print the stored layout in the form of declarations.
  ModuleDefinition opened;
  opened.dataFiles.push_back({"LEDGER.DAT", ledger.value()->maxRecordLength(),
                              ledger.value()->keys()});
  auto year = KeyedFile::open((root / "LEDGER" / "BOOKS" / "YEAR.DAT").string(),
                              nullptr);
  ASSERT_TRUE(year.isOk()) << year.status().message();
  opened.dataFiles.push_back(
      {"YEAR.DAT", year.value()->maxRecordLength(), year.value()->keys()});
  // The order counts here. Key 1 joins the name at 4 and the year at 24, and so ends at 26, the
  // record's last byte.
  EXPECT_THAT(shown(opened),
              ElementsAre("file LEDGER.DAT 26", "key unique 0 4 int32",
                          "key duplicates 4 20 text + 24 2 int16",
                          "file YEAR.DAT 64", "key duplicates 0 8 bytes"));
  // Lets go of both files before the host opens the same root.
  ledger.value().reset();
  year.value().reset();

  HostOptions options;
  options.passwordCost = PasswordCost::minimum;
  auto host = Host::open(root, std::move(options));
  ASSERT_TRUE(host.isOk()) << host.status().message();
  // Runs the module's _INIT__LEDGER, which opens both files and inserts the opening entry when key
  // 0 does not hold number 1 yet.
  status = host.value()->startModules();
  ASSERT_TRUE(status.isOk()) << status.message();
  // The entry has to be committed before the host goes, because the check below reads the file
  // through a connection of its own.
  ASSERT_TRUE(host.value()->commitWrites().isOk());
  host.value().reset();

  ledger = KeyedFile::open((root / "LEDGER.DAT").string(), nullptr);
  ASSERT_TRUE(ledger.isOk()) << ledger.status().message();
  LedgerEntry key{};
  // Lower case on purpose: the module stores "OPENING", so finding it shows that a text segment
  // compares without regard to case. The braces above zeroed the rest of the name.
  std::strcpy(key.name, "opening");
  key.year = 2024;
  // Key 1 is name and year together. They lie next to each other in the packed struct, so a
  // pointer to the name reaches the year too; a plain string would have no year behind it.
  auto found = ledger.value()->read(1, key.name, KeyedFile::KeyOp::equal);
  // Two separate answers: isOk() says that the read worked, value() that a record matched.
  ASSERT_TRUE(found.isOk() && found.value());
  // Checked before the copy, which takes sizeof(LedgerEntry) bytes from the record whatever its
  // length.
  ASSERT_EQ(ledger.value()->current().size(), sizeof(LedgerEntry));
  LedgerEntry stored{};
  std::memcpy(&stored, ledger.value()->current().data(), sizeof stored);
  EXPECT_EQ(stored.number, 1);
  EXPECT_STREQ(stored.name, "OPENING");
  EXPECT_EQ(stored.year, 2024);
}

}  // namespace
}  // namespace bbs::testing
