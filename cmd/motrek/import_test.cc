/*
 * Runs the import on small databases built in the test and compares the console text, the target
 * tables and codes.json with literal expectations. The old schema is derived from the import rules
 * themselves, so a column added to a rule appears here without an edit. The target already holds a
 * few rows before the full import, which makes new identifiers differ from old ones and exposes
 * any link left unrewritten. The other tests cover a failure in the first table copy and the
 * opening of the two databases.
 */
#include "cmd/motrek/import.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cmd/motrek/codes/codes.h"
#include "cmd/motrek/mapping/import_tables.h"
#include "cmd/motrek/run/import_fixture_test.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

// Every old column the import reads, per old table: the rules' Src names, then the insurance
// and inspection groups of the vehicle tables.
std::map<std::string, std::vector<std::string>> OldColumns() {
  std::map<std::string, std::vector<std::string>> tables;
  // Several rules may read the same column, and CREATE TABLE refuses a repeated name, so each is
  // added once, in order of first use.
  auto add = [&tables](const std::string& table, const std::string& column) {
    auto& columns = tables[table];
    if (std::find(columns.begin(), columns.end(), column) == columns.end())
      columns.push_back(column);
  };
  for (const TableRules& t : ImportTables) {
    for (const Rule& rule : t.Rules) {
      // A rule with no source name reads no old column; one with a source may name several, which
      // SplitNames separates.
      if (rule.Src.empty()) continue;
      for (const std::string& name : SplitNames(rule.Src)) add(t.SrcTable, name);
    }
  }
  for (const std::string table : {"cars", "rbm"}) {
    // The kind goes between prefix and field: "v" and "num" give "insvnum", the empty kind gives
    // "insnum". With "g" skipped for rbm, cars gets 20 insurance names and rbm 15.
    for (const std::string kind : {"", "v", "d", "g"}) {
      if (table == "rbm" && kind == "g") continue;
      for (const char* field : {"num", "end", "prem", "company", "date"})
        add(table, "ins" + kind + field);
    }
    for (const std::string kind : {"", "i", "c", "p"}) {
      for (const char* field : {"num", "end"}) add(table, "gc" + kind + field);
    }
  }
  return tables;
}

// The old database with every table and column the import reads; no declared types but the
// key, so values are read as stored.
std::string OldSchema() {
  std::string sql;
  for (const auto& [table, columns] : OldColumns()) {
    sql += "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY";
    for (const std::string& column : columns) {
      // The key is already declared at the head of the statement.
      if (column != "id") sql += ", \"" + column + "\"";
    }
    sql += ");";
  }
  return sql;
}

// Adds a directory for codes.json, new for each test, and turns photos off, so Import ends after
// writing the codes.
class ImportTest : public MigrationTest {
 protected:
  void SetUp() override {
    MigrationTest::SetUp();
    run_.codes_path = dir_ / "codes.json";
    run_.photos_off = true;
  }
  testing::TempDir dir_;
};

