/*
 * Loads the compiled-in fleet description with the database loader and compares the resulting
 * tables, fields, indexes, combos and initial rows with literals written out here. The fixture
 * parses the description anew for each test, and its lookup helpers turn a missing name into a
 * test failure instead of a null dereference. Some tests pin whole lists and counts, others check
 * rules that must hold across the tables, and the last ones spot-check single values. Because the
 * expectations are literals, a deliberate change to the description has to be repeated here.
 */
#include "cmd/motrek/fleet/fleet_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/db/base.h"

namespace motrek {
namespace {

// The base is loaded by a member initializer, so it exists before a test body starts and is
// destroyed with the fixture. References returned by the helpers point into it and must not
// outlive the test.
class FleetBaseTest : public testing::Test {
 protected:
  // A load that fails is reported by the test that runs it, with the loader's text.
  std::unique_ptr<db::Base> base_ = db::LoadBase(kFleetBase);

  // The table of that name; fails the test when there is none.
  const db::Table& table(std::string_view name) {
    const db::Table* table = base_->TableByName(name);
    if (table == nullptr) ADD_FAILURE() << "no table " << name;
    // ADD_FAILURE records the failure but does not stop the test, so a reference must still be
    // returned. The empty table lets the caller run on to its own expectations.
    return table != nullptr ? *table : empty_table_;
  }

  const db::Field& field(std::string_view table_name, std::string_view name) {
    const db::Field* field = table(table_name).FieldByName(name);
    if (field == nullptr) ADD_FAILURE() << "no field " << table_name << "." << name;
    return field != nullptr ? *field : empty_field_;
  }

