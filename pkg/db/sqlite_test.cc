/*
 * Exercises the SQLite wrapper through real databases: parameter binding, scripts of several
 * statements, column reads, error texts, open modes, prepared statements and transactions. Most
 * cases build a small table in a private in-memory database and compare the rows read back as one
 * string, with "|" between columns and ";" between rows. The cases about open modes and file names
 * use a temporary directory instead, which they remove at the end.
 */
#include "pkg/db/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/db/dump_test.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace db {
namespace {

// SQLite gives each ":memory:" connection a database of its own, so tests share no tables.
Conn Memory() { return Conn::Open(":memory:", Conn::Mode::kReadWrite); }

TEST(SqliteTest, NumberedParametersBindByNumberInEveryStatement) {
  Conn conn = Memory();
  conn.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, f INTEGER)");
  conn.Exec("INSERT INTO t VALUES (1, 0), (2, 0)");
  // The second statement names $2 first; both run with the same two values.
  std::string two = "UPDATE t SET f= $1 WHERE id = $2;\r\nUPDATE t SET f= $2 WHERE id = $1;";
  // With $1=1 and $2=2, row 2 gets f=1 and then row 1 gets f=2. Binding by order of appearance
  // would run the second statement as f=1 for id 2 again and leave row 1 at 0.
  conn.Exec(two, {int64_t{1}, int64_t{2}});
  EXPECT_EQ(Dump(conn, "SELECT id, f FROM t ORDER BY id"), "1|2;2|1");
  // Swapped values make the two statements trade rows, so the expected table stays the same.
  conn.Exec(two, {int64_t{2}, int64_t{1}});
  EXPECT_EQ(Dump(conn, "SELECT id, f FROM t ORDER BY id"), "1|2;2|1");
}

TEST(SqliteTest, LaterStatementsOfATextSeeWhatEarlierOnesMade) {
  Conn conn = Memory();
  // The INSERT cannot be compiled until the CREATE has run, so a text has to be compiled and run
  // one statement at a time. The value belongs to the second statement, as the first takes none.
  const char* script = "CREATE TABLE IF NOT EXISTS t (a); INSERT INTO t VALUES (?);";
  conn.Exec(script, {int64_t{1}});
  conn.Exec(script, {int64_t{2}});
  EXPECT_EQ(Dump(conn, "SELECT a FROM t ORDER BY a"), "1;2");
}

TEST(SqliteTest, ValuesAndColumnForms) {
  Conn conn = Memory();
  conn.Exec("CREATE TABLE t (a TEXT, b DATE, c)");
  // The explicit length keeps the zero byte, where a plain literal would end at "x". The empty
  // Value is stored as NULL.
  conn.Exec("INSERT INTO t VALUES (?, ?, ?)", {std::string("x\0y", 3), int64_t{7}, Value{}});
  Rows rows = conn.Query("SELECT a, b, c FROM t");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Bytes(0), std::string("x\0y", 3));
  EXPECT_EQ(rows.Type(1), SQLITE_INTEGER);
  EXPECT_EQ(rows.DeclType(1), "DATE");
  EXPECT_TRUE(rows.IsNull(2));
  // NULL reads as empty bytes, so only IsNull tells it from an empty text.
  EXPECT_EQ(rows.Bytes(2), "");
  EXPECT_FALSE(rows.Next());
}

TEST(SqliteTest, SameTextNestedGetsItsOwnStatement) {
  Conn conn = Memory();
  conn.Exec("CREATE TABLE t (id INTEGER)");
  conn.Exec("INSERT INTO t VALUES (1), (2)");
  int pairs = 0;
  Rows outer = conn.Query("SELECT id FROM t");
  while (outer.Next()) {
    // The outer query is still mid-way here. One statement shared by equal texts would be reset by
    // the inner loop; separate ones give 2 x 2 = 4 pairs.
    Rows inner = conn.Query("SELECT id FROM t");
    while (inner.Next()) ++pairs;
  }
  EXPECT_EQ(pairs, 4);
}

