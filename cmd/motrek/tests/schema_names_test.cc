// The names the tool writes, spelled out by hand and compared with the built-in description
// and with the databases made from it. The description feeds both the test fixtures' schema
// and the import's column names, so a name misspelt in it passes every other test and fails
// only against a real installation; so do the combo titles that old letters are matched to.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/run/import_fixture_test.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/base.h"
#include "pkg/db/sqlite.h"

namespace motrek {
namespace {

using Names = std::vector<std::string>;

// The columns of every table the tool writes, in the order of their fields.
const std::map<std::string, Names>& writtenTables() {
  static const std::map<std::string, Names> tables = {
      {"cars",
       {"id",       "dst",          "vin",       "category",      "driverclass", "regsign",
        "model",    "year",         "cartype",   "engmark",       "engnum",      "engvalue",
        "chasnum",  "bodynum",      "axlenum",   "transnum",      "ecoclass",    "power",
        "color",    "producer",     "massmax",   "massempty",     "passnum",     "passdate",
        "passorg",  "passdigital",  "speedmax",  "dimens",        "istrailer",   "trailer",
        "owner",    "cost",         "regnum",    "regdate",       "regplace",    "regsignprev",
        "regend",   "licnum",       "licend",    "military",      "milnote",     "fuel",
        "voltank",  "kindmov",      "bodyt",     "bodyl",         "bodyh",       "bodyw",
        "bodyep",   "bodyv",        "indate",    "outdate",       "branch",      "subdiv",
        "brigade",  "column",       "garnum",    "invnum",        "charge",      "comment",
        "odometer", "odometerdate", "motometer", "motometerdate", "invalid",     "nogps",
        "platnum"}},
      {"workers",
       {"id",
        "fio",
        "birthday",
        "address",
        "comment",
        "snils",
        "inn",
        "milrank",
        "pspnum",
        "pspdate",
        "pspgive",
        "pspdiv",
        "pspaddress",
        "citizen",
        "phone",
        "class",
        "tblnum",
        "licensenum",
        "licenseend",
        "licensedate",
        "licensegive",
        "licencecountry",
        "carnote",
        "drlong",
        "tahcardnum",
        "tahcardend",
        "tahcardinum",
        "tahcardiend",
        "indate",
        "outdate",
        "company",
        "branch",
        "brigade",
        "medexend",
        "psihend",
        "h20end",
        "ord",
        "mission",
        "dstclass",
        "dstlicensenum",
        "dstlicenseend",
        "dstlicensedate",
        "dstlicensegive",
        "dstlong",
        "dstnote"}},
      {"drivers", {"id", "driver", "car", "start", "ordstart", "end", "ordend", "comment"}},
      {"shtat", {"id", "worker", "subdiv", "dolzh", "full"}},
      {"journal",
       {"id", "car", "typejournal", "reglament", "name", "model", "number", "start", "end",
        "odometer", "company", "cost", "comment"}},
      {"insurance",
       {"id", "car", "insuretype", "number", "start", "end", "renew", "company", "cost",
        "comment"}},
      {"techinsp",
       {"id", "car", "techinsptype", "number", "start", "end", "renew", "cost", "comment"}},
      {"doccars", {"id", "car", "doctype", "title", "comment", "date"}},
      {"docworkers", {"id", "worker", "doctype", "title", "comment", "date"}},
  };
  return tables;
}

// The registry of stored files belongs to the target application; these are the columns the
// record writer relies on.
const Names kStorage = {"id",      "tbl",  "col",     "iditem", "name",  "size",
                        "modtime", "mime", "preview", "unit",   "offset"};

Names columnsOf(db::Conn& conn, const std::string& table) {
  Names names;
  db::Rows rows = conn.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  while (rows.Next()) names.push_back(rows.Bytes(0));
  return names;
}

class SchemaNamesTest : public ::testing::Test {
 protected:
  std::unique_ptr<db::Base> base_ = db::LoadBase(kFleetBase);
};

TEST_F(SchemaNamesTest, WrittenTablesHaveExactlyTheseColumns) {
  db::Conn conn = db::Conn::Open(":memory:", db::Conn::Mode::kReadWrite);
  CreateTargetSchema(conn, *base_);
  for (const auto& [table, want] : writtenTables()) {
    const db::Table* described = base_->TableByName(table);
    ASSERT_NE(described, nullptr) << table;
    Names fields;
    for (const db::Field& field : described->Fields) {
      if (field.HasColumn()) fields.push_back(field.Name);
    }
    EXPECT_EQ(fields, want) << table << " in the description";
    EXPECT_EQ(columnsOf(conn, table), want) << table << " as created";
  }
  EXPECT_EQ(columnsOf(conn, "storage"), kStorage) << "the test fixture's registry";
}

// Files and images have no column: the transfer registers them under these field names.
TEST_F(SchemaNamesTest, FieldsThatHoldFiles) {
  const std::pair<std::string, std::string> want[] = {
      {"cars", "photo"}, {"workers", "photo"}, {"doccars", "files"}, {"docworkers", "files"}};
  for (const auto& [table, name] : want) {
    const db::Field* field = base_->TableByName(table)->FieldByName(name);
    ASSERT_NE(field, nullptr) << table << "." << name;
    EXPECT_FALSE(field->HasColumn()) << table << "." << name;
  }
  EXPECT_EQ(base_->TableByName("cars")->FieldByName("photo")->Type, "image");
  EXPECT_EQ(base_->TableByName("workers")->FieldByName("photo")->Type, "image");
  EXPECT_EQ(base_->TableByName("doccars")->FieldByName("files")->Type, "file");
  EXPECT_EQ(base_->TableByName("docworkers")->FieldByName("files")->Type, "file");
}

// The stand-in installation that the end-to-end tests run against has the same columns.
TEST_F(SchemaNamesTest, SampleTargetHasTheSameColumns) {
  testing::TempDir dir;
  testing::ToolResult made =
      testing::RunTool(MOTREK_SAMPLE_BINARY, {"target", dir / "prog"}, dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  db::Conn conn = db::Conn::Open(dir / "prog/user/app.db", db::Conn::Mode::kReadOnly);
  for (const auto& [table, want] : writtenTables())
    EXPECT_EQ(columnsOf(conn, table), want) << table;
  EXPECT_EQ(columnsOf(conn, "storage"), kStorage);
}

// Old letters and names are matched against these titles; a Cyrillic letter typed for a
// Latin one would match nothing.
TEST_F(SchemaNamesTest, ComboItemsMatchedByTheImport) {
  using Items = std::vector<std::pair<int64_t, std::string>>;
  const std::pair<std::string, Items> want[] = {
      {"category", {{1, "A"},   {2, "B"},   {3, "C"},   {4, "D"},   {5, "L1"},  {6, "L2"},
                    {7, "L3"},  {8, "L4"},  {9, "L5"},  {10, "L6"}, {11, "L7"}, {12, "M1"},
                    {13, "M2"}, {14, "M3"}, {15, "N1"}, {16, "N2"}, {17, "N3"}, {18, "O1"},
                    {19, "O2"}, {20, "O3"}, {21, "O4"}, {22, "E"}}},
      {"class",
       {{1, "A"},
        {2, "A1"},
        {4, "B"},
        {8, "B1"},
        {16, "BE"},
        {32, "C"},
        {64, "C1"},
        {128, "CE"},
        {256, "C1E"},
        {512, "D"},
        {1024, "D1"},
        {2048, "DE"},
        {4096, "D1E"},
        {8192, "M"},
        {16384, "Tm"},
        {32768, "Tb"}}},
      {"ecoclass",
       {{1, "Евро 0"},
        {2, "Евро 1"},
        {3, "Евро 2"},
        {4, "Евро 3"},
        {5, "Евро 4"},
        {6, "Евро 5"},
        {7, "Евро 6"},
        {8, "Евро 7"}}},
  };
  for (const auto& [name, items] : want) {
    const db::Combo* combo = base_->ComboByName(name);
    ASSERT_TRUE(combo && combo->List) << name;
    Items got;
    for (const db::ComboItem& item : *combo->List) got.emplace_back(item.ID, item.Title);
    EXPECT_EQ(got, items) << name;
  }
}

}  // namespace
}  // namespace motrek
