// The whole mapping, pinned by hand: an old database in which every column the import reads
// holds its own value, one -ni run of the built tool, and every column of every row it wrote
// compared with a table written out by a person from what each old column must become. The
// expectations are deliberately not computed from the mapping rules, so that a lost date
// conversion, two swapped names or a link aimed at the wrong table shows up here.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/cp1251.h"

namespace motrek {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;  // column, value
using Row = std::map<std::string, std::string>;                   // every column of a row

// The old vehicle with a value of its own in every column the import reads: the mapped
// columns, then the insurance and inspection groups.
Values oldCar() {
  Values v = {
      {"id", "11"},
      {"vin", "ХТА-вин1"},
      {"cat", "В"},  // Cyrillic capital Ve
      {"regsig", "А123ВС"},
      {"mark", "КАМАЗ-5320"},
      {"year", "1999"},
      {"engnum", "e-engnum"},
      {"chasnum", "e-chasnum"},
      {"bodynum", "e-bodynum"},
      {"power", "240"},
      {"massmax", "15000"},
      {"massempty", "7000"},
      {"passnum", "e-passnum"},
      {"passorg", "e-passorg"},
      {"cost", "123456"},
      {"regnum", "e-regnum"},
      {"ctype", "Грузовой"},
      {"engmark", "ЯМЗ-238"},
      {"value", "11150"},
      {"trailer", "0"},
      {"idtractor", "0"},
      {"idowner", "31"},
      {"regsigold", "e-regsigold"},
      {"eco", "евро 4"},
      {"color", "Белый"},
      {"producer", "КамАЗ"},
      {"passdate", "2001-01-01"},
      {"regdate", "2001-01-02"},
      {"licend", "2001-01-03"},
      {"regend", "2001-01-04"},
      {"indate", "2001-01-05"},
      {"outdate", "2001-01-06"},
      {"odometerdate", "2001-01-07 08:30:00"},
      {"regplace", "Казань"},
      {"licnum", "e-licnum"},
      {"milnote", "e-milnote"},
      {"voltank", "250"},
      {"bodyt", "e-bodyt"},
      {"bodyl", "601"},
      {"bodyh", "602"},
      {"bodyw", "603"},
      {"bodyep", "604"},
      {"bodyv", "605"},
      {"column", "e-column"},
      {"garnum", "e-garnum"},
      {"comment", "e-comment"},
      {"odometer", "98765"},
      {"fuel", "Дизель"},
      {"place", "Гараж-1"},
      {"brigade", "Бригада-1"},
      {"idcharge", "41"},
      {"flags", "2"},
      {"platnum", "e-platnum"},
      {"srcbranch", "Филиал-1"},
      // Insurance: number, end, premium, company, start of each kind.
      {"insnum", "i1-num"},
      {"insend", "2024-01-01"},
      {"insprem", "1500,5"},
      {"inscompany", "Альфа"},
      {"insdate", "2023-01-01"},
      {"insvnum", "i2-num"},
      {"insvend", ""},
      {"insvprem", "200"},
      {"insvcompany", "Страховщик"},
      {"insvdate", "2023-02-02"},
      {"insdnum", ""},
      {"insdend", "2024-03-03"},
      {"insdprem", "3.5"},
      {"insdcompany", ""},
      {"insddate", "not a date"},
      {"insgnum", "i4-num"},
      {"insgend", "2024-04-04"},
      {"insgprem", ""},
      {"insgcompany", "Страховщик"},
      {"insgdate", ""},
      // Inspection: number and end of each kind.
      {"gcnum", "t1-num"},
      {"gcend", "2025-01-01"},
      {"gcinum", "t2-num"},
      {"gciend", ""},
      {"gccnum", ""},
      {"gccend", "2025-03-03"},
      {"gcpnum", "t4-num"},
      {"gcpend", "2025-04-04"},
  };
  return v;
}

// The old machine, likewise. It has no group of the fourth insurance kind.
Values oldMachine() {
  Values v = {
      {"id", "21"},
      {"mashnum", "МТЗ-м1"},
      {"cat", "С"},  // Cyrillic capital Es
      {"regsig", "r-regsig"},
      {"markrbm", "Беларус-82"},
      {"year", "1985"},
      {"engnum", "r-engnum"},
      {"axlenum", "r-axlenum"},
      {"transnum", "r-transnum"},
      {"power", "80"},
      {"passnum", "r-passnum"},
      {"passorg", "r-passorg"},
      {"speedmax", "40"},
      {"dimens", "r-dimens"},
      {"cost", "654321"},
      {"regnum", "r-regnum"},
      {"rbmtype", "Трактор"},
      {"engmark", "Д-240"},
      {"value", "4750"},
      {"color", "Синий"},
      {"producer", "МТЗ"},
      {"massconstr", "4000"},
      {"trailer", "0"},
      {"idtractor", "12"},  // an old vehicle, not an old machine: not rewired
      {"idowner", "32"},
      {"regsigold", "r-regsigold"},
      {"passdate", "2002-02-01"},
      {"regdate", "2002-02-02"},
      {"regend", "2002-02-03"},
      {"indate", "2002-02-04"},
      {"outdate", "2002-02-05"},
      {"regplace", "Уфа"},
      {"milnote", "r-milnote"},
      {"voltank", "130"},
      {"kindmov", "r-kindmov"},
      {"column", "r-column"},
      {"garnum", "r-garnum"},
      {"invnum", "r-invnum"},
      {"comment", "r-comment"},
      {"fuel", "Газ"},
      {"place", "Гараж-2"},
      {"idcharge", "42"},
      {"motorun", "1234"},
      {"motorundate", "2002-02-06"},
      {"flags", "5"},
      {"srcbranch", "Филиал-1"},
      {"insnum", "ri1-num"},
      {"insend", ""},
      {"insprem", ""},
      {"inscompany", ""},
      {"insdate", ""},
  };
  for (const char* kind : {"v", "d"}) {
    for (const char* field : {"num", "end", "prem", "company", "date"})
      v.push_back({std::string("ins") + kind + field, ""});
  }
  for (const char* name : {"gcnum", "gcend", "gcinum", "gciend", "gccnum", "gccend"})
    v.push_back({name, ""});
  v.push_back({"gcpnum", "rt4-num"});
  v.push_back({"gcpend", "2026-01-01"});
  return v;
}

Values oldCustomer() {
  return {{"id", "31"},
          {"name", "Альфа"},
          {"phone", "c-phone"},
          {"address", "c-address"},
          {"comment", "c-comment"},
          {"okpo", "c-okpo"},
          {"inn", "c-inn"},
          {"kpp", "c-kpp"},
          {"ogrn", "c-ogrn"},
          {"organdate", "2003-02-01"},
          {"organnum", "c-organnum"}};
}

Values oldDriver() {
  return {
      {"id", "41"},
      {"lastname", "Иванов"},
      {"name", "Иван"},
      {"patname", "Иванович"},
      {"borndate", "1970-01-01"},
      {"address", "d-address"},
      {"comment", "d-comment"},
      {"snils", "d-snils"},
      {"inn", "d-inn"},
      {"milrank", "d-milrank"},
      {"pspnum", "d-pspnum"},
      {"pspgive", "d-pspgive"},
      {"pspaddress", "d-pspaddress"},
      {"pspdiv", "d-pspdiv"},
      {"pspdate", "1990-01-02"},
      {"tahcardend", "1990-01-03"},
      {"tahcardiend", "1990-01-04"},
      {"indate", "1990-01-05"},
      {"outdate", "1990-01-06"},
      {"citizen", "Россия"},
      {"phmobile", "d-phmobile"},
      {"licencenum", "d-licencenum"},
      {"licencegive", "d-licencegive"},
      {"tblnum", "d-tblnum"},
      {"carnote", "d-carnote"},
      {"drlong", "d-drlong"},
      {"tahcardnum", "d-tahcardnum"},
      {"tahcardinum", "d-tahcardinum"},
      {"ord", "d-ord"},
      {"mission", "d-mission"},
      {"licenceend", "1990-01-07"},
      {"licencedate", "1990-01-08"},
      {"licencecountry", "Беларусь"},
      {"idorgan", "31"},
      {"brigade", "Бригада-2"},
      {"medexend", "1990-01-09"},
      {"psihend", "1990-01-10"},
      {"h20end", "1990-01-11"},
      {"rbmlicenceend", "1990-01-12"},
      {"rbmlicencedate", "1990-01-13"},
      {"rbmlicencenum", "d-rbmlicencenum"},
      {"rbmdrlong", "d-rbmdrlong"},
      {"rbmnote", "d-rbmnote"},
      // Licence classes A, B, A1, D1, B1 and tractor classes B, F, AI.
      {"class", "272654883"},
      {"srcbranch", "Филиал-2"},
      {"post", "Механик"},
  };
}

// The old tables, each with the columns of its first row; later rows leave the columns they
// do not name NULL.
const std::vector<std::pair<std::string, std::vector<Values>>>& oldTables() {
  static const std::vector<std::pair<std::string, std::vector<Values>>> tables = {
      {"cars",
       {oldCar(),
        // A trailer of the vehicle above; everything else NULL.
        {{"id", "12"},
         {"vin", "прицеп-А"},
         {"cat", "Е"},
         {"trailer", "1"},
         {"idtractor", "11"},
         {"idowner", "99"},
         {"flags", "1"}}}},
      {"rbm", {oldMachine()}},
      {"customer", {oldCustomer(), {{"id", "32"}, {"name", "Бета"}}}},
      {"drivers",
       {oldDriver(),
        {{"id", "42"}, {"lastname", "Петров"}, {"name", "Пётр"}, {"patname", ""}, {"post", ""}}}},
      {"cardrivers",
       {{{"id", "51"},
         {"iddriver", "41"},
         {"idcar", "12"},
         {"chdate", "2010-01-01"},
         {"enddate", "2010-12-31"},
         {"comment", "cd-comment"},
         {"ord", "cd-ord"}}}},
      {"cardriversrbm",
       {{{"id", "61"},
         {"iddriver", "42"},
         {"idrbm", "21"},
         {"chdate", "2011-01-01"},
         {"enddate", "2011-06-30"},
         {"comment", "cdr-comment"},
         {"ord", "cdr-ord"}}}},
      {"journal",
       {{{"id", "71"},
         {"idcar", "11"},
         {"idjkind", "7"},
         {"name", "j-name"},
         {"model", "j-model"},
         {"odometer", "55555"},
         {"comment", "j-comment"},
         {"procnum", "j-procnum"},
         {"chdate", "2012-01-01"},
         {"cost", "99.9"},
         {"idorgan", "32"}}}},
      {"journalrbm",
       {{{"id", "81"},
         {"idrbm", "21"},
         {"idjkind", "10"},
         {"name", "jr-name"},
         {"model", "jr-model"},
         {"comment", "jr-comment"},
         {"procnum", "jr-procnum"},
         {"motorun", "777"},
         {"chdate", "2013-01-01 10:00:00"},
         {"cost", "250"},
         {"idorgan", "31"}}}},
  };
  return tables;
}

// What the run must write: the new rows of each target table in id order, with the columns
// that differ from the table's defaults. The rows of the earlier run take id 1, so the old
// and the new identifiers differ everywhere: vehicles 11, 12 and machine 21 become 2, 3, 4;
// organisations 31, 32 become 2, 3; staff 41, 42 become 2, 3.
Row newCar() {
  return {
      {"vin", "XTA-вин1"},    // Latin capitals, Cyrillic lower case kept
      {"category", "2"},      // "B"
      {"driverclass", "4"},   // "B" of the licence classes
      {"regsign", "А123ВС"},  // not latinised
      {"model", "1"},
      {"year", "1999"},
      {"engnum", "e-engnum"},
      {"chasnum", "e-chasnum"},
      {"bodynum", "e-bodynum"},
      {"power", "240"},
      {"massmax", "15000"},
      {"massempty", "7000"},
      {"passnum", "e-passnum"},
      {"passorg", "e-passorg"},
      {"cost", "123456"},
      {"regnum", "e-regnum"},
      {"cartype", "2"},  // "Грузовой", an initial row
      {"engmark", "1"},
      {"engvalue", "11150"},
      {"istrailer", "0"},
      {"trailer", "3"},  // its trailer, written back by the trailer's link
      {"owner", "2"},
      {"regsignprev", "e-regsigold"},
      {"ecoclass", "5"},  // "Евро 4"
      {"color", "1"},
      {"producer", "1"},
      {"passdate", "20010101"},
      {"regdate", "20010102"},
      {"licend", "20010103"},
      {"regend", "20010104"},
      {"indate", "20010105"},
      {"outdate", "20010106"},
      {"odometerdate", "20010107"},
      {"regplace", "1"},
      {"licnum", "e-licnum"},
      {"milnote", "e-milnote"},
      {"voltank", "250"},
      {"bodyt", "e-bodyt"},
      {"bodyl", "601"},
      {"bodyh", "602"},
      {"bodyw", "603"},
      {"bodyep", "604"},
      {"bodyv", "605"},
      {"column", "e-column"},
      {"garnum", "e-garnum"},
      {"comment", "e-comment"},
      {"odometer", "98765"},
      {"fuel", "2"},  // "Дизель", an initial row
      {"subdiv", "1"},
      {"brigade", "1"},
      {"charge", "2"},
      {"invalid", "0"},  // old flags 2: the lowest bit is clear
      {"platnum", "e-platnum"},
      {"branch", "1"},
  };
}

// The trailer writes the same columns; the NULLs of its old row arrive as empty texts.
Row newTrailer() {
  Row row = newCar();
  for (auto& [column, value] : row) value = "";
  row["vin"] = "прицеп-A";
  row["category"] = "22";  // "E"; no licence class "E", so driverclass 0 with a warning
  row["driverclass"] = "0";
  row["istrailer"] = "1";
  row["trailer"] = "2";
  row["owner"] = "99";  // no such organisation: left as read
  row["invalid"] = "1";
  return row;
}

Row newMachine() {
  return {
      {"dst", "1"},
      {"vin", "MTЗ-м1"},
      {"category", "3"},      // "C"
      {"driverclass", "32"},  // "C"
      {"regsign", "r-regsig"},
      {"model", "2"},
      {"year", "1985"},
      {"engnum", "r-engnum"},
      {"axlenum", "r-axlenum"},
      {"transnum", "r-transnum"},
      {"power", "80"},
      {"passnum", "r-passnum"},
      {"passorg", "r-passorg"},
      {"speedmax", "40"},
      {"dimens", "r-dimens"},
      {"cost", "654321"},
      {"regnum", "r-regnum"},
      {"cartype", "8"},  // added after the seven initial rows
      {"engmark", "2"},
      {"engvalue", "4750"},
      {"color", "2"},
      {"producer", "2"},
      {"massmax", "4000"},
      {"istrailer", "0"},
      {"trailer", "12"},
      {"owner", "3"},
      {"regsignprev", "r-regsigold"},
      {"passdate", "20020201"},
      {"regdate", "20020202"},
      {"regend", "20020203"},
      {"indate", "20020204"},
      {"outdate", "20020205"},
      {"regplace", "2"},
      {"milnote", "r-milnote"},
      {"voltank", "130"},
      {"kindmov", "r-kindmov"},
      {"column", "r-column"},
      {"garnum", "r-garnum"},
      {"invnum", "r-invnum"},
      {"comment", "r-comment"},
      {"fuel", "3"},  // "Газ", added
      {"subdiv", "2"},
      {"charge", "3"},
      {"motometer", "1234"},
      {"motometerdate", "20020206"},
      {"invalid", "1"},  // old flags 5
      {"branch", "1"},   // the same branch as the vehicle's
  };
}

Row newWorker() {
  return {
      {"fio", "Иванов Иван Иванович"},
      {"birthday", "19700101"},
      {"address", "d-address"},
      {"comment", "d-comment"},
      {"snils", "d-snils"},
      {"inn", "d-inn"},
      {"milrank", "d-milrank"},
      {"pspnum", "d-pspnum"},
      {"pspdate", "19900102"},
      {"pspgive", "d-pspgive"},
      {"pspdiv", "d-pspdiv"},
      {"pspaddress", "d-pspaddress"},
      {"citizen", "2"},  // "Россия", added
      {"phone", "d-phmobile"},
      {"class", "1039"},  // A 1 + A1 2 + B 4 + B1 8 + D1 1024
      {"tblnum", "d-tblnum"},
      {"licensenum", "d-licencenum"},
      {"licenseend", "19900107"},
      {"licensedate", "19900108"},
      {"licensegive", "d-licencegive"},
      {"licencecountry", "1"},  // "Беларусь", there before the run
      {"carnote", "d-carnote"},
      {"drlong", "d-drlong"},
      {"tahcardnum", "d-tahcardnum"},
      {"tahcardend", "19900103"},
      {"tahcardinum", "d-tahcardinum"},
      {"tahcardiend", "19900104"},
      {"indate", "19900105"},
      {"outdate", "19900106"},
      {"company", "2"},
      {"branch", "2"},
      {"brigade", "2"},
      {"medexend", "19900109"},
      {"psihend", "19900110"},
      {"h20end", "19900111"},
      {"ord", "d-ord"},
      {"mission", "d-mission"},
      {"dstclass", "273"},  // AI 1 + B 16 + F 256
      {"dstlicensenum", "d-rbmlicencenum"},
      {"dstlicenseend", "19900112"},
      {"dstlicensedate", "19900113"},
      {"dstlong", "d-rbmdrlong"},
      {"dstnote", "d-rbmnote"},
  };
}

Row newBlankWorker() {
  Row row = newWorker();
  for (auto& [column, value] : row) value = "";
  row["fio"] = "Петров Пётр ";  // the empty patronymic still gets its blank
  row["class"] = "0";
  row["dstclass"] = "0";
  return row;
}

const std::map<std::string, std::vector<Row>>& newRows() {
  static const std::map<std::string, std::vector<Row>> rows = {
      {"cars", {newCar(), newTrailer(), newMachine()}},
      {"workers", {newWorker(), newBlankWorker()}},
      {"drivers",
       {{{"driver", "2"},
         {"car", "3"},
         {"start", "20100101"},
         {"end", "20101231"},
         {"comment", "cd-comment"},
         {"ordstart", "cd-ord"}},
        {{"driver", "3"},
         {"car", "4"},
         {"start", "20110101"},
         {"end", "20110630"},
         {"comment", "cdr-comment"},
         {"ordstart", "cdr-ord"}}}},
      // Only the first driver has a post: "Механик", an initial row.
      {"shtat", {{{"worker", "2"}, {"dolzh", "3"}}}},
      {"journal",
       {{{"car", "2"},
         {"typejournal", "1"},
         {"name", "j-name"},
         {"model", "j-model"},
         {"odometer", "55555"},
         {"comment", "j-comment"},
         {"number", "j-procnum"},
         {"start", "20120101"},
         {"cost", "9990"},
         {"company", "3"}},
        {{"car", "4"},
         {"typejournal", "8"},
         {"name", "jr-name"},
         {"model", "jr-model"},
         {"comment", "jr-comment"},
         {"number", "jr-procnum"},
         {"odometer", "777"},
         {"start", "20130101"},
         {"cost", "25000"},
         {"company", "2"}}}},
      // Kinds 1 to 4 of the vehicle, then kind 1 of the machine. An insurer already present
      // is linked, not added.
      {"insurance",
       {{{"car", "2"},
         {"insuretype", "1"},
         {"number", "i1-num"},
         {"end", "20240101"},
         {"cost", "150050"},
         {"company", "2"},
         {"start", "20230101"}},
        {{"car", "2"},
         {"insuretype", "2"},
         {"number", "i2-num"},
         {"end", ""},
         {"cost", "20000"},
         {"company", "4"},
         {"start", "20230202"}},
        {{"car", "2"},
         {"insuretype", "3"},
         {"number", ""},
         {"end", "20240303"},
         {"cost", "350"},
         {"company", ""},
         {"start", "not a date"}},
        {{"car", "2"},
         {"insuretype", "4"},
         {"number", "i4-num"},
         {"end", "20240404"},
         {"cost", "0"},
         {"company", "4"},
         {"start", ""}},
        {{"car", "4"},
         {"insuretype", "1"},
         {"number", "ri1-num"},
         {"end", ""},
         {"cost", "0"},
         {"company", ""},
         {"start", ""}}}},
      {"techinsp",
       {{{"car", "2"}, {"techinsptype", "1"}, {"number", "t1-num"}, {"end", "20250101"}},
        {{"car", "2"}, {"techinsptype", "2"}, {"number", "t2-num"}, {"end", ""}},
        {{"car", "2"}, {"techinsptype", "3"}, {"number", ""}, {"end", "20250303"}},
        {{"car", "2"}, {"techinsptype", "4"}, {"number", "t4-num"}, {"end", "20250404"}},
        {{"car", "4"}, {"techinsptype", "4"}, {"number", "rt4-num"}, {"end", "20260101"}}}},
  };
  return rows;
}

// Links in the rows of the earlier run that hold numbers which are also old identifiers of
// this run: the rewiring must not touch them.
const std::map<std::string, Row> kEarlierLinks = {
    {"cars", {{"trailer", "11"}, {"owner", "31"}, {"charge", "41"}}},
    {"workers", {{"company", "31"}}},
    {"drivers", {{"driver", "41"}, {"car", "11"}}},
    {"shtat", {{"worker", "41"}}},
    {"journal", {{"car", "11"}, {"company", "31"}}},
    {"insurance", {{"car", "11"}}},
    {"techinsp", {{"car", "11"}}},
};

// The `name` column of the reference tables after the run, in id order.
const std::map<std::string, std::vector<std::string>> kReferenceNames = {
    {"models", {"КАМАЗ-5320", "Беларус-82"}},
    {"cartypes",
     {"Автобус", "Грузовой", "Грузовой (бортовой)", "Грузовой (самосвал)", "Кран автомобильный",
      "Легковой", "Тягач специальный", "Трактор"}},
    {"engmarks", {"ЯМЗ-238", "Д-240"}},
    {"avtocolors", {"Белый", "Синий"}},
    {"producers", {"КамАЗ", "МТЗ"}},
    {"towns", {"Казань", "Уфа"}},
    {"fuel", {"Бензин", "Дизель", "Газ"}},
    {"subdivs", {"Гараж-1", "Гараж-2"}},
    {"brigades", {"Бригада-1", "Бригада-2"}},
    {"branches", {"Филиал-1", "Филиал-2"}},
    {"countries", {"Беларусь", "Россия"}},
    {"dolzh",
     {"Водитель", "Тракторист/машинист", "Механик", "Диспетчер", "Медработник", "Оператор ГПМ",
      "Кондуктор"}},
    {"kindmov",
     {"Колёсный", "Пневмокатковый", "Роторно-фрезерный", "Гусеничный", "Полугусеничный",
      "Лыжно-гусеничный", "Шнек", "Конечности"}},
    {"body", {}},
};

// Every row of `table` in id order, each column by name; NULL reads as "NULL".
std::vector<Row> rowsOf(db::Conn& conn, const std::string& table) {
  std::vector<Row> out;
  db::Rows rows = conn.Query("SELECT * FROM " + table + " ORDER BY id");
  while (rows.Next()) {
    Row row;
    for (int i = 0; i < rows.ColumnCount(); ++i)
      row[rows.ColumnName(i)] = rows.IsNull(i) ? "NULL" : rows.Bytes(i);
    out.push_back(std::move(row));
  }
  return out;
}

// Compares column by column, so that a failure names the table, the row and the column.
void expectRow(const std::string& table, const Row& got, const Row& want) {
  std::string where = table + " id " + (want.count("id") ? want.at("id") : "?");
  for (const auto& [column, value] : want) {
    auto it = got.find(column);
    if (it == got.end()) {
      ADD_FAILURE() << where << ": no column " << column;
      continue;
    }
    EXPECT_EQ(it->second, value) << where << ", column " << column;
  }
  for (const auto& [column, value] : got) {
    if (!want.count(column)) ADD_FAILURE() << where << ": unexpected column " << column;
  }
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class MappingGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolResult made = RunTool(kSample, {"target", prog_}, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    makeOld();
    db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadWrite);
    // One row of an earlier run in each table the run adds to: all defaults, which every
    // new row starts from, and then links that hold numbers of this run's old identifiers.
    for (const auto& [table, links] : kEarlierLinks) {
      target.Exec("INSERT INTO " + table + " DEFAULT VALUES");
      defaults_[table] = rowsOf(target, table).at(0);
      for (const auto& [column, value] : links)
        target.Exec("UPDATE " + table + " SET \"" + column + "\" = ?", {value});
      earlier_[table] = rowsOf(target, table).at(0);
    }
    target.Exec("INSERT INTO companies (name) VALUES ('Старая')");
    target.Exec("INSERT INTO countries (name) VALUES ('Беларусь')");
    earlier_["companies"] = rowsOf(target, "companies").at(0);
  }