TEST(SqliteTest, Errors) {
  Conn conn = Memory();
  EXPECT_THROW(conn.Query("SELECT * FROM missing"), sys::Failure);
  try {
    conn.QueryValue("SELECT 1 WHERE 0");
    FAIL();
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "sql: no rows in result set");
  }
  try {
    conn.Exec("INSERT INTO missing VALUES (1)");
    FAIL();
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
  EXPECT_THROW(Conn::Open("/nonexistent/dir/x.db", Conn::Mode::kReadWrite), sys::Failure);
}

TEST(SqliteTest, ReadOnlyOpenNeitherCreatesNorWrites) {
  auto dir = std::filesystem::temp_directory_path() / ("sqlite_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "old.db").string();
  EXPECT_THROW(Conn::Open(path, Conn::Mode::kReadOnly), sys::Failure);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The temporary connection closes at the end of this statement, before the file is opened again.
  Conn::Open(path, Conn::Mode::kReadWrite).Exec("CREATE TABLE t (a)");
  {
    // Closed before the directory goes: Windows removes no file that is open.
    Conn ro = Conn::Open(path, Conn::Mode::kReadOnly);
    EXPECT_THROW(ro.Exec("INSERT INTO t VALUES (1)"), sys::Failure);
  }
  // A file that is no database fails at the open, not at the first query.
  std::string junk = (dir / "junk.db").string();
  FILE* f = fopen(junk.c_str(), "wb");
  fputs("this is not a database file, just text long enough to have a header......", f);
  fclose(f);
  EXPECT_THROW(Conn::Open(junk, Conn::Mode::kReadOnly), sys::Failure);
  std::filesystem::remove_all(dir);
}

// Names pass to the database library as UTF-8, which it hands to the system as it needs.
TEST(SqliteTest, DatabaseInACyrillicDirectory) {
  std::string dir = sys::MakeTempDir("sqlite_test");
  std::string sub = sys::JoinPath(dir, "Автопарк");
  ASSERT_TRUE(sys::MakeDir(sub));
  std::string path = sys::JoinPath(sub, "база.db");
  Conn::Open(path, Conn::Mode::kReadWrite).Exec("CREATE TABLE t (a); INSERT INTO t VALUES (7)");
  // Looks the file up without SQLite, since a name garbled alike on writing and reading would pass
  // the query below.
  EXPECT_TRUE(std::filesystem::is_regular_file(sys::FsPath(path)));
  EXPECT_EQ(Conn::Open(path, Conn::Mode::kReadOnly).QueryValue("SELECT a FROM t"), "7");
  std::filesystem::remove_all(sys::FsPath(dir));
}

TEST(SqliteTest, PreparedStatementRunsManyTimes) {
  Conn conn = Memory();
  conn.Exec("CREATE TABLE t (a INTEGER UNIQUE, b TEXT)");
  Stmt insert = conn.Prepare("INSERT INTO t (b, a) VALUES ($2, $1)");
  Params values(2);
  for (int64_t i = 1; i <= 3; ++i) {
    values[0] = i;
    values[1] = std::string(20, static_cast<char>('a' + i));  // too long to sit in the string
    insert.Exec(values);
  }
  // A failed run leaves the statement ready for the next.
  EXPECT_THROW(insert.Exec({int64_t{1}, std::string("x")}), sys::Failure);
  // The NULL in b also shows that "x", bound by the failed run, does not carry over.
  insert.Exec({int64_t{4}});  // a missing value is NULL
  EXPECT_EQ(Dump(conn, "SELECT a, length(b), substr(b, 1, 1) FROM t ORDER BY a"),
            "1|20|b;2|20|c;3|20|d;4||");
  EXPECT_THROW(conn.Prepare("SELECT 1; SELECT 2"), sys::Failure);
  EXPECT_THROW(conn.Prepare("SELECT nosuch FROM t"), sys::Failure);
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Conn conn = Memory();
  conn.Exec("CREATE TABLE t (a)");
  {
    Tx tx(conn);
    conn.Exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(conn.QueryValue("SELECT count(*) FROM t"), "0");
  {
    Tx tx(conn);
    conn.Exec("INSERT INTO t VALUES (1)");
    tx.Commit();
  }
  EXPECT_EQ(conn.QueryValue("SELECT count(*) FROM t"), "1");
  // The rolled-back row had taken rowid 1, and the table was empty again, so the committed row
  // gets 1 too.
  EXPECT_EQ(conn.LastInsertId(), 1);
}

}  // namespace
}  // namespace db