TEST_F(ImportTest, FullImportWithoutPhotos) {
  Old(OldSchema());
  // The old texts are stored as Windows-1251 while the expectations below are UTF-8, so the
  // decoding is tested along with the copy.
  Old(EncodeUTF8ToWindows1251(
      "INSERT INTO customer (id, name, inn, organdate) VALUES (5, 'ООО Ромашка', '7700', "
      "'01.02.2003');"
      "INSERT INTO cars (id, vin, cat, mark, idowner, idcharge, idtractor, trailer, flags, "
      "passdate,"
      " insnum, insend, insprem, inscompany, insdate, gcnum, gcend) VALUES"
      " (1, 'ХТА123', 'В', 'КАМАЗ', 5, 7, 0, 0, 3, '2020-01-15',"
      "  'ХХХ1', '2024-12-31', '1500,5', 'Ингосстрах', '2024-01-01', 'TO-1', '2025-01-01'),"
      " (2, 'прицеп', 'Е', 'КАМАЗ', '', '', 1, 1, 0, '', '', '', '', '', '', '', '');"
      "INSERT INTO rbm (id, mashnum, markrbm, idtractor, motorun, motorundate, insvnum, gcpnum)"
      " VALUES (1, 'М1', 'МТЗ-82', 0, 1200, '2023-06-01', 'K1', 'P1');"
      "INSERT INTO drivers (id, lastname, name, patname, class, idorgan, post, borndate) VALUES"
      " (7, 'Иванов', 'Иван', '', 4194819, 5, 'Механик', '1980-03-04'),"
      " (8, 'Петров', 'Пётр', 'Петрович', '', 0, '', '');"
      "INSERT INTO cardrivers (id, iddriver, idcar, chdate, enddate) VALUES (1, 7, 2, "
      "'2023-05-17', '');"
      "INSERT INTO cardriversrbm (id, iddriver, idrbm, chdate) VALUES (1, 8, 1, '2023-05-18');"
      "INSERT INTO journal (id, idcar, idjkind, cost, idorgan, chdate) VALUES"
      " (1, 1, 7, 1500000.0, 5, '2023-07-01');"
      "INSERT INTO journalrbm (id, idrbm, idjkind, cost, idorgan, motorun) VALUES"
      " (1, 1, 10, '250', 0, 1300);"));
  // Rows an earlier run left: new identifiers differ from the old ones, and these stay.
  New("INSERT INTO cars (vin, trailer, owner) VALUES ('OLD', 1, 5);"
      "INSERT INTO companies (name) VALUES ('Старая');");

  ::testing::internal::CaptureStdout();
  // Cars are copied before customers and drivers, so their owner and charge can get new
  // identifiers only in the later link rewrite.
  Import(run_);
  // The drivers table is read twice: both rows become workers, then only the one with a post gives
  // a shtat row. The link rewrite prints nothing here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Импорт таблицы cars\r\n"
            "Предупреждение: неизвестное значение комбо E\n"  // "Е" is no licence class
            "Скопировано записей: 2\r\n"
            "Импорт таблицы rbm\r\nСкопировано записей: 1\r\n"
            "Импорт таблицы customer\r\nСкопировано записей: 1\r\n"
            "Импорт таблицы drivers\r\nСкопировано записей: 2\r\n"
            "Импорт таблицы cardrivers\r\nСкопировано записей: 1\r\n"
            "Импорт таблицы cardriversrbm\r\nСкопировано записей: 1\r\n"
            "Импорт таблицы drivers\r\nСкопировано записей: 1\r\n"
            "Импорт таблицы journal\r\nСкопировано записей: 1\r\n"
            "Импорт таблицы journalrbm\r\nСкопировано записей: 1\r\n"
            "Импорт страховок\r\n"
            "Импорт ТО\r\n"
            "Сохраняем соответствие кодов в codes.json\r\n");

  // Old cars 1 and 2 become 2 and 3, and the one idtractor value links them both ways through
  // trailer. Owner 5 becomes company 2 and charge 7 becomes worker 1. The row that was there
  // before keeps trailer 1 and owner 5, although 5 is also an old customer identifier: only rows
  // of this run are rewritten.
  EXPECT_EQ(Target("SELECT id, dst, vin, category, driverclass, model, trailer, owner, charge, "
                   "invalid, passdate, motometer, motometerdate FROM cars ORDER BY id"),
            "1|0|OLD|0|0|0|1|5|0|0|||\n"
            "2|0|XTA123|2|4|1|3|2|1|1|20200115||\n"
            "3|0|прицеп|22|0|1|2|||0|||\n"
            "4|1|M1|||2|0|||0||1200|20230601\n");
  // The third company comes from the insurer's name in the car row, not from the customer table.
  EXPECT_EQ(Target("SELECT id, name, inn, organdate FROM companies ORDER BY id"),
            "1|Старая||\n2|ООО Ромашка|7700|01.02.2003\n3|Ингосстрах||\n");
  // An empty patronymic leaves a trailing space in fio.
  EXPECT_EQ(Target("SELECT id, fio, birthday, class, dstclass, company FROM workers ORDER BY id"),
            "1|Иванов Иван |19800304|5|17|2\n2|Петров Пётр Петрович||0|0|0\n");
  EXPECT_EQ(Target("SELECT worker, dolzh FROM shtat"), "1|3\n");
  // Both assignment tables land in one target table: old car 2 is now 3, and rbm row 1 is now car
  // 4.
  EXPECT_EQ(Target("SELECT driver, car, start, end FROM drivers ORDER BY id"),
            "1|3|20230517|\n2|4|20230518|\n");
  // Costs are stored times 100, whether the old value is a number or text: 1500000.0 gives
  // 150000000 and '250' gives 25000.
  EXPECT_EQ(
      Target("SELECT car, typejournal, cost, company, start, odometer FROM journal ORDER BY id"),
      "2|1|150000000|2|20230701|\n4|8|25000|0||1300\n");
  // A decimal comma is accepted: '1500,5' becomes 150050. The column group that held the number
  // sets the type, so insvnum gives 2.
  EXPECT_EQ(
      Target(
          "SELECT car, insuretype, number, end, cost, company, start FROM insurance ORDER BY id"),
      "2|1|ХХХ1|20241231|150050|3|20240101\n4|2|K1||0||\n");
  EXPECT_EQ(Target("SELECT car, techinsptype, number, end FROM techinsp ORDER BY id"),
            "2|1|TO-1|20250101\n4|4|P1|\n");
  // Two cars share a mark, which makes one model row.
  EXPECT_EQ(Target("SELECT name FROM models ORDER BY id"), "КАМАЗ\nМТЗ-82\n");

  EXPECT_EQ(run_.ids.IdsByTable["cars"].Ids, (std::map<std::string, int64_t>{{"1", 2}, {"2", 3}}));
  std::string codes = testing::ReadFile(dir_ / "codes.json");
  EXPECT_EQ(codes, EncodeCodes(run_.ids));
  EXPECT_NE(codes.find("\"drivers\": {\n      \"Ids\": {\n         \"7\": 1,\n         \"8\": 2\n"),
            std::string::npos)
      << codes;
}

