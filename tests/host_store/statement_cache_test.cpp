// The per-Database statement cache: one prepared statement per text, reset
// after each use, still right after the schema changes under it (from this
// connection or another), fresh after a reopen, and a nested use of the
// same text gets a statement of its own.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bbshost/store/database.h"
#include "support/temp_dir.h"

namespace bbs {
namespace {

// Drives Database::cached against real SQLite files, each test with its own temporary directory
// and connections. A successful call yields a lease, and the Statement reached through it is used
// only while that lease is in scope, so the blocks and loop bodies here decide when a statement
// goes back. The tests watch reuse from outside, through cachedStatementCount and through the rows
// a later use of the same text returns. Where a second connection is opened on the file, it
// changes data or schema without the first one being told.
std::unique_ptr<Database> openDb(const std::string& path, OpenMode mode) {
  auto db = Database::open(path, mode);
  if (!db) {
    // ASSERT macros need a void function, so the failure is only recorded here and each caller
    // checks for null before using the result.
    ADD_FAILURE() << db.status().message();
    return nullptr;
  }
  return std::move(db.value());
}

// Reads all rows through the cache, giving "name", or "name/town" once the table has a third
// column. Each call uses the same text, so later calls exercise a statement prepared under an
// earlier schema. On an error it returns the rows gathered so far.
std::vector<std::string> namesFrom(Database& db) {
  std::vector<std::string> names;
  auto found = db.cached("SELECT * FROM people ORDER BY id");
  if (!found) {
    ADD_FAILURE() << found.status().message();
    return names;
  }
  Statement& stmt = found->statement();
  for (;;) {
    Statement::Step step = stmt.step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) {
      ADD_FAILURE() << stmt.error().message();
      break;
    }
    std::string row = stmt.columnText(1);
    // Counted after the step, because SQLite can re-prepare a statement inside step and the number
    // of columns of a "SELECT *" may change with it.
    int columns = sqlite3_column_count(stmt.handle());
    if (columns > 2) row += "/" + stmt.columnText(2);
    names.push_back(row);
  }
  return names;
}

TEST(StatementCacheTest, OneStatementPerTextResetAfterEachUse) {
  // Declared before the connections and so destroyed after them: the files are removed only once
  // the databases are closed.
  testing::TempDir dir;
  auto db = openDb(dir.file("c.db"), OpenMode::createNew);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->exec("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);"
                       "INSERT INTO people(name) VALUES('Ann'), ('Bob')")
                  .isOk());
  for (int i = 0; i < 3; ++i) {
    auto found = db->cached("SELECT name FROM people WHERE id = ?1");
    ASSERT_TRUE(found.isOk()) << found.status().message();
    Statement& stmt = found->statement();
    // From the second pass on this also checks the reset, since SQLite refuses to bind to a
    // statement that is still on a row.
    ASSERT_TRUE(stmt.bind(1, int64_t{1}).isOk());
    ASSERT_EQ(stmt.step(), Statement::Step::row);
    EXPECT_EQ(stmt.columnText(0), "Ann");
    // The lease ends with a row still pending: the statement must be reset
    // and its binding cleared, not left holding a read snapshot.
  }
  EXPECT_EQ(db->cachedStatementCount(), 1u);
  {
    auto found = db->cached("SELECT name FROM people WHERE id = ?1");
    ASSERT_TRUE(found.isOk());
    // Nothing is bound here, so ?1 is NULL and "id = NULL" matches no row. A leftover 1 would
    // return Ann.
    EXPECT_EQ(found->statement().step(), Statement::Step::done)
        << "the binding of the last use was cleared";
  }
  // A write on another connection is not blocked by a snapshot the cache
  // kept open.
  auto other = openDb(dir.file("c.db"), OpenMode::openExisting);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->exec("INSERT INTO people(name) VALUES('Cy')").isOk());
  auto found = db->cached("SELECT name FROM people WHERE id = ?1");
  ASSERT_TRUE(found.isOk());
  // Ann and Bob took ids 1 and 2, so Cy has 3. A read snapshot still open on this connection would
  // hide that row.
  found->statement().bind(1, int64_t{3});
  ASSERT_EQ(found->statement().step(), Statement::Step::row);
  EXPECT_EQ(found->statement().columnText(0), "Cy");
}

TEST(StatementCacheTest, NestedUseOfOneTextGetsItsOwnStatement) {
  testing::TempDir dir;
  auto db = openDb(dir.file("n.db"), OpenMode::createNew);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->exec("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);"
                       "INSERT INTO people(name) VALUES('Ann'), ('Bob')")
                  .isOk());
  const char* sql = "SELECT name FROM people ORDER BY id";
  auto outer = db->cached(sql);
  ASSERT_TRUE(outer.isOk());
  ASSERT_EQ(outer->statement().step(), Statement::Step::row);
  EXPECT_EQ(outer->statement().columnText(0), "Ann");
  {
    auto inner = db->cached(sql);
    ASSERT_TRUE(inner.isOk());
    ASSERT_NE(&inner->statement(), &outer->statement());
    ASSERT_EQ(inner->statement().step(), Statement::Step::row);
    EXPECT_EQ(inner->statement().columnText(0), "Ann");
  }
  // The inner use stepped the same text from its start. Had both shared one statement, its reset
  // would have sent this step back to Ann instead of on to Bob.
  ASSERT_EQ(outer->statement().step(), Statement::Step::row)
      << "the outer use goes on where it was";
  EXPECT_EQ(outer->statement().columnText(0), "Bob");
  // Two statements served this text, yet it counts once.
  EXPECT_EQ(db->cachedStatementCount(), 1u);
}

