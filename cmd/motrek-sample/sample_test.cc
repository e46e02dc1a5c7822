/*
 * Checks the makers of sample data by building real databases in temporary directories and reading
 * them back with SQL. The small helpers turn query results into text or numbers, so that most
 * checks are a single comparison. The fixtures build what their tests share before each test: an
 * application database, or an old fleet database with its photo database beside it. The encoder
 * comes first because later tests use it to state expected texts and to look up rows. The last
 * tests run the command line as a whole and compare exit codes, output and messages, including
 * what a failed run leaves on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/motrek-sample/cli.h"
#include "cmd/motrek-sample/jpeg.h"
#include "cmd/motrek-sample/old.h"
#include "cmd/motrek-sample/photos.h"
#include "cmd/motrek-sample/target.h"
#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/base.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sample {
namespace {

namespace fs = std::filesystem;

using motrek::testing::TempDir;

// Read-only, so a check cannot change what it inspects; the one test that inserts rows opens its
// own read-write connection.
db::Conn open(const std::string& path) { return db::Conn::Open(path, db::Conn::Mode::kReadOnly); }

// The rows of a query as one text: columns joined by "|", rows by ";".
std::string rows(db::Conn& conn, const std::string& sql) {
  // The result has the form "1|Бензин;2|Дизель". No rows and one row holding a single empty value
  // both give an empty text, so a check that must tell them apart needs a count instead.
  std::string out;
  db::Rows r = conn.Query(sql);
  while (r.Next()) {
    if (!out.empty()) out += ";";
    for (int i = 0; i < r.ColumnCount(); ++i) out += (i ? "|" : "") + r.Bytes(i);
  }
  return out;
}

// The query must yield a number in its first value: std::stoll throws on text that does not begin
// with one.
int64_t count(db::Conn& conn, const std::string& sql) { return std::stoll(conn.QueryValue(sql)); }

std::string columnsOf(db::Conn& conn, const std::string& table) {
  return rows(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
}

// --- Windows-1251 ---

TEST(Cp1251, EncodesAsTheCodePage) {
  // Every assigned character of 0x80 to 0xBF in byte order (0x98 has none), as Python's
  // cp1251 codec decodes those bytes.
  std::string high =
      "\xD0\x82\xD0\x83\xE2\x80\x9A\xD1\x93\xE2\x80\x9E\xE2\x80\xA6\xE2\x80\xA0\xE2\x80\xA1\xE2"
      "\x82\xAC\xE2\x80\xB0\xD0\x89\xE2\x80\xB9\xD0\x8A\xD0\x8C\xD0\x8B\xD0\x8F\xD1\x92\xE2\x80"
      "\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2\xE2\x80\x93\xE2\x80\x94\xE2\x84\xA2"
      "\xD1\x99\xE2\x80\xBA\xD1\x9A\xD1\x9C\xD1\x9B\xD1\x9F\xC2\xA0\xD0\x8E\xD1\x9E\xD0\x88\xC2"
      "\xA4\xD2\x90\xC2\xA6\xC2\xA7\xD0\x81\xC2\xA9\xD0\x84\xC2\xAB\xC2\xAC\xC2\xAD\xC2\xAE\xD0"
      "\x87\xC2\xB0\xC2\xB1\xD0\x86\xD1\x96\xD2\x91\xC2\xB5\xC2\xB6\xC2\xB7\xD1\x91\xE2\x84\x96"
      "\xD1\x94\xC2\xBB\xD1\x98\xD0\x85\xD1\x95\xD1\x97";
  // The loop yields 63 bytes, 0x80 to 0xBF without 0x98, in the same order as the characters
  // above. One wrong or missing mapping therefore makes the texts differ.
  std::string expected;
  for (int b = 0x80; b < 0xC0; ++b) {
    if (b != 0x98) expected.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(sys::EncodeUTF8ToWindows1251(high), expected);

  // The four ends of the basic alphabet: capitals fill 0xC0 to 0xDF and small letters 0xE0 to 0xFF
  // without gaps, so the ends catch a range that is off by one.
  EXPECT_EQ(sys::EncodeUTF8ToWindows1251("АЯая"), "\xC0\xDF\xE0\xFF");
  EXPECT_EQ(sys::EncodeUTF8ToWindows1251("ООО «Транссервис»"),
            "\xCE\xCE\xCE \xAB\xD2\xF0\xE0\xED\xF1\xF1\xE5\xF0\xE2\xE8\xF1\xBB");
  // ASCII keeps its bytes, and the line end must not be translated.
  EXPECT_EQ(sys::EncodeUTF8ToWindows1251("Gar. 1\r\n"), "Gar. 1\r\n");
  EXPECT_EQ(sys::EncodeUTF8ToWindows1251(""), "");
}

TEST(Cp1251, RefusesWhatTheCodePageCannotHold) {
  // Three different reasons to refuse: a valid character outside the code page, a byte that cannot
  // occur in UTF-8, and U+0098, whose number is that of the one byte the code page leaves
  // unassigned.
  for (std::string text : {"漢", "x\xFFy", "\xC2\x98"}) {
    EXPECT_THROW(sys::EncodeUTF8ToWindows1251(text), sys::Failure) << text;
  }
  // Caught by hand because the message matters too: it must name only the offending character, not
  // the encodable text before it. FAIL is reached when nothing was thrown.
  try {
    sys::EncodeUTF8ToWindows1251("Ключ 漢");
    FAIL();
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "cannot encode 漢 in Windows-1251");
  }
}

// --- target ---

class TargetTest : public ::testing::Test {
 protected:
  // Runs anew for each test, so a test may insert or delete rows without affecting the others.
  void SetUp() override {
    summary_ = MakeTarget(dir_ / "app");
    base_ = db::LoadBase(motrek::kFleetBase);
  }
  std::string db_path() const { return dir_ / "app/user/app.db"; }

  // Declared first and so destroyed last, after the members that were made from its contents.
  TempDir dir_;
  TargetSummary summary_;
  std::unique_ptr<db::Base> base_;
};

TEST_F(TargetTest, FleetTablesHaveTheDescribedColumnsIndexesAndRows) {
  EXPECT_EQ(summary_.db_path, db_path());
  EXPECT_EQ(summary_.fleet_tables, 32);
  db::Conn conn = open(db_path());
  for (const db::Table& table : base_->Tables) {
    // The expected list follows the order of the fields in the description and skips fields that
    // have no column of their own, so a column in the wrong place fails as well as a missing one.
    std::string expected;
    for (const db::Field& field : table.Fields) {
      if (field.HasColumn()) expected += (expected.empty() ? "" : ",") + field.Name;
    }
    EXPECT_EQ(columnsOf(conn, table.Name), expected) << table.Name;
    for (const db::Index& index : table.Indexes) {
      // An index is looked up as table name, underscore, index name. Its columns are compared in
      // order, since the order decides which lookups an index can serve.
      std::string name = table.Name + "_" + index.Name, columns;
      for (const std::string& c : index.Columns) columns += (columns.empty() ? "" : ",") + c;
      EXPECT_EQ(rows(conn, "SELECT group_concat(name, ',') FROM pragma_index_info('" + name + "')"),
                columns)
          << name;
    }
  }
  // The loop takes its expectations from the loaded description, so a change there would pass
  // unnoticed; these literal figures must be changed by hand along with it.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM pragma_table_info('cars')"), 67);
  EXPECT_EQ(rows(conn, "SELECT id, name FROM fuel ORDER BY id"), "1|Бензин;2|Дизель");
  EXPECT_EQ(count(conn, "SELECT count(*) FROM violations"), 34);
  // Reference tables such as fuel and violations come filled, while the fleet itself starts empty.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM cars"), 0);
  EXPECT_EQ(rows(conn, "SELECT value FROM settings WHERE name = 'version'"), "36");
}

TEST_F(TargetTest, ApplicationTablesNeverReuseIdsAndStorageDefaultsToZero) {
  EXPECT_EQ(summary_.app_tables, 5);
  {
    // The inner block closes this connection before the same file is opened again below.
    db::Conn conn = db::Conn::Open(db_path(), db::Conn::Mode::kReadWrite);
    for (const AppTable& table : AppTables()) {
      std::string name(table.name);
      // Insert, delete the newest row, insert again. In an empty table that gives id 1, then id 2
      // with one row left, so max(id) - count(*) is 1. A table that reuses ids would hand out 1
      // again and give 0.
      conn.Exec("INSERT INTO " + name + " DEFAULT VALUES");
      conn.Exec("DELETE FROM " + name + " WHERE id = (SELECT max(id) FROM " + name + ")");
      conn.Exec("INSERT INTO " + name + " DEFAULT VALUES");
      EXPECT_EQ(rows(conn, "SELECT max(id) - count(*) FROM " + name), "1") << name;
    }
    EXPECT_EQ(columnsOf(conn, "companies"),
              "id,name,phone,address,comment,okpo,inn,kpp,ogrn,organdate,organnum");
    EXPECT_EQ(columnsOf(conn, "branches"), "id,name");
    conn.Exec(
        "INSERT INTO storage (tbl,col,iditem,name,size,modtime,mime,preview) VALUES "
        "('cars','photo',1,'a.jpg',10,0,'image/jpeg',0)");
    // The insert above leaves out unit and offset, so their zeros come from the column defaults.
    // The name picks out this row, because the loop has already left another one in the table.
    EXPECT_EQ(rows(conn, "SELECT unit, offset FROM storage WHERE name = 'a.jpg'"), "0|0");
  }
  EXPECT_TRUE(fs::is_directory(summary_.storage_dir));
  // The tool's own opening takes it as an existing database and reads its memory tables.
  std::unique_ptr<db::DB> target = db::CreateDB("sqlite", db_path(), summary_.storage_dir, *base_);
  EXPECT_EQ(target->conn().QueryValue("SELECT count(*) FROM settings"), "2");
}

TEST_F(TargetTest, RefusesAnExistingDatabase) {
  fs::path path = db_path();
  // SetUp has already made the database, so the call below is the second one for this directory.
  // The size is taken first, to show that the refusal left the file as it was.
  auto size = fs::file_size(path);
  try {
    MakeTarget(dir_ / "app");
    FAIL();
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()), db_path() + " already exists");
  }
  EXPECT_EQ(fs::file_size(path), size);
}

// --- old database ---

// What the import reads from each old table, as its selects list it.
// clang-format off
const std::vector<std::pair<std::string, std::string>> kImportReads = {
    {"cars", "id,vin,cat,regsig,mark,year,engnum,chasnum,bodynum,power,massmax,massempty,"
             "passnum,passorg,cost,regnum,ctype,engmark,value,trailer,idtractor,idowner,"
             "regsigold,eco,color,producer,passdate,regdate,licend,regend,indate,outdate,"
             "odometerdate,regplace,licnum,milnote,voltank,bodyt,bodyl,bodyh,bodyw,bodyep,bodyv,"
             "column,garnum,comment,odometer,fuel,place,brigade,idcharge,flags,platnum,srcbranch"},
    {"rbm", "id,mashnum,cat,regsig,markrbm,year,engnum,axlenum,transnum,power,passnum,passorg,"
            "speedmax,dimens,cost,regnum,rbmtype,engmark,value,color,producer,massconstr,trailer,"
            "idtractor,idowner,regsigold,passdate,regdate,regend,indate,outdate,regplace,milnote,"
            "voltank,kindmov,column,garnum,invnum,comment,fuel,place,idcharge,motorun,"
            "motorundate,flags,srcbranch"},
    {"customer", "id,name,phone,address,comment,okpo,inn,kpp,ogrn,organdate,organnum"},
    {"drivers", "id,patname,lastname,name,borndate,address,comment,snils,inn,milrank,pspnum,"
                "pspgive,pspaddress,pspdiv,pspdate,tahcardend,tahcardiend,indate,outdate,citizen,"
                "phmobile,licencenum,licencegive,tblnum,carnote,drlong,tahcardnum,tahcardinum,ord,"
                "mission,licenceend,licencedate,licencecountry,idorgan,brigade,medexend,psihend,"
                "h20end,rbmlicenceend,rbmlicencedate,rbmlicencenum,rbmdrlong,rbmnote,class,"
                "srcbranch,post"},
    {"cardrivers", "id,iddriver,idcar,chdate,enddate,comment,ord"},
    {"cardriversrbm", "id,iddriver,idrbm,chdate,enddate,comment,ord"},
    {"journal", "id,idcar,idjkind,name,model,odometer,comment,procnum,chdate,cost,idorgan"},
    {"journalrbm", "id,idrbm,idjkind,name,model,comment,procnum,motorun,chdate,cost,idorgan"},
};
// clang-format on

std::string groups(const std::string& prefix, const std::vector<std::string>& kinds,
                   const std::vector<std::string>& fields) {
  // Each name starts with a comma, so the result can follow "SELECT id" directly: prefix "ins",
  // kinds "" and "v" and field "num" give ",insnum,insvnum".
  std::string out;
  for (const std::string& kind : kinds) {
    for (const std::string& field : fields) out += "," + prefix + kind + field;
  }
  return out;
}

// Provides only a directory, as the tests need databases of different sizes and make their own.
class OldTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(OldTest, HoldsEveryColumnTheImportReadsAndScalesWithVehicles) {
  struct Case {
    int vehicles;
    std::string counts;  // cars, rbm, customer, drivers, cardrivers, cardriversrbm, journals
  };
  // Expected figures: one rbm row to four cars, three customers and one more for every five cars,
  // and 36 journal rows per vehicle. For 20 cars that is 5, 3 + 4 = 7 and 20 × 36 = 720. Without
  // vehicles the three customers remain.
  for (const Case& c : std::vector<Case>{{20, "20 5 7 20 20 5 720 180"},
                                         {40, "40 10 11 40 40 10 1440 360"},
                                         {0, "0 0 3 0 0 0 0 0"}}) {
    std::string path = dir_ / ("old" + std::to_string(c.vehicles) + ".db");
    OldSummary summary = MakeOld(path, {.vehicles = c.vehicles});
    db::Conn conn = open(path);
    std::string counted, reported;
    // Counts the rows really stored and, separately, collects the counts the summary claims. Both
    // must equal the expected text, which also fixes the order of the tables in the summary.
    for (const TableCount& t : summary.tables) {
      counted += (counted.empty() ? "" : " ") +
                 std::to_string(count(conn, "SELECT count(*) FROM " + t.table));
      reported += (reported.empty() ? "" : " ") + std::to_string(t.rows);
    }
    EXPECT_EQ(counted, c.counts) << c.vehicles;
    EXPECT_EQ(reported, c.counts) << c.vehicles;
    // Without a photo option no photo database may appear.
    EXPECT_FALSE(fs::exists(dir_ / ("old" + std::to_string(c.vehicles) + ".photo")));
  }

  db::Conn conn = open(dir_ / "old20.db");
  // Only the ability to run matters here: SQLite rejects the statement when the table or any
  // listed column is missing. The values are left to the next test.
  for (const auto& [table, columns] : kImportReads) {
    EXPECT_NO_THROW(conn.Query("SELECT " + columns + " FROM " + table + " ORDER BY id").Next())
        << table;
  }
  std::string ins = "num,end,prem,company,date", gc = "num,end";
  // Cuts a comma-separated list into its parts, so that the field lists can be written as plain
  // text above.
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');) out.push_back(part);
    return out;
  };
  // Four insurance kinds with five fields and four gc kinds with two make 20 + 8 = 28 columns. The
  // rbm table has no "g" insurance, which leaves 15 + 8 = 23.
  std::string car_groups =
      groups("ins", {"", "v", "d", "g"}, split(ins)) + groups("gc", {"", "i", "c", "p"}, split(gc));
  std::string rbm_groups =
      groups("ins", {"", "v", "d"}, split(ins)) + groups("gc", {"", "i", "c", "p"}, split(gc));
  EXPECT_NO_THROW(conn.Query("SELECT id" + car_groups + " FROM cars").Next());
  EXPECT_NO_THROW(conn.Query("SELECT id" + rbm_groups + " FROM rbm").Next());
}

TEST_F(OldTest, DataCarriesTheCasesTheImportMustHandle) {
  std::string path = dir_ / "old.db";
  MakeOld(path, {.vehicles = 24});
  db::Conn conn = open(path);
  // The argument is everything after FROM, so it may hold an alias, a condition or a whole
  // subquery in parentheses.
  auto some = [&](const std::string& where) {
    return count(conn, "SELECT count(*) FROM " + where);
  };
  // Texts in Windows-1251, dates in DATE-declared and TEXT columns.
  EXPECT_EQ(rows(conn, "SELECT name FROM customer WHERE id = 1"),
            sys::EncodeUTF8ToWindows1251("ООО «Транссервис»"));
  EXPECT_EQ(rows(conn, "SELECT type FROM pragma_table_info('cars') WHERE name = 'regdate'"),
            "DATE");
  EXPECT_EQ(rows(conn, "SELECT type FROM pragma_table_info('drivers') WHERE name = 'borndate'"),
            "DATE");
  // Links: owners are customers but one, trailers name a tractor of their own table, every
  // other link names a row that is there.
  EXPECT_EQ(some("cars WHERE idowner > 0 AND idowner NOT IN (SELECT id FROM customer)"), 1);
  // Each query counts rows whose link leads nowhere, so 0 is the only good answer. Where a link is
  // optional, "> 0" leaves out the unset ones. A NULL link is not counted either, because NOT IN
  // gives NULL for it.
  for (const char* broken : {
           "cars t WHERE trailer = 1 AND idtractor NOT IN (SELECT id FROM cars WHERE trailer = 0)",
           "cars WHERE idcharge > 0 AND idcharge NOT IN (SELECT id FROM drivers)",
           "cardrivers WHERE idcar NOT IN (SELECT id FROM cars)",
           "cardriversrbm WHERE idrbm NOT IN (SELECT id FROM rbm)",
           "journal WHERE idcar NOT IN (SELECT id FROM cars)",
           "journal WHERE idorgan > 0 AND idorgan NOT IN (SELECT id FROM customer)",
       }) {
    EXPECT_EQ(some(broken), 0) << broken;
  }
  // Each case in at least one row.
  // clang-format off
  const char* const cases[] = {
      // A text in Windows-1251, dates year-month-day and none.
      "cars WHERE fuel = CAST(x'c4e8e7e5ebfc' AS TEXT)",  // Дизель
      "cars WHERE regdate GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'",
      "cars WHERE regdate IS NULL",
      // Cyrillic look-alike capitals: Х (0xD5) in VINs, В (0xC2) and С (0xD1) as categories.
      "cars WHERE instr(vin, x'd5') > 0",
      "cars WHERE cat = CAST(x'c2' AS TEXT)",
      "rbm WHERE cat = CAST(x'd1' AS TEXT)",
      // Vehicles without an owner, tractors with two trailers, trailers of a machine.
      "cars WHERE idowner IS NULL",
      "(SELECT idtractor FROM cars WHERE trailer = 1 GROUP BY idtractor HAVING count(*) > 1)",
      "rbm WHERE trailer = 1 AND idtractor IN (SELECT id FROM rbm)",
      // Amounts in every spelling, a REAL million and a half among them.
      "journal WHERE typeof(cost) = 'real' AND cost = 1500000.0",
      "journal WHERE typeof(cost) = 'text' AND cost LIKE '%,%'",
      "cars WHERE insprem = '1500,5' OR insvprem = '1500,5'",
      "cars WHERE insprem = '1500.25' OR insvprem = '1500.25'",
      // Flags with and without bit 1, licences with and without mapped bits, posts left empty.
      "cars WHERE flags & 1",
      "cars WHERE NOT flags & 1",
      "drivers WHERE class & 64",
      "drivers WHERE class & 4194304",
      "drivers WHERE coalesce(post, '') = ''",
      "drivers WHERE post = CAST(x'c2eee4e8f2e5ebfc' AS TEXT)",  // Водитель
  };
  // clang-format on
  for (const char* present : cases) {
    // The text of the condition is printed on failure, as the count alone would not tell which
    // case has no row.
    EXPECT_GT(some(present), 0) << present;
  }
  // Every policy group, in both vehicle tables, in every combination.
  for (std::string table : {"cars", "rbm"}) {
    for (std::string p : {"ins", "insv", "insd", "insg", "gc", "gci", "gcc", "gcp"}) {
      // The rbm table has no insg columns, so the query would fail instead of counting.
      if (table == "rbm" && p == "insg") continue;
      // Makes NULL and the empty text equal, since either one means that the value is not set.
      std::string num = "coalesce(" + p + "num,'')", end = "coalesce(" + p + "end,'')";
      std::string from = table + " WHERE ";
      // The two loops go through all four combinations of number and end date being set or not;
      // each must occur in at least one row.
      for (const char* has_num : {" != ''", " = ''"}) {
        for (const char* has_end : {" != ''", " = ''"}) {
          EXPECT_GT(some(from + num + has_num + " AND " + end + has_end), 0) << table << " " << p;
        }
      }
      // Only the insurance groups have a premium. A premium without number and end date is a case
      // of its own, which the four combinations above do not show.
      if (p.starts_with("ins")) {
        EXPECT_GT(some(from + num + " = '' AND " + end + " = '' AND " + p + "prem != ''"), 0)
            << table << " " << p;
      }
    }
  }
}

TEST_F(OldTest, SameDataOnEveryRun) {
  // Same options but different file names, so neither the path nor the time of the run may find
  // its way into the data.
  MakeOld(dir_ / "a.db", {.vehicles = 6});
  MakeOld(dir_ / "b.db", {.vehicles = 6});
  // Binary mode keeps line-end translation on Windows from altering the bytes being compared.
  std::ifstream a(dir_ / "a.db", std::ios::binary), b(dir_ / "b.db", std::ios::binary);
  std::stringstream a_bytes, b_bytes;
  a_bytes << a.rdbuf();
  b_bytes << b.rdbuf();
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both whole databases on a failure.
  EXPECT_TRUE(a_bytes.str() == b_bytes.str());
}

TEST_F(OldTest, RefusesExistingFiles) {
  MakeOld(dir_ / "old.db", {.vehicles = 1});
  EXPECT_THROW(MakeOld(dir_ / "old.db", {.vehicles = 1}), sys::Failure);
  // An existing photo database stops the run before the old database is begun.
  motrek::testing::WriteFile(dir_ / "second.photo", "x");
  // The old database's own path is free here; the refusal comes from second.photo, the name
  // derived from second.db.
  EXPECT_THROW(MakeOld(dir_ / "second.db", {.vehicles = 1, .photos = 1}), sys::Failure);
  EXPECT_FALSE(fs::exists(dir_ / "second.db"));
}

// --- photo database ---

TEST(PhotoPath, ReplacesEveryDbAsTheImportDoes) {
  // Absolute as the system makes a path absolute ("/data" is on the current drive on Windows).
  EXPECT_EQ(PhotoPath("/data/base.db/avto.db"), sys::AbsolutePath("/data/base.photo/avto.photo"));
  // A relative path is resolved against the current directory before the replacement.
  EXPECT_EQ(PhotoPath("old.db"), file::JoinPath(sys::Utf8Path(fs::current_path()), "old.photo"));
  // The search for ".db" is case-sensitive, so an upper-case extension leaves nothing to replace
  // and the call must fail instead of returning the old database's own path.
  EXPECT_THROW(PhotoPath("/data/OLD.DB"), sys::Failure);
}

class PhotosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forty photos are the 20 special rows and 20 ordinary ones, so both kinds are present in
    // these tests.
    summary_ = MakeOld(dir_ / "old.db", {.vehicles = 12, .photos = 40});
    photos_ = std::make_unique<db::Conn>(open(dir_ / "old.photo"));
  }
  // The content of the attachment whose source path is `srcfile` (given in UTF-8).
  std::string data(const std::string& table, const std::string& srcfile) {
    // The path is stored in Windows-1251, so the parameter has to be encoded the same way or a
    // Cyrillic path would match nothing.
    db::Rows r = photos_->Query("SELECT data FROM " + table + "_ph WHERE srcfile = ?",
                                {sys::EncodeUTF8ToWindows1251(srcfile)});
    // The markers keep three outcomes apart: no such row, a NULL content, and a content that is
    // there but may be empty.
    if (!r.Next()) return "(no row)";
    return r.IsNull(0) ? "(null)" : r.Bytes(0);
  }

  // Must stay before photos_: members are destroyed in reverse order, so the connection is closed
  // before the directory object goes.
  TempDir dir_;
  OldSummary summary_;
  std::unique_ptr<db::Conn> photos_;
};

TEST_F(PhotosTest, HoldsAboutTheAskedNumberSpreadOverTheOwners) {
  EXPECT_EQ(summary_.photo_path, dir_ / "old.photo");
  int64_t total = 0;
  for (const TableCount& t : summary_.photo_tables) {
    EXPECT_EQ(count(*photos_, "SELECT count(*) FROM " + t.table), t.rows) << t.table;
    EXPECT_GT(t.rows, 0) << t.table;
    total += t.rows;
  }
  // The special rows give 14 to cars, 2 to rbm and 4 to drivers. Ordinary rows 0 to 19 add 12, 3
  // and 5, which makes 26 + 5 + 9 = 40.
  EXPECT_EQ(total, 40);
  EXPECT_EQ(columnsOf(*photos_, "cars_ph"), "id,changed,name,srcfile,idcars,data");
  EXPECT_EQ(columnsOf(*photos_, "rbm_ph"), "id,changed,name,srcfile,idrbm,data");
  EXPECT_EQ(columnsOf(*photos_, "drivers_ph"), "id,changed,name,srcfile,iddrivers,data");
  // Owners are old records, but for one per table of cars and drivers.
  db::Conn old = open(dir_ / "old.db");
  // The rbm table is left out because its special rows all belong to known owners.
  for (const auto& [table, ids] : {std::pair{std::string("cars"), summary_.ids.cars},
                                   std::pair{std::string("drivers"), summary_.ids.drivers}}) {
    // The foreign row gets the highest known id plus 1000, which cannot be among the ids. This
    // count relies on the list of owners not being empty, as otherwise each row would get such an
    // id.
    int64_t unknown = 0;
    db::Rows r = photos_->Query("SELECT id" + table + " FROM " + table + "_ph");
    while (r.Next()) unknown += std::find(ids.begin(), ids.end(), r.Int(0)) == ids.end();
    EXPECT_EQ(unknown, 1) << table;
  }
  // Source paths come with backslashes and with forward slashes, and the second kind must occur
  // too.
  EXPECT_GT(count(*photos_, "SELECT count(*) FROM cars_ph WHERE srcfile LIKE '%/%'"), 0);
}

TEST_F(PhotosTest, HoldsTheSpecialRows) {
  // The size and scan type are read from the stored bytes, so these checks cover the encoded
  // picture and not just the row that describes it.
  JpegInfo big = ReadJpegInfo(data("cars", "C:\\Фото\\Автомобили\\общий вид.jpg"));
  EXPECT_EQ(big.width, 2500);
  EXPECT_EQ(big.height, 1800);
  EXPECT_FALSE(big.progressive);
  JpegInfo portrait = ReadJpegInfo(data("cars", "D:/Фото/Автомобили/ПОРТРЕТ.JPG"));
  EXPECT_EQ(portrait.width, 1800);
  EXPECT_EQ(portrait.height, 2500);
  EXPECT_TRUE(portrait.progressive);
  EXPECT_EQ(ReadJpegInfo(data("cars", "")).width, 800);
  EXPECT_EQ(ReadJpegInfo(data("drivers", "C:\\Фото\\Водители\\иванов.jpg")).height, 640);
  EXPECT_EQ(ReadJpegInfo(data("rbm", "C:\\Фото\\Техника\\трактор.jpg")).width, 1024);

  EXPECT_EQ(data("cars", "C:\\Сканы\\схема.png").substr(0, 8), "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(data("cars", "C:\\Документы\\ПТС.pdf").substr(0, 8), "%PDF-1.4");
  // Only the presence of the row is checked; its content is arbitrary binary data.
  EXPECT_NE(data("cars", "C:\\Документы\\данные.xyz"), "(no row)");
  // An empty content and a NULL one are different cases and must stay so: the first is a value of
  // zero length, the second no value at all.
  EXPECT_EQ(data("cars", "C:\\Фото\\пусто.jpg"), "");
  EXPECT_EQ(data("drivers", "C:\\Фото\\Водители\\нет.jpg"), "(null)");
  // The content starts with a JPEG's first bytes, so a reader that looks only at those would
  // accept it.
  EXPECT_THROW(ReadJpegInfo(data("cars", "C:\\Фото\\битый.jpg")).width, sys::Failure);
  EXPECT_EQ(rows(*photos_, "SELECT typeof(data) FROM cars_ph WHERE id = 1"), "blob");

  // Ids are numbered from 1 within each table in the order of the attachment list, so id 1 is the
  // first special cars row.
  EXPECT_EQ(rows(*photos_, "SELECT changed FROM cars_ph WHERE id = 1"), "2019-04-05 10:11:12");
  // Odd date texts are stored as they are, without being brought into the usual form; just one
  // special row has this one.
  EXPECT_EQ(count(*photos_, "SELECT count(*) FROM cars_ph WHERE changed = '05.04.2019'"), 1);
  EXPECT_EQ(rows(*photos_, "SELECT name FROM cars_ph WHERE id = 1"),
            sys::EncodeUTF8ToWindows1251("Общий вид"));
}

// Large photos alone make a photo database too: the special rows and the camera photos, each
// of a camera's size and none the same as another.
TEST(LargePhotos, AreOfACamerasSizeAndAllDifferent) {
  TempDir dir;
  // The number of ordinary photos stays 0, so nothing but the special rows precedes the two large
  // ones.
  OldSummary summary = MakeOld(dir / "old.db", {.vehicles = 4, .large_photos = 2});
  ASSERT_EQ(summary.photo_path, dir / "old.photo");
  db::Conn photos = open(dir / "old.photo");
  std::vector<std::string> files;
  db::Rows r = photos.Query("SELECT data FROM cars_ph WHERE srcfile LIKE '%IMG_%' ORDER BY id");
  while (r.Next()) files.push_back(r.Bytes(0));
  // Stops the test here if the number is wrong, since both elements are accessed by index below.
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& file : files) {
    JpegInfo info = ReadJpegInfo(file);
    EXPECT_EQ(info.width, 4000);
    EXPECT_EQ(info.height, 3000);
    // The size depends on the noise in the picture, so a range around 5 MB is checked instead of
    // an exact figure.
    EXPECT_GT(file.size(), 4000000u);
    EXPECT_LT(file.size(), 6500000u);
  }
  // A noisy picture is seeded with its row id and bypasses the cache of shared pictures. After the
  // 14 special cars rows the seeds are 15 and 16, hence two different files.
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(count(photos, "SELECT count(*) FROM cars_ph") +
                count(photos, "SELECT count(*) FROM rbm_ph") +
                count(photos, "SELECT count(*) FROM drivers_ph"),
            22);
}

// --- command line ---

TEST(SampleMain, ExitCodesAndMessages) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the start of the standard output
    std::string err;  // the first line of the error stream
  };
  // The cases share these two paths and run in order. The wrong calls come first and must create
  // nothing; then "old" succeeds once, and the same path is refused the next time. Reordering them
  // would change the expected results.
  std::string old = dir / "old.db", target = dir / "t";
  // clang-format off
  const Case cases[] = {
      {{}, 2, "", "motrek-sample: no command given"},
      {{"copy", "x"}, 2, "", "motrek-sample: unknown command \"copy\""},
      {{"old"}, 2, "", "motrek-sample: old needs a path"},
      {{"target", target, "more"}, 2, "", "motrek-sample: unknown argument \"more\""},
      {{"old", old, "--vehicles"}, 2, "", "motrek-sample: --vehicles needs a value"},
      {{"old", old, "--vehicles", "ten"}, 2, "",
       "motrek-sample: --vehicles wants a whole number from 0 to 1000000, not \"ten\""},
      {{"old", old, "--photos=-3"}, 2, "",
       "motrek-sample: --photos wants a whole number from 0 to 1000000, not \"-3\""},
      {{"old", old, "--large-photos", "10001"}, 2, "",
       "motrek-sample: --large-photos wants a whole number from 0 to 10000, not \"10001\""},
      {{"old", old, "--fast"}, 2, "", "motrek-sample: unknown argument \"--fast\""},
      {{"old", old, "--vehicles=4"}, 0,
       "old " + old + ": cars 4, rbm 1, customer 3, drivers 4, cardrivers 4, cardriversrbm 1, "
       "journal 144, journalrbm 36\n", ""},
      {{"old", old}, 1, "", "motrek-sample: " + old + " already exists"},
      {{"target", target}, 0,
       "target " + file::JoinPath(target, "user/app.db") + ": 5 application tables, "
       "32 fleet tables, version 36; storage " + file::JoinPath(target, "user/storage") + "\n",
       ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::ostringstream out, err;
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    for (size_t i = 1; i < c.args.size(); ++i) label += " " + c.args[i];
    EXPECT_EQ(SampleMain(c.args, out, err), c.code) << label;
    // The standard output has to match whole, while only the first line of the error stream is
    // compared.
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.err) << label;
    // The usage text belongs to exit code 2, a wrong call. It must be absent after a success and
    // after a failure of the work itself, code 1.
    EXPECT_EQ(err.str().find("usage: motrek-sample") != std::string::npos, c.code == 2) << label;
  }
}

TEST(SampleMain, MakesMissingDirectoriesAndNamesThePathOfEveryFailure) {
  TempDir dir;
  std::ostringstream out, err;
  // Every ".db" of the path becomes ".photo", so the photo database needs directories of its
  // own.
  EXPECT_EQ(SampleMain({"old", dir / "a.db/b/old.db", "--vehicles=1", "--photos=1"}, out, err), 0)
      << err.str();
  EXPECT_TRUE(fs::exists(dir / "a.db/b/old.db"));
  EXPECT_TRUE(fs::exists(dir / "a.photo/b/old.photo"));
  EXPECT_EQ(SampleMain({"target", dir / "c/d"}, out, err), 0) << err.str();
  EXPECT_TRUE(fs::exists(dir / "c/d/user/app.db"));

  // Two ordinary files stand where directories are needed. The second blocks only the photo
  // database: "p.db/old.db" can be made, but its photo path "p.photo/old.photo" needs a directory
  // named like that file.
  motrek::testing::WriteFile(dir / "file", "x");
  motrek::testing::WriteFile(dir / "p.photo", "x");
  // A name longer than a directory entry can hold: SQLite cannot open it, and its own text
  // says nothing of which file.
  std::string too_long = dir / (std::string(300, 'n') + ".db");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line of the error stream
  };
  // clang-format off
  const Case cases[] = {
      {{"old", dir / "file/old.db"}, "mkdir " + dir / "file" + ": Not a directory"},
      {{"target", dir / "file/t"}, "mkdir " + dir / "file/t/user" + ": Not a directory"},
      {{"old", dir / "p.db/old.db", "--photos=1"}, "mkdir " + dir / "p.photo" + ": Not a directory"},
      {{"old", too_long}, too_long + ": unable to open database file"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // New streams for each case, because the whole error output is compared: one line naming the
    // path, with no usage text after it.
    std::ostringstream case_out, case_err;
    EXPECT_EQ(SampleMain(c.args, case_out, case_err), 1) << c.args[1];
    EXPECT_EQ(case_err.str(), "motrek-sample: " + c.err + "\n") << c.args[1];
  }
  // The old database begun before its photo database failed is removed again.
  EXPECT_FALSE(fs::exists(dir / "p.db/old.db"));
}

}  // namespace
}  // namespace sample