  // Splits the initial rows, kept by the loader as one text, into lines. The newline is dropped
  // but the comma that separates tuples stays, and blank lines are skipped, so a table without
  // rows gives an empty list.
  static std::vector<std::string> valueLines(const db::Table& table) {
    std::vector<std::string> lines;
    std::istringstream in(table.Values);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  static inline const db::Table empty_table_;
  static inline const db::Field empty_field_;
};

TEST_F(FleetBaseTest, Header) {
  EXPECT_EQ(base_->Version, 36);
  EXPECT_EQ(base_->Name, "avto");
  EXPECT_EQ(base_->Desc, "База данных Автотранспорт");
}

TEST_F(FleetBaseTest, TablesInCreationOrder) {
  // Vectors are compared element by element, so swapping two tables in the description fails this
  // test even though the set of names is unchanged.
  const std::vector<std::string> want = {
      "paymethods", "avtocolors", "body",      "engmarks",   "fuel",     "models",  "producers",
      "cartypes",   "kindmov",    "reglament", "towns",      "doctypes", "cars",    "countries",
      "dolzh",      "subdivs",    "brigades",  "workers",    "shtat",    "sovmesh", "drivers",
      "insurance",  "techinsp",   "journal",   "planto",     "wbforms",  "waybill", "importdb",
      "doccars",    "docworkers", "fines",     "violations",
  };
  std::vector<std::string> got;
  for (const db::Table& t : base_->Tables) got.push_back(t.Name);
  EXPECT_EQ(got, want);
}

TEST_F(FleetBaseTest, EveryTableStartsWithIdAndHasADescription) {
  for (const db::Table& t : base_->Tables) {
    SCOPED_TRACE(t.Name);
    EXPECT_FALSE(t.Desc.empty());
    // This has to stop the test, not merely record a failure, because the next lines read
    // Fields[0].
    ASSERT_FALSE(t.Fields.empty());
    EXPECT_EQ(t.Fields[0].Name, "id");
    EXPECT_EQ(t.Fields[0].ColType, db::ColInt);
    EXPECT_EQ(t.Fields[0].Flags, "");
    EXPECT_EQ(t.Fields[0].Title, "");
    // A field left with the type ColUnknown fails here, and the message gives its name along with
    // the table from the trace.
    for (const db::Field& f : t.Fields) EXPECT_NE(f.ColType, db::ColUnknown) << f.Name;
  }
}

TEST_F(FleetBaseTest, MemoryTablesAreTheTwoFieldReferenceTables) {
  const std::set<std::string> want = {
      "paymethods", "avtocolors", "body",     "engmarks", "fuel",
      "models",     "producers",  "cartypes", "kindmov",  "towns",
      "doctypes",   "countries",  "dolzh",    "subdivs",  "brigades",
  };
  // The flagged names are gathered in a set because their order does not matter here; a table
  // flagged by mistake fails the comparison just as a missing one does.
  std::set<std::string> got;
  for (const db::Table& t : base_->Tables) {
    if (t.IsMemory) got.insert(t.Name);
  }
  EXPECT_EQ(got, want);
  // The layout is checked over the expected names, not the flagged ones, so a table that lost its
  // flag still has its fields and index examined.
  for (const std::string& name : want) {
    const db::Table& t = table(name);
    SCOPED_TRACE(name);
    // The size is asserted before Fields[1] is read. The first table with another number of fields
    // ends the whole test.
    ASSERT_EQ(t.Fields.size(), 2u);
    EXPECT_EQ(t.Fields[1].Name, "name");
    EXPECT_EQ(t.Fields[1].ColType, db::ColStr);
    EXPECT_TRUE(t.Fields[1].IsLinked());
    ASSERT_EQ(t.Indexes.size(), 1u);
    EXPECT_EQ(t.Indexes[0].Name, "name");
    EXPECT_EQ(t.Indexes[0].Columns, std::vector<std::string>{"name"});
  }
}

TEST_F(FleetBaseTest, FieldAndColumnCounts) {
  struct Case {
    const char* table;
    size_t fields, columns;
  };
  // A field need not have a column of its own: cars has 68 fields but 67 columns, so exactly one
  // is without. In violations and reglament the two numbers are equal.
  const Case cases[] = {
      {"cars", 68, 67},  {"workers", 46, 45},  {"shtat", 6, 5},      {"wbforms", 5, 4},
      {"doccars", 7, 6}, {"docworkers", 7, 6}, {"violations", 4, 4}, {"reglament", 5, 5},
  };
  for (const Case& c : cases) {
    const db::Table& t = table(c.table);
    EXPECT_EQ(t.Fields.size(), c.fields) << c.table;
    EXPECT_EQ(std::count_if(t.Fields.begin(), t.Fields.end(),
                            [](const db::Field& f) { return f.HasColumn(); }),
              static_cast<long>(c.columns))
        << c.table;
  }
}

TEST_F(FleetBaseTest, ComboItemCounts) {
  const std::pair<const char*, size_t> cases[] = {
      {"category", 22}, {"typejournal", 11}, {"class", 16},     {"dstclass", 9},
      {"ecoclass", 8},  {"techinsptype", 4}, {"insuretype", 4}, {"profession", 7},
  };
  // Combos are compared by position, so their order matters too. Asserting the size first keeps
  // the index below within range.
  ASSERT_EQ(base_->Combos.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const db::Combo& combo = base_->Combos[i];
    EXPECT_EQ(combo.Name, cases[i].first);
    // The list is held through a pointer, which must be non-null before its size can be read.
    ASSERT_TRUE(combo.List) << combo.Name;
    EXPECT_EQ(combo.List->size(), cases[i].second) << combo.Name;
  }
}

TEST_F(FleetBaseTest, ComboItems) {
  const auto& category = *base_->ComboByName("category")->List;
  EXPECT_EQ(category.back().ID, 22);
  EXPECT_EQ(category.back().Title, "E");
  // Positions start at 0, so index 20 is the twenty-first of 22 items, the one just before "E".
  EXPECT_EQ(category[20].Title, "O4");

  // Bit-set combos number their items with successive powers of two.
  for (const char* name : {"class", "dstclass", "profession"}) {
    // The expected id doubles with each item: 1, 2, 4 and so on. The seven professions therefore
    // end at 64, and the sixteen items of class at 32768. An item inserted in the middle would
    // shift the bits of those after it.
    int64_t bit = 1;
    for (const db::ComboItem& item : *base_->ComboByName(name)->List) {
      EXPECT_EQ(item.ID, bit) << name << " " << item.Title;
      bit *= 2;
    }
  }
  EXPECT_EQ((*base_->ComboByName("insuretype")->List)[3].Title, "Зелёная карта");
  EXPECT_EQ((*base_->ComboByName("techinsptype")->List)[0].Title, "ГТО (государственный)");

  // GetCombo maps titles to ids under lower-case keys: the item titled "E" is found as "e" with
  // the same id, 22. The value 32 is the sixth bit, so it belongs to the sixth profession.
  auto profession = base_->GetCombo("profession");
  ASSERT_TRUE(profession);
  EXPECT_EQ(profession->at("водитель"), 1);
  EXPECT_EQ(profession->at("оператор гпм"), 32);
  EXPECT_EQ(base_->GetCombo("category")->at("e"), 22);
}

TEST_F(FleetBaseTest, ComboAndCheckFieldsShareTheirCombosList) {
  int linked = 0;
  for (const db::Table& t : base_->Tables) {
    for (const db::Field& f : t.Fields) {
      if (f.ColType != db::ColCombo && f.ColType != db::ColCheck) continue;
      // A field finds its combo by Link, not by its own name: driverclass of cars uses the combo
      // called class.
      const db::Combo* combo = base_->ComboByName(f.Link);
      ASSERT_NE(combo, nullptr) << t.Name << "." << f.Name;
      // The pointers are compared, not the contents, so a field holding an equal copy of the list
      // would fail.
      EXPECT_EQ(f.List.get(), combo->List.get()) << t.Name << "." << f.Name;
      ++linked;
    }
  }
  // category, driverclass, ecoclass of cars; class, dstclass of workers; insuretype,
  // techinsptype, typejournal.
  EXPECT_EQ(linked, 8);
  // The count above keeps the loop from passing without having checked anything, and has to be
  // raised when a combo or check field is added.
  EXPECT_EQ(field("cars", "driverclass").Link, "class");
  EXPECT_EQ(field("workers", "class").ColType, db::ColCheck);
  EXPECT_EQ(field("workers", "dstclass").ColType, db::ColCheck);
}

TEST_F(FleetBaseTest, IndexColumnsAreColumnsOfTheirTable) {
  for (const db::Table& t : base_->Tables) {
    EXPECT_FALSE(t.Indexes.empty()) << t.Name;
    for (const db::Index& index : t.Indexes) {
      for (const std::string& column : index.Columns) {
        const db::Field* f = t.FieldByName(column);
        // Finding the field is not enough: one without a column cannot be indexed. The null check
        // comes first, so an unknown name fails without being dereferenced.
        EXPECT_TRUE(f != nullptr && f->HasColumn()) << t.Name << " " << index.Name << " " << column;
      }
    }
  }
  // An index helps searches that start from its leading column, so the pair is indexed both ways
  // round, once led by car and once by driver.
  const auto& drivers = table("drivers").Indexes;
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0].Name, "cardriver");
  EXPECT_EQ(drivers[0].Columns, (std::vector<std::string>{"car", "driver"}));
  EXPECT_EQ(drivers[1].Name, "drivercar");
  EXPECT_EQ(drivers[1].Columns, (std::vector<std::string>{"driver", "car"}));
  EXPECT_EQ(table("importdb").Indexes[0].Columns, (std::vector<std::string>{"tbl", "oldid"}));
}

TEST_F(FleetBaseTest, InitialRows) {
  const db::Table& fuel = table("fuel");
  EXPECT_EQ(fuel.ValNames, "name");
  // The rows are kept as SQL tuples in text form, ready to follow a column list. That list names
  // just name here, so the rows carry no id.
  EXPECT_EQ(fuel.Values, "('Бензин'),\n('Дизель')");

  // The positions are the professions, in the same order.
  std::vector<std::string> professions;
  for (const db::ComboItem& item : *base_->ComboByName("profession")->List) {
    professions.push_back("('" + item.Title + "')");
  }
  std::vector<std::string> positions;
  for (std::string line : valueLines(table("dolzh"))) {
    // The separating comma is removed so that a tuple compares equal to one built from a combo
    // title. Blank lines were already skipped, so back() has a character to read.
    if (line.back() == ',') line.pop_back();
    positions.push_back(line);
  }
  EXPECT_EQ(positions, professions);

  // The two zero counts state that these tables start without initial rows.
  const std::pair<const char*, size_t> counts[] = {
      {"cartypes", 7},    {"kindmov", 8}, {"doctypes", 7},
      {"violations", 34}, {"cars", 0},    {"countries", 0},
  };
  for (const auto& [name, rows] : counts) {
    auto lines = valueLines(table(name));
    EXPECT_EQ(lines.size(), rows) << name;
    // One tuple a line, a comma after every tuple but the last.
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].front(), '(') << name << " " << i;
      // The tail to compare is two characters long, or one on the last line. With seven rows, rows
      // 0 to 5 must end in ")," and row 6 in ")".
      EXPECT_EQ(lines[i].substr(lines[i].size() - (i + 1 < lines.size() ? 2 : 1)),
                i + 1 < lines.size() ? ")," : ")")
          << name << " " << i;
    }
  }

  const db::Table& violations = table("violations");
  EXPECT_EQ(violations.ValNames, "article,name,fine");
  auto lines = valueLines(violations);
  // Asserted so that the indexes below exist; 33 is the last row, which is why its expected text
  // has no trailing comma.
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0],
            "('12.1.1', 'Управление транспортным средством, не зарегистрированным в установленном "
            "порядке', '500-800 рублей'),");
  EXPECT_EQ(lines[27],
            "('12.17', 'Ехал либо остановился на полосе маршрутного транспорта или путях "
            "трамваев', '4 500 рублей – в Москве и Санкт-Петербурге, 2 250 рублей – в других "
            "регионах РФ'),");
  EXPECT_EQ(lines[33],
            "('12.36.1', 'Говорил по телефону без гарнитуры во время езды', '1 500 рублей')");
}