  void makeOld() {
    db::Conn old = db::Conn::Open(old_path_, db::Conn::Mode::kReadWrite);
    for (const auto& [table, rows] : oldTables()) {
      std::string sql = "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY";
      for (const auto& [column, value] : rows.at(0)) {
        if (column != "id") sql += ", \"" + column + "\"";
      }
      old.Exec(sql + ")");
      for (const Values& row : rows) {
        std::string columns, values;
        for (const auto& [column, value] : row) {
          columns += (columns.empty() ? "\"" : ",\"") + column + "\"";
          values += (values.empty() ? "" : ",") + quoted(sys::EncodeUTF8ToWindows1251(value));
        }
        old.Exec("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
      }
    }
  }

  TempDir dir_;
  const std::string old_path_ = dir_ / "avto.db";
  const std::string prog_ = dir_ / "prog";
  const std::string app_ = file::JoinPath(prog_, "user/app.db");
  std::map<std::string, Row> defaults_, earlier_;
};

TEST_F(MappingGoldenTest, EveryOldColumnLandsWhereItBelongs) {
  ToolResult r = RunTool(kTool, {"-db", old_path_, "-o", prog_, "-ni"}, dir_.path());
  std::string log = ReadFile(dir_ / "motrek.log");
  ASSERT_EQ(r.exit_code, 0) << log;
  auto copied = [](const std::string& table, int n) {
    return "Импорт таблицы " + table + "\r\nСкопировано записей: " + std::to_string(n) + "\r\n";
  };
  EXPECT_EQ(log, "Версия 1.0.0\r\nИсходная БД: " + old_path_ + "\r\nИмпорт в " + app_ +
                     "\r\n"
                     "Импорт таблицы cars\r\n"
                     "Предупреждение: неизвестное значение комбо E\n"
                     "Скопировано записей: 2\r\n" +
                     copied("rbm", 1) + copied("customer", 2) + copied("drivers", 2) +
                     copied("cardrivers", 1) + copied("cardriversrbm", 1) + copied("drivers", 1) +
                     copied("journal", 1) + copied("journalrbm", 1) +
                     "Импорт страховок\r\nИмпорт ТО\r\n"
                     "Сохраняем соответствие кодов в codes.json\r\n"
                     "Импорт данных закончен!\r\n");

  db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
  for (const auto& [table, want_rows] : newRows()) {
    SCOPED_TRACE(table);
    std::vector<Row> got = rowsOf(target, table);
    ASSERT_EQ(got.size(), want_rows.size() + 1);
    expectRow(table, got[0], earlier_.at(table));
    for (size_t i = 0; i < want_rows.size(); ++i) {
      Row want = defaults_.at(table);
      want["id"] = std::to_string(i + 2);
      for (const auto& [column, value] : want_rows[i]) {
        if (!want.count(column)) ADD_FAILURE() << table << " has no column " << column;
        want[column] = value;
      }
      expectRow(table, got[i + 1], want);
    }
  }

  // Organisations keep their texts as read, dates included.
  std::vector<Row> companies = rowsOf(target, "companies");
  ASSERT_EQ(companies.size(), 4u);
  expectRow("companies", companies[0], earlier_.at("companies"));
  Row blank_company = earlier_.at("companies");
  for (auto& [column, value] : blank_company) value = "";
  Row alpha = blank_company, beta = blank_company, insurer = blank_company;
  alpha.insert_or_assign("id", "2");
  for (const auto& [column, value] : oldCustomer()) {
    if (column != "id") alpha.insert_or_assign(column, value);
  }
  beta.insert_or_assign("id", "3");
  beta.insert_or_assign("name", "Бета");
  insurer.insert_or_assign("id", "4");  // added by the insurance import, only by name
  insurer.insert_or_assign("name", "Страховщик");
  expectRow("companies", companies[1], alpha);
  expectRow("companies", companies[2], beta);
  expectRow("companies", companies[3], insurer);

  for (const auto& [table, names] : kReferenceNames) {
    std::vector<std::string> got;
    for (const Row& row : rowsOf(target, table)) got.push_back(row.at("name"));
    EXPECT_EQ(got, names) << table;
  }
}

}  // namespace
}  // namespace motrek
