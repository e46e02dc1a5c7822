/*
 * Checks the SQL made from a base description and the ways a database is opened or created. The
 * table tests run CreateTable on an in-memory connection and compare the statements that SqlTrace
 * collects. The CreateDBTest cases work on a real file in a temporary directory, and several look
 * at the result through a second connection, which sees only what was committed.
 */
#include "pkg/db/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/db/dump_test.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace db {
namespace {

// Collects the text of every statement the connection runs, as written.
class SqlTrace {
 public:
  // SQLite keeps `this` as the callback's context, so the object must stay at its address, and the
  // connection must outlive it.
  explicit SqlTrace(Conn& conn) : db_(conn.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &SqlTrace::record, this);
  }
  // An empty mask with a null callback unhooks the trace; otherwise the next statement would call
  // into a destroyed object.
  ~SqlTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  // For SQLITE_TRACE_STMT the last argument is the statement's SQL text with its parameters
  // unexpanded. It is copied, since the text belongs to SQLite.
  static int record(unsigned, void* self, void*, void* sql) {
    static_cast<SqlTrace*>(self)->statements_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

// The statements CreateTable runs for the only table of `yaml`, BEGIN and ROLLBACK left out.
std::vector<std::string> CreateTableSql(const std::string& yaml) {
  auto base = LoadBase(yaml);
  Conn conn = Conn::Open(":memory:", Conn::Mode::kReadWrite);
  Tx tx(conn);
  // The order of these locals matters. The trace starts after Tx has begun, and it is destroyed
  // before Tx rolls back, so neither statement is recorded.
  SqlTrace trace(conn);
  CreateTable(tx, base->Tables[0]);
  return trace.statements();
}

// Covers the two rules that are easy to miss: `id` is the key although its type is str, and `Str`
// is an unknown type because type names are case-sensitive, which gives an empty definition.
TEST(GetSqlTypeTest, ColumnDefinitionByType) {
  auto base = LoadBase(R"(
tables:
  - name: t
    fields:
      - {name: id, type: str, size: 10}
      - {name: code, type: str, size: 3, flags: char}
      - {name: short, type: str, size: 3}
      - {name: nosize, type: str}
      - {name: note, type: text}
      - {name: i, type: int}
      - {name: l, type: link, link: x}
      - {name: b, type: bool}
      - {name: m, type: money, size: 2}
      - {name: c, type: combo}
      - {name: k, type: check}
      - {name: u, type: utime}
      - {name: n, type: num}
      - {name: d, type: date, flags: char}
      - {name: s, type: Str, size: 5}
)");
  // Matched to the fields above by position, so a new field needs its definition at the same
  // place.
  const std::vector<std::string> want = {
      "INTEGER PRIMARY KEY AUTOINCREMENT",
      "CHAR(3) NOT NULL DEFAULT ''",
      "VARCHAR(3) NOT NULL DEFAULT ''",
      "VARCHAR(0) NOT NULL DEFAULT ''",
      "TEXT NOT NULL DEFAULT ''",
      "INTEGER NOT NULL DEFAULT 0",
      "INTEGER NOT NULL DEFAULT 0",
      "INTEGER NOT NULL DEFAULT 0",
      "INTEGER NOT NULL DEFAULT 0",
      "INTEGER NOT NULL DEFAULT 0",
      "INTEGER NOT NULL DEFAULT 0",
      "INTEGER NOT NULL DEFAULT 0",
      "NUMERIC NOT NULL DEFAULT 0",
      "CHAR(8) NOT NULL DEFAULT ''",
      "",
  };
  const auto& fields = base->Tables[0].Fields;
  // Stops the test on a length mismatch, before the loop could index past the end of `fields`.
  ASSERT_EQ(fields.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(GetSqlType(fields[i]), want[i]) << fields[i].Name;
}

TEST(CreateTableTest, StatementTexts) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  };
  // The last two cases give only one of valnames and values, and so expect no INSERT.
  const Case cases[] = {
      {"tables: [{name: paymethods, fields: [{name: id, type: int}, "
       "{name: name, type: str, size: 64}]}]",
       {"CREATE TABLE paymethods ( id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR(64) NOT "
        "NULL DEFAULT '')"}},
      // Attachments and tags live outside the table; an unknown type leaves the column bare.
      {"tables: [{name: t, fields: [{name: id, type: int}, {name: photo, type: image}, "
       "{name: docs, type: file}, {name: tg, type: tags}, {name: x, type: Int}]}]",
       {"CREATE TABLE t ( id INTEGER PRIMARY KEY AUTOINCREMENT,x )"}},
      {"tables: [{name: importdb, fields: [{name: tbl, type: str, size: 32}, "
       "{name: oldid, type: int}], indexes: [{name: ids, columns: [tbl, oldid]}, "
       "{name: old, columns: [oldid]}]}]",
       {"CREATE TABLE importdb ( tbl VARCHAR(32) NOT NULL DEFAULT '',oldid INTEGER NOT NULL "
        "DEFAULT 0)",
        "CREATE INDEX importdb_ids ON importdb ( tbl,oldid)",
        "CREATE INDEX importdb_old ON importdb ( oldid)"}},
      {"tables: [{name: fuel, fields: [{name: id, type: int}, {name: name, type: str, size: 9}], "
       "valnames: name, values: \"('a'),\\n('b')\"}]",
       {"CREATE TABLE fuel ( id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR(9) NOT NULL "
        "DEFAULT '')",
        "INSERT INTO fuel (name) VALUES ('a'),\n('b')"}},
      {"tables: [{name: fuel, fields: [{name: name, type: str, size: 9}], valnames: name}]",
       {"CREATE TABLE fuel ( name VARCHAR(9) NOT NULL DEFAULT '')"}},
      {"tables: [{name: fuel, fields: [{name: name, type: str, size: 9}], values: \"('a')\"}]",
       {"CREATE TABLE fuel ( name VARCHAR(9) NOT NULL DEFAULT '')"}},
  };
  // Each case runs on a new in-memory database, which is why the table name fuel can repeat.
  for (const Case& c : cases) EXPECT_EQ(CreateTableSql(c.yaml), c.want) << c.yaml;
}

// The index names column b, which the table lacks, so CreateTable must stop there and never reach
// the insert of its initial row.
TEST(CreateTableTest, FirstFailingStatementEndsIt) {
  auto base = LoadBase(
      "tables: [{name: t, fields: [{name: a, type: int}], indexes: [{name: i, columns: [b]}], "
      "valnames: a, values: '(1)'}]");
  Conn conn = Conn::Open(":memory:", Conn::Mode::kReadWrite);
  Tx tx(conn);
  SqlTrace trace(conn);
  try {
    CreateTable(tx, base->Tables[0]);
    FAIL() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "no such column: b");
  }
  // The index fails as it is prepared, so the table is the only statement that ran.
  EXPECT_EQ(trace.statements(),
            std::vector<std::string>{"CREATE TABLE t ( a INTEGER NOT NULL DEFAULT 0)"});
  // CreateTable undoes nothing itself: the table is still there in the open transaction, without
  // the row (1).
  EXPECT_EQ(Dump(conn, "SELECT count(*) FROM t"), "0");
}