TEST_F(ImportTest, FailureStopsBeforeTheCodesFile) {
  Old("CREATE TABLE cars (id INTEGER PRIMARY KEY)");  // lacks the columns
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(Import(run_), sys::Failure);
  // The table's heading is printed before its rows are read, so it appears even though the copy
  // fails; nothing after it may.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Импорт таблицы cars\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "codes.json"));
}

TEST(OpenInOutTest, OpensTheOldDatabaseReadOnlyAndTheTarget) {
  testing::TempDir dir;
  std::string old_path = dir / "avto.db";
  std::string new_path = dir / "app.db";
  {
    // The inner block closes this connection before OpenInOut opens the same file.
    db::Conn old = db::Conn::Open(old_path, db::Conn::Mode::kReadWrite);
    old.Exec("CREATE TABLE cars (id INTEGER PRIMARY KEY)");
  }
  RunState run;
  run.base = db::LoadBase(kFleetBase);
  {
    db::Conn target = db::Conn::Open(new_path, db::Conn::Mode::kReadWrite);
    CreateTargetSchema(target, *run.base);
  }
  OpenInOut(run, old_path, new_path);
  ASSERT_TRUE(run.source && run.target);
  EXPECT_EQ(run.source->QueryValue("SELECT count(*) FROM cars"), "0");
  try {
    run.source->Exec("INSERT INTO cars (id) VALUES (1)");
    ADD_FAILURE() << "the old database took a write";
  } catch (const sys::Failure& e) {
    // This is SQLite's own message, so the refusal comes from the connection's mode.
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");
  }
  EXPECT_EQ(run.target->conn().QueryValue("SELECT count(*) FROM fuel"), "2");
  run.writer.reset();
  run.target.reset();
  run.source.reset();

  // The old database is opened first, so its absence must stop the call before the target is
  // opened.
  EXPECT_THROW(OpenInOut(run, dir / "missing.db", new_path), sys::Failure);
}

}  // namespace
}  // namespace motrek