TEST_F(FleetBaseTest, FieldSpotChecks) {
  const db::Field& model = field("cars", "model");
  EXPECT_EQ(model.Flags, "linked req edit filter");
  // The flag text and the predicates are checked side by side, so this covers the parsing of the
  // flags as well as the description.
  EXPECT_TRUE(model.IsLinked() && model.IsReq() && model.IsEditable() && model.IsFilter());
  EXPECT_EQ(model.ColType, db::ColLink);
  EXPECT_EQ(model.Link, "models");
  EXPECT_EQ(model.Title, "Модель ТС");
  EXPECT_EQ(model.index, 6);

  const db::Field& cartype = field("cars", "cartype");
  EXPECT_EQ(cartype.ColType, db::ColLink);
  // IsCombo() is true for a field whose type is ColLink, so it does not mean the same as the type
  // ColCombo checked on the next line.
  EXPECT_TRUE(cartype.IsCombo());
  EXPECT_EQ(field("cars", "category").ColType, db::ColCombo);
  EXPECT_EQ(field("cars", "ecoclass").ColType, db::ColCombo);

  EXPECT_EQ(field("cars", "photo").ColType, db::ColImage);
  EXPECT_EQ(field("cars", "photo").Size, 16);
  // The highest position possible among the 68 fields counted above, with counting from 0.
  EXPECT_EQ(field("cars", "photo").index, 67);
  EXPECT_EQ(field("workers", "photo").Size, 16);
  EXPECT_EQ(field("wbforms", "files").Size, 1);
  EXPECT_TRUE(field("wbforms", "files").IsNoGrid());
  EXPECT_EQ(field("doccars", "files").Size, 8);
  EXPECT_EQ(field("docworkers", "files").ColType, db::ColFile);
  EXPECT_EQ(field("shtat", "sovmesh").ColType, db::ColTags);
  EXPECT_EQ(field("shtat", "sovmesh").Size, 10);
  EXPECT_EQ(field("shtat", "sovmesh").Link, "sovmesh");

  // The same field name has different types in different tables: odometer is a string in cars but
  // an integer in journal and planto, and cost is an integer in cars but money in the three tables
  // below.
  EXPECT_EQ(field("cars", "odometer").ColType, db::ColStr);
  EXPECT_EQ(field("cars", "odometer").Size, 7);
  EXPECT_EQ(field("cars", "motometer").Size, 7);
  EXPECT_EQ(field("journal", "odometer").ColType, db::ColInt);
  EXPECT_EQ(field("planto", "odometer").ColType, db::ColInt);
  EXPECT_EQ(field("cars", "cost").ColType, db::ColInt);
  for (const char* name : {"insurance", "techinsp", "journal"}) {
    EXPECT_EQ(field(name, "cost").ColType, db::ColMoney) << name;
    EXPECT_EQ(field(name, "cost").Size, 2) << name;
  }

  for (const char* name : {"licensenum", "licenseend", "licensedate", "licensegive"}) {
    EXPECT_NE(table("workers").FieldByName(name), nullptr) << name;
  }
  // Names are matched exactly, and this one is spelled with "licence" where the four above have
  // "license".
  const db::Field& country = field("workers", "licencecountry");
  EXPECT_EQ(country.Link, "countries");
  EXPECT_EQ(country.Flags, "edit nogrid");
  EXPECT_EQ(country.Title, "Страна выдачи В/у");
  EXPECT_TRUE(field("workers", "pspnum").IsChar());
  EXPECT_TRUE(field("workers", "licensenum").IsChar());
  EXPECT_EQ(field("workers", "fio").Flags, "req linked filter");
  EXPECT_EQ(field("workers", "h20end").Title, "20 часовые курсы до");

  // These are plain string fields that nevertheless carry a Link, so a non-empty Link alone does
  // not make a field ColLink.
  for (const char* name : {"shtat", "dolzh"}) {
    const db::Field& f = field("sovmesh", name);
    EXPECT_EQ(f.ColType, db::ColStr) << name;
    EXPECT_EQ(f.Size, 64) << name;
    EXPECT_EQ(f.Link, name);
  }

  EXPECT_EQ(table("cars").Desc, "Автотранспорт");
  EXPECT_EQ(table("dolzh").Fields[1].Title, "Должность, специальность");
  EXPECT_EQ(table("countries").Fields[1].Flags, "linked req");
  EXPECT_EQ(field("cars", "military").Title, "Подлежит учёту в военкомате");
  EXPECT_EQ(field("fines", "car").Title, "АТС/ДСТ");
  EXPECT_EQ(field("waybill", "outtime").Size, 5);
  EXPECT_EQ(field("reglament", "period").Title, "Период (мес.)");
}

}  // namespace
}  // namespace motrek