// A small description: two reference tables, one of them read at open.
const char kBase[] = R"(
version: 7
tables:
  - name: fuel
    flags: memory
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 16}
    indexes:
      - {name: name, columns: [name]}
    valnames: name
    values: |-
      ('Бензин'),
      ('Дизель')
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: fuel, type: link, link: fuel}
      - {name: photo, type: image}
)";

// Appended to kBase, where it continues the `tables` list, so its indentation must match. Tests
// that need a base without settings use kBase alone.
const char kSettings[] = R"(
  - name: settings
    fields:
      - {name: id, type: int}
      - {name: name, type: str, size: 32}
      - {name: value, type: text}
)";

// Gives each test its own directory with a database path and an existing storage directory. The
// database file itself is not made here, so a test starts without one unless it creates it.
class CreateDBTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = sys::MakeTempDir("db_test");
    std::filesystem::create_directory(storage());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return dir_ + "/app.db"; }
  std::string storage() const { return dir_ + "/storage"; }
  Conn open() const { return Conn::Open(path(), Conn::Mode::kReadWrite); }
  // The returned DB refers to `base` without owning it, so the caller's base must outlive it.
  std::unique_ptr<DB> create(const Base& base) {
    return CreateDB("sqlite", path(), storage(), base);
  }
  // Turns the outcome into one comparable string. Only sys::Failure is caught; another exception
  // type would fail the test.
  std::string createError(const Base& base) {
    try {
      create(base);
    } catch (const sys::Failure& e) {
      return e.what();
    }
    return "no failure";
  }
  // Reads through a connection of its own, in order of creation; a database without objects gives
  // "".
  std::string schema() {
    Conn conn = open();
    return Dump(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  }

  std::string dir_;
};

// The tables are created first and the version insert then fails, so the empty schema shows that
// the transaction took them back.
TEST_F(CreateDBTest, EmptyDatabaseWithoutSettingsIsRolledBack) {
  auto base = LoadBase(kBase);
  EXPECT_EQ(createError(*base), "no such table: settings");
  EXPECT_EQ(schema(), "");
}

