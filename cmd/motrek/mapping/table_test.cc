/*
 * Checks the reading and copying of old tables at two levels. The DecodeTest and ReadTest cases
 * call the text functions directly. The EngineTest cases fill a small old database, run
 * ImportTable or the single-row Insert, and compare the log output, the target rows and the
 * identifiers kept in run_.ids. Old and New run SQL on the old and the target database, and Target
 * returns rows as text with columns parted by "|". Non-ASCII old text has to be stored as
 * Windows-1251 bytes, so it is written as hex escapes or passed through EncodeUTF8ToWindows1251.
 */
#include "cmd/motrek/mapping/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/motrek/mapping/conversions.h"
#include "cmd/motrek/mapping/row_writer.h"
#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/run/import_fixture_test.h"
#include "cmd/motrek/run/run.h"
#include "pkg/db/text.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/error.h"
#include "pkg/sys/testing/system.h"
#include "pkg/sys/utf8.h"

namespace motrek {
namespace {

using db::ColumnText;
using db::DateColumnText;
using db::RealText;
using sys::DecodeWindows1251ToUTF8;
using sys::EncodeUTF8ToWindows1251;

TEST(DecodeTest, Windows1251) {
  EXPECT_EQ(DecodeWindows1251ToUTF8("abc 123"), "abc 123");
  // The explicit length of 3 keeps the zero byte inside the string; built from the literal alone,
  // it would end after "a".
  EXPECT_EQ(DecodeWindows1251ToUTF8(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(DecodeWindows1251ToUTF8("\x98"), "\xEF\xBF\xBD");  // U+FFFD
  EXPECT_EQ(DecodeWindows1251ToUTF8("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_EQ(DecodeWindows1251ToUTF8("\xA8\xB8\xB9"), "Ёё№");
  std::string upper_cyrillic;
  // The 64 bytes 0xC0 to 0xFF stand for U+0410 to U+044F in the same order, so a walk over the
  // code points gives the expected text.
  for (int b = 0xC0; b <= 0xFF; ++b) upper_cyrillic += static_cast<char>(b);
  std::string expected;
  for (char32_t cp = U'А'; cp <= U'я'; ++cp) sys::AppendUtf8(expected, cp);
  EXPECT_EQ(DecodeWindows1251ToUTF8(upper_cyrillic), expected);
}

TEST(DecodeTest, UpperHalfAgreesWithTheSystemsConverter) {
  // Byte 0xC0 serves as a probe: an answer of "?" means the system cannot convert this code page,
  // and the comparison would say nothing about our table.
  if (sys::testing::SystemDecode1251(0xC0) == "?") GTEST_SKIP() << "no CP1251 converter";
  for (int b = 0x80; b <= 0xFF; ++b) {
    // 0x98 is unassigned in Windows-1251, so converters may differ on it; the test above fixes our
    // own result.
    if (b == 0x98) continue;
    EXPECT_EQ(DecodeWindows1251ToUTF8(std::string(1, static_cast<char>(b))),
              sys::testing::SystemDecode1251(static_cast<unsigned char>(b)))
        << std::hex << b;
  }
}

// The cases bracket both switches to exponent form: 999999 stays plain while 1000000 becomes
// "1e+06", and 0.0001 stays plain while 0.00001 becomes "1e-05". One third checks that enough
// digits are kept to read the same double back, and 5e-324 is the smallest positive double.
TEST(ReadTest, RealText) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1500000, "1.5e+06"},
      {1000000, "1e+06"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {1500.25, "1500.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0, "0"},
      {-2.5, "-2.5"},
      {-1500000, "-1.5e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(RealText(c.in), c.out) << c.out;
}

// A recognised text is rewritten with "T" and an offset: trailing zeros of the fraction go (".250"
// gives ".25", ".000" gives nothing) and a zero offset becomes "Z". Anything else must come back
// byte for byte, including near misses such as second 60, 30 February or a ten-digit fraction.
// Blanks around the text are accepted in form (a) but not before a lone date.
TEST(ReadTest, DateColumnText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // (e) date alone
      {"2023-05-17", "2023-05-17T00:00:00Z"},
      {"2023-05-17Z", "2023-05-17T00:00:00Z"},
      // (d) date and hour:minute
      {"2023-05-17 08:30", "2023-05-17T08:30:00Z"},
      {"2023-05-17T08:30", "2023-05-17T08:30:00Z"},
      // (c) with seconds and a fraction, no offset
      {"2023-05-17 08:30:15", "2023-05-17T08:30:15Z"},
      {"2023-05-17T08:30:15", "2023-05-17T08:30:15Z"},
      {"2023-05-17 08:30:60", "2023-05-17 08:30:60"},
      {"2023-05-17 08:30:1Z", "2023-05-17 08:30:1Z"},
      {"2023-05-1708:30:15", "2023-05-1708:30:15"},
      {"2023-05-17T08:30:15.250", "2023-05-17T08:30:15.25Z"},
      {"2023-05-17 08:30:15.000", "2023-05-17T08:30:15Z"},
      {"2023-05-17 08:30:15.123456789Z", "2023-05-17T08:30:15.123456789Z"},
      // (b) with an offset
      {"2023-05-17 08:30:15+03:00", "2023-05-17T08:30:15+03:00"},
      {"2023-05-17T08:30:15.5-04:30", "2023-05-17T08:30:15.5-04:30"},
      {"2023-05-17T08:30:15+00:00", "2023-05-17T08:30:15Z"},
      // (a) as a time value prints itself
      {"2023-05-17 08:30:15 +0300 MSK", "2023-05-17T08:30:15+03:00"},
      {"2023-05-17 08:30:15.1 +0000 UTC m=+0.000123", "2023-05-17T08:30:15.1Z"},
      {"  2023-05-17 08:30:15 -0700 MST  ", "2023-05-17T08:30:15-07:00"},
      // Not a point in time: unchanged.
      {"17.05.2023", "17.05.2023"},
      {"2023-02-30", "2023-02-30"},
      {"2023-05-17 25:00", "2023-05-17 25:00"},
      {"2023-05-17 08:30:15.1234567890", "2023-05-17 08:30:15.1234567890"},
      {"2023-05-17 08", "2023-05-17 08"},
      {"2023-05-17ZZ", "2023-05-17ZZ"},
      {"2023-5-17", "2023-5-17"},
      {" 2023-05-17", " 2023-05-17"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DateColumnText(c.in), c.out) << c.in;
}

// Adds two helpers over the fixture's run_. ReadOld stops before decoding, so its results are
// still Windows-1251 bytes; Copy goes through the whole import.
class EngineTest : public MigrationTest {
 protected:
  // The column values of the first row of `sql` on the old database, as the engine reads them.
  std::vector<std::string> ReadOld(const std::string& sql) {
    std::vector<std::string> values;
    db::Rows rows = run_.source->Query(sql);
    // Next must run before the columns are read, as it steps onto the first row.
    EXPECT_TRUE(rows.Next());
    for (int i = 0; i < rows.ColumnCount(); ++i) values.push_back(ColumnText(rows, i));
    return values;
  }

  // Runs ImportTable and returns what it logged.
  std::string Copy(const std::string& src, const std::string& dest,
                   const std::vector<Rule>& rules) {
    ::testing::internal::CaptureStdout();
    // The capture has to be closed on a failure too, because only one stdout capture may be open
    // at a time; the exception then goes on to the caller.
    try {
      ImportTable(run_, src, dest, rules);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(EngineTest, ColumnValuesAsRead) {
  Old("CREATE TABLE t (d DATE, dt DATETIME, ts timestamp, txt TEXT, i INTEGER, r REAL, n, b BLOB);"
      "INSERT INTO t VALUES ('2023-05-17', '2023-05-17 08:30:00', '17.05.2023', '2023-05-17', "
      "42, 1500000.0, NULL, x'98C0');");
  // Only a recognised date in a column declared as a date type is reshaped: "17.05.2023" under
  // timestamp and the ISO date under TEXT both stay as they are. NULL reads as an empty text, and
  // the blob keeps its raw bytes because ColumnText does not decode.
  EXPECT_EQ(ReadOld("SELECT d, dt, ts, txt, i, r, n, b FROM t"),
            (std::vector<std::string>{"2023-05-17T00:00:00Z", "2023-05-17T08:30:00Z", "17.05.2023",
                                      "2023-05-17", "42", "1.5e+06", "", "\x98\xC0"}));
  // Declared types compare without regard to case; a number in a DATE column stays a number.
  Old("CREATE TABLE u (d Date, e DATE); INSERT INTO u VALUES ('2023-05-17', 20230517);");
  EXPECT_EQ(ReadOld("SELECT d, e FROM u"),
            (std::vector<std::string>{"2023-05-17T00:00:00Z", "20230517"}));
}

// The reader of a whole query reads each row as ReadRow reads it alone, whatever type each
// cell has in that row: the column's declared type is asked once, the value's on every row.
TEST_F(EngineTest, RowReaderReadsAsReadRow) {
  // Columns mix storage types from row to row, which SQLite permits: the DATE column holds texts,
  // an integer and NULL, and the INTEGER column holds a text. The two extreme 64-bit integers
  // exercise the direct digit conversion at its longest.
  Old("CREATE TABLE t (d DATE, txt TEXT, i INTEGER, n);"
      "INSERT INTO t VALUES ('2023-05-17', '\xCF\xF0\xE8', 42, NULL),"
      "  (20230517, '2023-05-17', -9223372036854775808, 1.5),"
      "  ('2023-05-17 08:30:15', 7, 'x\xC0', x'98C0'), (NULL, NULL, 9223372036854775807, '')");
  db::Rows rows = run_.source->Query("SELECT d, txt, i, n FROM t ORDER BY rowid");
  RowReader reader(rows);
  // The vector read is never cleared here, so the NULLs of the last row also show that Read wipes
  // what the previous row left.
  std::vector<std::string> read(4), alone(4);
  int count = 0;
  while (rows.Next()) {
    reader.Read(rows, read);
    for (int i = 0; i < 4; ++i) {
      // The expected text is built cell by cell from ColumnText and the decoder, apart from
      // RowReader's shortcuts for integers and plain texts.
      alone[i] = DecodeWindows1251ToUTF8(ColumnText(rows, i));
    }
    EXPECT_EQ(read, alone) << "row " << count;
    ++count;
  }
  // Without this count, a query that returned no rows would let the test pass unchecked.
  EXPECT_EQ(count, 4);
}

TEST_F(EngineTest, EmptyTable) {
  Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, vin TEXT)");
  EXPECT_EQ(Copy("cars", "cars", {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "vin"}}),
            "Импорт таблицы cars\r\nСкопировано записей: 0\r\n");
  EXPECT_EQ(run_.ids.IdsByTable["cars"].StartID, 0);
  EXPECT_EQ(run_.ids.IdsByTable["cars"].EndID, 0);
  EXPECT_TRUE(run_.ids.IdsByTable["cars"].Ids.empty());
  // count is used because operator[] would create the missing entry that this line checks for.
  EXPECT_EQ(run_.ids.FirstNewID.count("cars"), 0u);
}

TEST_F(EngineTest, RowsInIdentifierOrderRecorded) {
  // The digits 123 are written as escapes because a plain "1" after \xC2 would be read as part of
  // that hex escape. The rows go in as 10, 9, 2, so numeric, textual and insertion order all
  // differ.
  Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, vin TEXT, comment TEXT);"
      "INSERT INTO cars VALUES (10, 'V10', NULL), (9, 'V9', 'x'), (2, '\xC0\xC2\x31\x32\x33\xD1 "
      "\xE0\xE2', '');");
  // This row takes identifier 1, so the copied rows get 2, 3 and 4 and new identifiers cannot be
  // mistaken for a count from one.
  New("INSERT INTO cars (vin) VALUES ('existing')");
  EXPECT_EQ(Copy("cars", "cars",
                 {{.Src = "id", .Flags = RuleReadOnly},
                  {.Src = "vin", .Flags = RuleLatin},
                  {.Src = "comment"}}),
            "Импорт таблицы cars\r\nСкопировано записей: 3\r\n");
  // RuleLatin turns the Cyrillic capitals into Latin ones; lower case stays; NULL is empty.
  EXPECT_EQ(Target("SELECT id, vin, comment FROM cars ORDER BY id"),
            "1|existing|\n2|AB123C ав|\n3|V9|x\n4|V10|\n");
  const Ids& cars = run_.ids.IdsByTable["cars"];
  EXPECT_EQ(cars.StartID, 2);
  EXPECT_EQ(cars.EndID, 4);
  EXPECT_EQ(cars.Ids, (std::map<std::string, int64_t>{{"2", 2}, {"9", 3}, {"10", 4}}));
  EXPECT_EQ(run_.ids.FirstNewID["cars"], 2);
}

TEST_F(EngineTest, SkipDropsTheRowAfterEarlierConversionsRan) {
  Old(EncodeUTF8ToWindows1251(
      "CREATE TABLE drivers (id INTEGER PRIMARY KEY, brigade TEXT, post TEXT);"
      "INSERT INTO drivers VALUES (1, 'Первая', 'Механик'), (2, 'Вторая', ''), (3, "
      "'Третья', NULL);"));
  EXPECT_EQ(Copy("drivers", "shtat",
                 {{.Src = "id", .Dest = "worker"},
                  {.Src = "brigade", .Dest = "subdiv", .Fn = StrToRef, .Link = "brigades"},
                  {.Src = "post", .Dest = "dolzh", .Fn = StrToRefSkip, .Link = "dolzh"}}),
            "Импорт таблицы drivers\r\nСкопировано записей: 1\r\n");
  // The id rule here has no read-only flag and names worker as its Dest, so the old identifier
  // itself is written.
  EXPECT_EQ(Target("SELECT worker, subdiv, dolzh FROM shtat"), "1|1|3\n");
  // The rows dropped later still added their brigades.
  EXPECT_EQ(Target("SELECT name FROM brigades ORDER BY id"), "Первая\nВторая\nТретья\n");
  // The last rows were dropped: EndID is the last row inserted.
  EXPECT_EQ(run_.ids.IdsByTable["drivers"].EndID, 1);
  EXPECT_EQ(run_.ids.IdsByTable["drivers"].Ids.size(), 1u);
}

TEST_F(EngineTest, ConstantRuleAndColumnReadTwice) {
  Old("CREATE TABLE rbm (id INTEGER PRIMARY KEY, cat TEXT);"
      "INSERT INTO rbm VALUES (5, '\xC2');");  // Cyrillic Ve
  ::testing::internal::CaptureStdout();
  // The constant rule has no Src and selects no column; its empty name resolves to position 0, so
  // SetValue is called with the old identifier 5, and the stored 1 proves that Value wins. The
  // column cat is selected three times, and its rules all read the last position.
  ImportTable(
      run_, "rbm", "cars",
      {{.Src = "id", .Flags = RuleReadOnly},
       {.Dest = "dst", .Fn = SetValue, .Value = "1"},
       {.Src = "cat", .Dest = "category", .Flags = RuleLatin, .Fn = StrToCombo, .Link = "category"},
       {.Src = "cat", .Dest = "driverclass", .Flags = RuleLatin, .Fn = StrToCombo, .Link = "class"},
       {.Src = "cat", .Dest = "comment"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Импорт таблицы rbm\r\nСкопировано записей: 1\r\n");
  // RuleLatin acts for its own rule alone: the two combo lookups see a Latin letter, while comment
  // still receives the Cyrillic one.
  EXPECT_EQ(Target("SELECT dst, category, driverclass, comment FROM cars"), "1|2|4|В\n");
  EXPECT_EQ(run_.ids.IdsByTable["rbm"].Ids, (std::map<std::string, int64_t>{{"5", 1}}));
}

TEST_F(EngineTest, SecondCopyOfAnOldTableDoesNotRecord) {
  Old(EncodeUTF8ToWindows1251(
      "CREATE TABLE drivers (id INTEGER PRIMARY KEY, name TEXT, post TEXT);"
      "INSERT INTO drivers VALUES (7, 'Иван', 'Водитель'), (8, 'Пётр', 'Механик');"));
  // Occupies identifier 1 in shtat, so the second copy yields 2 and 3. If it recorded them, the
  // map below would show 7 as 2 and 8 as 3 instead of the workers' 1 and 2.
  New("INSERT INTO shtat (worker) VALUES (99)");
  Copy("drivers", "workers",
       {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "name", .Dest = "fio"}});
  Copy("drivers", "shtat",
       {{.Src = "id", .Dest = "worker"},
        {.Src = "post", .Dest = "dolzh", .Fn = StrToRefSkip, .Link = "dolzh"}});
  const Ids& drivers = run_.ids.IdsByTable["drivers"];
  EXPECT_EQ(drivers.Ids, (std::map<std::string, int64_t>{{"7", 1}, {"8", 2}}));
  EXPECT_EQ(drivers.StartID, 1);
  EXPECT_EQ(drivers.EndID, 2);
  EXPECT_EQ(run_.ids.FirstNewID["workers"], 1);
  // FirstNewID is kept by target table and is set even by a copy that records no identifiers.
  EXPECT_EQ(run_.ids.FirstNewID["shtat"], 2);
}

TEST_F(EngineTest, SecondCopyIntoATargetKeepsItsFirstNewID) {
  // Both old tables use identifier 1; the correspondences are kept per old table, so the two rows
  // do not collide.
  Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, vin TEXT); INSERT INTO cars VALUES (1, 'a');"
      "CREATE TABLE rbm (id INTEGER PRIMARY KEY, mashnum TEXT); INSERT INTO rbm VALUES (1, 'b');");
  Copy("cars", "cars", {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "vin"}});
  Copy("rbm", "cars", {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "mashnum", .Dest = "vin"}});
  EXPECT_EQ(run_.ids.FirstNewID["cars"], 1);
  EXPECT_EQ(run_.ids.IdsByTable["rbm"].StartID, 2);
}

TEST_F(EngineTest, DifferentCountsEndTheRun) {
  Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, a TEXT, b TEXT); INSERT INTO cars VALUES (1, "
      "'x', 'y');");
  // The mismatch is noticed when a row reaches the rule, not when the writer is built, so the old
  // table needs at least one row.
  std::vector<Rule> rules = {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "a,b", .Dest = "vin"}};
  ::testing::internal::CaptureStdout();
  try {
    ImportTable(run_, "cars", "cars", rules);
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    // Err logs the failure and then ends the run by throwing RunEnded, which puts the error line
    // into the captured output.
    EXPECT_THROW(run_.log.Err(e), RunEnded);  // as the run sequence reports it
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Импорт таблицы cars\r\nОШИБКА: Разное количество [vin] и [a b]\n");
  EXPECT_EQ(Target("SELECT count(*) FROM cars"), "0\n");
}

// A conversion that ends the run at the value "bad", as the conversions that meet
// something they cannot handle do.
std::string stopAtBad(RuleParams& p) {
  // Error throws RunEnded after logging, so the return below is reached for other values only.
  if (p.Value == "bad") p.Run.log.Error("стоп на %s", p.Value);
  return p.Value;
}

// Whether a failure comes from the database or ends the run from inside a conversion, the
// rows before the failing one stay in the target, committed, and the failing one does not.
TEST_F(EngineTest, FailureInTheMiddleKeepsTheRowsBefore) {
  Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, vin TEXT);"
      "INSERT INTO cars VALUES (1, 'a'), (2, 'b'), (3, 'bad'), (4, 'd');");
  // ABORT undoes the failing INSERT alone and leaves the transaction open with the earlier rows in
  // it, so those rows survive only if the batch commits them while the exception passes through.
  New("CREATE TRIGGER no_bad BEFORE INSERT ON cars WHEN NEW.comment = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad row'); END;");
  ::testing::internal::CaptureStdout();
  try {
    // The old vin is written to both vin and comment, so "bad" reaches the column the trigger
    // looks at.
    ImportTable(run_, "cars", "cars",
                {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "vin,vin", .Dest = "vin,comment"}});
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "bad row");
  }
  // A non-zero autocommit flag means that no transaction is open on the target connection.
  EXPECT_NE(sqlite3_get_autocommit(run_.target->conn().handle()), 0)
      << "a transaction is left open";
  EXPECT_EQ(Target("SELECT id, vin FROM cars ORDER BY id"), "1|a\n2|b\n");

  // Starts the second half with an empty table and no trigger, so that only the conversion can
  // stop the copy.
  New("DELETE FROM cars; DROP TRIGGER no_bad;");
  try {
    ImportTable(run_, "cars", "cars",
                {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "vin", .Fn = stopAtBad}});
    ADD_FAILURE() << "no end of the run";
  } catch (const RunEnded& e) {
    EXPECT_EQ(e.code, 1);
  }
  // The first copy adds just its opening line: a database failure is thrown without being logged,
  // while the conversion logs its own message before ending the run.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Импорт таблицы cars\r\nИмпорт таблицы cars\r\nОШИБКА: стоп на bad\n");
  EXPECT_NE(sqlite3_get_autocommit(run_.target->conn().handle()), 0)
      << "a transaction is left open";
  EXPECT_EQ(Target("SELECT vin FROM cars ORDER BY id"), "a\nb\n");
}