TEST(StatementCacheTest, SurvivesASchemaChange) {
  testing::TempDir dir;
  auto db = openDb(dir.file("s.db"), OpenMode::createNew);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->exec("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);"
                       "INSERT INTO people(name) VALUES('Ann')")
                  .isOk());
  EXPECT_EQ(namesFrom(*db), std::vector<std::string>{"Ann"});

  // On this connection: a new column appears in "SELECT *".
  ASSERT_TRUE(db->exec("ALTER TABLE people ADD COLUMN town TEXT;"
                       "UPDATE people SET town = 'Ely'")
                  .isOk());
  // The cached statement was first prepared with two columns; a stale column count would give
  // "Ann" without the town.
  EXPECT_EQ(namesFrom(*db), std::vector<std::string>{"Ann/Ely"});

  // On another connection: the table is dropped and made anew.
  auto other = openDb(dir.file("s.db"), OpenMode::openExisting);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other
                  ->exec("DROP TABLE people;"
                         "CREATE TABLE people(id INTEGER PRIMARY KEY, "
                         "name TEXT);"
                         "INSERT INTO people(name) VALUES('Dee'), ('Eve')")
                  .isOk());
  // Back to two columns, so the town part must vanish again along with the old row.
  EXPECT_EQ(namesFrom(*db), (std::vector<std::string>{"Dee", "Eve"}));

  // A table gone: the use fails with SQLite's reason, and works again
  // once the table is back.
  ASSERT_TRUE(other->exec("DROP TABLE people").isOk());
  {
    // The error may show when the statement is requested or only at its first step, and either is
    // accepted. The block ends this lease before the next read, which would otherwise count as a
    // nested use and get a separate statement.
    auto found = db->cached("SELECT * FROM people ORDER BY id");
    if (found) {
      EXPECT_EQ(found->statement().step(), Statement::Step::error);
    } else {
      EXPECT_NE(found.status().message().find("people"), std::string::npos);
    }
  }
  ASSERT_TRUE(other
                  ->exec("CREATE TABLE people(id INTEGER PRIMARY KEY, "
                         "name TEXT);"
                         "INSERT INTO people(name) VALUES('Flo')")
                  .isOk());
  EXPECT_EQ(namesFrom(*db), std::vector<std::string>{"Flo"});
}

TEST(StatementCacheTest, AReopenedFileStartsWithAnEmptyCache) {
  testing::TempDir dir;
  const std::string path = dir.file("r.db");
  {
    auto db = openDb(path, OpenMode::createNew);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(
        db->exec("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT)")
            .isOk());
    auto insert = db->cached("INSERT INTO people(name) VALUES(?1)");
    ASSERT_TRUE(insert.isOk());
    insert->statement().bind(1, std::string_view("Ann"));
    ASSERT_TRUE(insert->statement().run().isOk());
    // The insert is still leased at this point, so a statement in use is included in the count.
    EXPECT_EQ(db->cachedStatementCount(), 1u);
  }
  auto db = openDb(path, OpenMode::openExisting);
  ASSERT_NE(db, nullptr);
  // Checked before any cached call on this connection: the row outlives the close, the statements
  // do not.
  EXPECT_EQ(db->cachedStatementCount(), 0u);
  EXPECT_EQ(namesFrom(*db), std::vector<std::string>{"Ann"});
  auto insert = db->cached("INSERT INTO people(name) VALUES(?1)");
  ASSERT_TRUE(insert.isOk());
  insert->statement().bind(1, std::string_view("Bob"));
  ASSERT_TRUE(insert->statement().run().isOk());
  // The second read with this text must pick up the row inserted since the first.
  EXPECT_EQ(namesFrom(*db), (std::vector<std::string>{"Ann", "Bob"}));
}

TEST(StatementCacheTest, ABadTextIsRefusedAndNotKept) {
  testing::TempDir dir;
  auto db = openDb(dir.file("b.db"), OpenMode::createNew);
  ASSERT_NE(db, nullptr);
  auto found = db->cached("SELECT FROM nowhere");
  ASSERT_FALSE(found.isOk());
  // The error names the database file as well as failing.
  EXPECT_NE(found.status().message().find("b.db"), std::string::npos);
  EXPECT_EQ(db->cachedStatementCount(), 0u);
}

TEST(StatementCacheTest, TextsBeyondTheBoundStillWork) {
  testing::TempDir dir;
  auto db = openDb(dir.file("m.db"), OpenMode::createNew);
  ASSERT_NE(db, nullptr);
  // Every text is distinct ("SELECT 0", "SELECT 1" and so on), and each lease ends with its pass.
  // The last ten go past the bound, and the value read back shows that each text got its own
  // statement, not one kept for another.
  for (size_t i = 0; i < Database::kMaxCachedStatements + 10; ++i) {
    std::string sql = "SELECT " + std::to_string(i);
    auto found = db->cached(sql);
    ASSERT_TRUE(found.isOk()) << found.status().message();
    ASSERT_EQ(found->statement().step(), Statement::Step::row);
    EXPECT_EQ(found->statement().columnInt64(0), static_cast<int64_t>(i));
  }
  // Exactly the bound: the extra texts neither enlarge the cache nor empty it.
  EXPECT_EQ(db->cachedStatementCount(), Database::kMaxCachedStatements);
}

}  // namespace
}  // namespace bbs