TEST_F(CreateDBTest, EmptyDatabaseGetsEveryTableAndTheVersion) {
  auto base = LoadBase(std::string(kBase) + kSettings);
  auto db = create(*base);
  EXPECT_EQ(db->files().Path, storage());
  EXPECT_FALSE(db->IsEmptyBase());
  // Compares addresses: the DB must hold the caller's base, not a copy.
  EXPECT_EQ(&db->base(), base.get());
  Conn& conn = db->conn();
  // The filter drops SQLite's internal tables, such as the sqlite_sequence that AUTOINCREMENT
  // brings.
  EXPECT_EQ(Dump(conn,
                 "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"
                 " ORDER BY rowid"),
            "table|fuel;index|fuel_name;table|cars;table|settings");
  // The image field `photo` has no column here.
  EXPECT_EQ(Dump(conn, "SELECT sql FROM sqlite_master WHERE name = 'cars'"),
            "CREATE TABLE cars ( id INTEGER PRIMARY KEY AUTOINCREMENT,fuel INTEGER NOT NULL "
            "DEFAULT 0)");
  EXPECT_EQ(Dump(conn, "SELECT id, name FROM fuel"), "1|Бензин;2|Дизель");
  EXPECT_EQ(Dump(conn, "SELECT name, value, typeof(value) FROM settings"), "version|7|text");
}

TEST_F(CreateDBTest, MemoryTablesAreReadAfterTheCommit) {
  // A memory table without an id column cannot be read in id order: the read fails, and
  // the tables that were committed before it stay.
  auto base = LoadBase(std::string(kBase) + kSettings +
                       "  - {name: noid, flags: memory, fields: [{name: a, type: int}]}\n");
  EXPECT_EQ(createError(*base), "no such column: id");
  Conn conn = open();
  EXPECT_EQ(Dump(conn,
                 "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                 "('fuel', 'cars', 'settings', 'noid')"),
            "4");
}

// Neither an older, a newer nor an absent version may lead to a change; the null entry stands for
// a settings table without a version row.
TEST_F(CreateDBTest, ExistingDatabaseIsUsedUnchangedWhateverItsVersion) {
  auto base = LoadBase(std::string(kBase) + kSettings);
  const char* versions[] = {"1", "36", "99", nullptr};
  for (const char* version : versions) {
    SCOPED_TRACE(version ? version : "no version row");
    // Each round starts from no file; the previous round's connections were closed at the end of
    // its scope.
    std::filesystem::remove(path());
    {
      // The memory table and settings alone: the other tables are never touched at open.
      Conn conn = open();
      conn.Exec("CREATE TABLE fuel (id INTEGER PRIMARY KEY, name TEXT)");
      conn.Exec("CREATE TABLE settings (name TEXT, value TEXT)");
      if (version) conn.Exec("INSERT INTO settings VALUES ('version', ?)", {std::string(version)});
    }
    std::string before = schema();
    auto db = create(*base);
    EXPECT_EQ(schema(), before);
    EXPECT_EQ(Dump(db->conn(), "SELECT value FROM settings"), version ? version : "");
    // The initial rows of `fuel` belong to table creation, so an existing empty table must stay
    // empty.
    EXPECT_EQ(Dump(db->conn(), "SELECT count(*) FROM fuel"), "0");
  }
}

// One unrelated table is enough for the database to count as non-empty. Nothing is created then,
// and reading the memory table `fuel` fails.
TEST_F(CreateDBTest, ExistingDatabaseWithoutAMemoryTableFails) {
  {
    Conn conn = open();
    conn.Exec("CREATE TABLE cars (id INTEGER PRIMARY KEY)");
  }
  auto base = LoadBase(kBase);
  EXPECT_EQ(createError(*base), "no such table: fuel");
}

// A directory takes the place of units.txt, so it cannot be read as a file. Just the presence of a
// failure is checked, not its wording.
TEST_F(CreateDBTest, UnreadableUnitListFailsTheOpen) {
  std::filesystem::create_directory(storage() + "/units.txt");
  auto base = LoadBase(std::string(kBase) + kSettings);
  EXPECT_NE(createError(*base), "no failure");
}

TEST_F(CreateDBTest, ConnectFailures) {
  auto base = LoadBase(kBase);
  // SQLite can create a missing file but not its missing directory.
  EXPECT_THROW(OpenDB("sqlite", dir_ + "/missing/app.db", *base), sys::Failure);
  try {
    OpenDB("postgres", path(), *base);
    FAIL() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "unknown database driver postgres");
  }
  {
    std::ofstream out(path(), std::ios::binary);
    out << "not a database, but long enough to have a header of its own";
    // The text must be on disk before the open below; the enclosing block also closes the stream
    // by then.
    ASSERT_TRUE(out.flush()) << "cannot write " << path();
  }
  try {
    // SQLite itself looks at a file's header only on first access, so this failure shows that
    // OpenDB already reads the database.
    OpenDB("sqlite", path(), *base);
    FAIL() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "file is not a database");
  }
}

}  // namespace
}  // namespace db