TEST_F(EngineTest, DatabaseFailuresPassUp) {
  Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, vin TEXT); INSERT INTO cars VALUES (1, 'a');");
  std::vector<Rule> missing_old = {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "nosuch"}};
  std::vector<Rule> missing_new = {{.Src = "id", .Flags = RuleReadOnly},
                                   {.Src = "vin", .Dest = "nosuch"}};
  ::testing::internal::CaptureStdout();
  // The inner catch checks the message and throws again, so that the outer macro can check the
  // type as well.
  EXPECT_THROW(
      try { ImportTable(run_, "cars", "cars", missing_old); } catch (const sys::Failure& e) {
        EXPECT_STREQ(e.what(), "no such column: nosuch");
        throw;
      },
      sys::Failure);
  EXPECT_THROW(
      try { ImportTable(run_, "cars", "cars", missing_new); } catch (const sys::Failure& e) {
        EXPECT_STREQ(e.what(), "table cars has no column named nosuch");
        throw;
      },
      sys::Failure);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(EngineTest, InsertReturnsZeroForSkip) {
  std::vector<Rule> rules = {{.Src = "id", .Flags = RuleReadOnly},
                             {.Src = "post", .Dest = "dolzh", .Fn = StrToRefSkip, .Link = "dolzh"}};
  // ImportTable is bypassed, so the positions it would derive from the rules are given by hand and
  // must match the row texts passed below.
  NameMap names = {{"id", 0}, {"post", 1}};
  EXPECT_EQ(Insert(run_, "drivers", "shtat", rules, names, {"1", ""}), 0);
  // Getting identifier 1 here shows that the skipped call before it inserted nothing.
  EXPECT_EQ(Insert(run_, "drivers", "shtat", rules, names, {"1", "Механик"}), 1);
  // The id rule is read-only, so worker is left out of the INSERT and reads 0 rather than the "1"
  // in the row.
  EXPECT_EQ(Target("SELECT id, worker, dolzh FROM shtat"), "1|0|3\n");
}

}  // namespace
}  // namespace motrek
