/*
 * Each test feeds a small YAML text to LoadBase and checks the Base it returns, or the text of the
 * sys::Failure it throws. OneTable wraps field lines in a minimal description, so a field test
 * spells out just what it varies, and LoadError turns a throw into a string that can be compared.
 * The expectations cover parsing, derived values such as flags, default sizes and titles, and the
 * links between objects. Those links are checked by address, because lookups must lead into the
 * Base's own vectors and lists. References and pointers taken from a Base hold only while the test
 * keeps its unique_ptr.
 */
#include "pkg/db/base.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/sys/error.h"

namespace db {
namespace {

// The message of the failure that loading `text` ends with, or "no failure".
std::string LoadError(std::string_view text) {
  try {
    // The loaded Base is dropped at once, since just the failure matters here. An exception of
    // another type is not caught and fails the calling test.
    LoadBase(text);
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "no failure";
}

// One table "t" with the given fields, written in block style, under the combo "class".
std::string OneTable(const std::string& fields) {
  // The field lines go in last and unchanged, so they must bring their own indentation of six
  // spaces and their line ends. The combo "class" is there to give links in those lines something
  // to resolve to.
  return "combos:\n"
         "  - name: class\n"
         "    list: [{id: 1, title: A}, {id: 2, title: A1}]\n"
         "tables:\n"
         "  - name: t\n"
         "    fields:\n" +
         fields;
}

// One description with every kind of section in it, mixing flow and block style, plus unknown keys
// at the top level and inside a combo that must not make the load fail.
TEST(LoadBaseTest, ReadsHeaderCombosTablesAndIndexes) {
  auto base = LoadBase(R"(
version: 36
name: avto
desc: База
unknown: [ignored, too]
combos:
  - {name: fuel, list: [{id: 1, title: Бензин}, {id: 5, title: Дизель}], extra: 1}
tables:
  - name: fuel
    desc: Вид топлива
    flags: memory
    fields:
      - {name: id, type: int}
      - name: name
        type: str
        size: 64
        flags: linked
        title: Наименование
    indexes:
      - {name: name, columns: [name]}
      - name: pair
        columns:
          - id
          - name
    valnames: name
    values: |-
      ('Бензин'),
      ('Дизель')
)");
  EXPECT_EQ(base->Version, 36);
  EXPECT_EQ(base->Name, "avto");
  EXPECT_EQ(base->Desc, "База");
  ASSERT_EQ(base->Combos.size(), 1u);
  ASSERT_EQ(base->Combos[0].List->size(), 2u);
  EXPECT_EQ((*base->Combos[0].List)[1].ID, 5);
  EXPECT_EQ((*base->Combos[0].List)[1].Title, "Дизель");

  const Table* table = base->TableByName("fuel");
  // ASSERT ends the test here on a null pointer, before the lines below go through it.
  ASSERT_NE(table, nullptr);
  // Comparing addresses shows that the lookup leads to the element in Tables and not to a copy of
  // it.
  EXPECT_EQ(table, &base->Tables[0]);
  EXPECT_EQ(table->Desc, "Вид топлива");
  EXPECT_TRUE(table->IsMemory);
  ASSERT_EQ(table->Fields.size(), 2u);
  const Field* name = table->FieldByName("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name, &table->Fields[1]);
  EXPECT_EQ(name->index, 1);
  EXPECT_EQ(name->ColType, ColStr);
  EXPECT_EQ(name->Size, 64);
  EXPECT_EQ(name->Title, "Наименование");
  EXPECT_TRUE(name->IsLinked());
  EXPECT_EQ(table->Fields[0].ColType, ColInt);
  EXPECT_EQ(table->Fields[0].index, 0);
  ASSERT_EQ(table->Indexes.size(), 2u);
  EXPECT_EQ(table->Indexes[0].Name, "name");
  EXPECT_EQ(table->Indexes[0].Columns, std::vector<std::string>{"name"});
  EXPECT_EQ(table->Indexes[1].Columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(table->ValNames, "name");
  // The "|-" block keeps the inner line break and strips the final one, so the text ends right
  // after the last parenthesis.
  EXPECT_EQ(table->Values, "('Бензин'),\n('Дизель')");

  EXPECT_EQ(table->FieldByName("nosuch"), nullptr);
  EXPECT_EQ(base->TableByName("nosuch"), nullptr);
  EXPECT_EQ(base->ComboByName("nosuch"), nullptr);
  // "fuel" names both a table and a combo here; the two are looked up separately and do not clash.
  EXPECT_EQ(base->ComboByName("fuel"), &base->Combos[0]);
}

TEST(LoadBaseTest, EveryTypeNameAndNoOther) {
  // The enum has fifteen values and ColUnknown has no name, which leaves fourteen. A name added to
  // the map without a row below changes this count and fails the test.
  EXPECT_EQ(ColumnTypeNames.size(), 14u);
  const std::pair<const char*, ColumnType> cases[] = {
      {"str", ColStr},     {"int", ColInt},        {"text", ColText},   {"file", ColFile},
      {"utime", ColUTime}, {"link", ColLink},      {"bool", ColBool},   {"num", ColNum},
      {"money", ColMoney}, {"date", ColDate},      {"combo", ColCombo}, {"check", ColCheck},
      {"image", ColImage}, {"tags", ColTags},      {"Str", ColUnknown}, {"INT", ColUnknown},
      {"", ColUnknown},    {"string", ColUnknown},
  };
  for (const auto& [type, want] : cases) {
    // The quotes make the empty case an empty string; without them YAML would read a missing value
    // as null.
    auto base = LoadBase(OneTable(std::string("      - {name: f, type: '") + type + "'}\n"));
    EXPECT_EQ(base->Tables[0].Fields[0].ColType, want) << type;
  }
}

TEST(LoadBaseTest, FlagWords) {
  // The bools stand in the order of the members below, so a new flag needs its place in both the
  // struct and each row.
  struct Case {
    const char* flags;
    bool linked, req, edit, filter, nogrid, hidden, combo, checked, is_char, now;
  };
  // clang-format off
  const Case cases[] = {
      {"linked req edit filter",        true,  true,  true,  true,  false, false, false, false, false, false},
      {"nogrid hidden combo",           false, false, false, false, true,  true,  true,  false, false, false},
      {"checked char now",              false, false, false, false, false, false, false, true,  true,  true},
      {"req  edit",                     false, true,  true,  false, false, false, false, false, false, false},
      {" linked ",                      true,  false, false, false, false, false, false, false, false, false},
      {"Req Linked EDIT memory",        false, false, false, false, false, false, false, false, false, false},
      {"",                              false, false, false, false, false, false, false, false, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Quoting keeps the spaces of " linked " and "req  edit" in the value, so extra blanks around
    // and between words really reach the flag parsing.
    auto base =
        LoadBase(OneTable(std::string("      - {name: f, type: str, flags: '") + c.flags + "'}\n"));
    const Field& f = base->Tables[0].Fields[0];
    // Adds the flag string to any failure reported in the rest of this pass, as the checks below
    // don't print it themselves.
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(f.IsLinked(), c.linked);
    EXPECT_EQ(f.IsReq(), c.req);
    EXPECT_EQ(f.IsEditable(), c.edit);
    EXPECT_EQ(f.IsFilter(), c.filter);
    EXPECT_EQ(f.IsNoGrid(), c.nogrid);
    EXPECT_EQ(f.IsHidden(), c.hidden);
    EXPECT_EQ(f.IsCombo(), c.combo);
    EXPECT_EQ(f.IsChecked(), c.checked);
    EXPECT_EQ(f.IsChar(), c.is_char);
    EXPECT_EQ(f.IsNow(), c.now);
  }
}

// The flag counts as a whole, case-sensitive word: "x  memory" sets it, while "memory_x" and
// "Memory" do not.
TEST(LoadBaseTest, MemoryTableFlag) {
  const std::pair<const char*, bool> cases[] = {
      {"memory", true},    {"x  memory", true}, {"Memory", false},
      {"memory_x", false}, {"", false},         {"req", false},
  };
  for (const auto& [flags, want] : cases) {
    auto base = LoadBase(std::string("tables: [{name: t, flags: '") + flags + "'}]");
    EXPECT_EQ(base->Tables[0].IsMemory, want) << flags;
  }
  // Only the flags key says so, never a key of the same name.
  EXPECT_FALSE(LoadBase("tables: [{name: t, IsMemory: true, ismemory: true}]")->Tables[0].IsMemory);
}

// File, image and tags fields get size 1 when none is given, and an explicit 0 counts as none: b
// ends with 1, while c keeps 16 and f keeps 10. A str field without a size stays at 0.
TEST(LoadBaseTest, SizeDefaultsOfFieldsStoredApart) {
  auto base =
      LoadBase(OneTable("      - {name: a, type: file}\n"
                        "      - {name: b, type: file, size: 0}\n"
                        "      - {name: c, type: image, size: 16}\n"
                        "      - {name: d, type: image}\n"
                        "      - {name: e, type: tags, link: sovmesh}\n"
                        "      - {name: f, type: tags, size: 10}\n"
                        "      - {name: g, type: str}\n"
                        "      - {name: h, type: File}\n"));
  const auto& fields = base->Tables[0].Fields;
  const int64_t want[] = {1, 1, 16, 1, 1, 10, 0, 0};
  // The loop below indexes `want` by field position, so the lengths must agree first.
  ASSERT_EQ(fields.size(), std::size(want));
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].Size, want[i]) << fields[i].Name;
  EXPECT_FALSE(fields[0].HasColumn());
  EXPECT_FALSE(fields[2].HasColumn());
  EXPECT_FALSE(fields[4].HasColumn());
  EXPECT_TRUE(fields[6].HasColumn());
  // "File" with a capital is an unknown type, so h gets neither the default size nor the treatment
  // of a field stored apart: it counts as having a column.
  EXPECT_TRUE(fields[7].HasColumn());
}

// The tbl and tag fields link to a name that exists nowhere; that the load succeeds at all shows
// such links are not looked up among the combos.
TEST(LoadBaseTest, ComboAndCheckFieldLists) {
  auto base =
      LoadBase(OneTable("      - name: own\n"
                        "        type: combo\n"
                        "        list:\n"
                        "          - id: 7\n"
                        "            title: Семь\n"
                        "      - {name: none, type: combo}\n"
                        "      - {name: cls, type: check, link: class}\n"
                        "      - {name: one, type: combo, link: class, list: [{id: 9, title: X}]}\n"
                        "      - {name: tbl, type: link, link: nosuchtable}\n"
                        "      - {name: tag, type: tags, link: nosuchtable}\n"));
  const Table& t = base->Tables[0];
  const Combo* cls = base->ComboByName("class");
  ASSERT_NE(cls, nullptr);

  const Field* own = t.FieldByName("own");
  ASSERT_TRUE(own->List);
  ASSERT_EQ(own->List->size(), 1u);
  EXPECT_EQ((*own->List)[0].ID, 7);
  EXPECT_EQ((*own->List)[0].Title, "Семь");
  // With neither items nor a link the pointer itself is null, not a pointer to an empty list, so
  // users of List must test it first.
  EXPECT_FALSE(t.FieldByName("none")->List);
  // A linked field shares the combo's own list rather than a copy of it.
  EXPECT_EQ(t.FieldByName("cls")->List.get(), cls->List.get());
  // This field has both a link and inline items, and the link wins: the item with id 9 is not
  // used.
  EXPECT_EQ(t.FieldByName("one")->List.get(), cls->List.get());
  EXPECT_FALSE(t.FieldByName("tbl")->List);
}

TEST(LoadBaseTest, UnknownComboLink) {
  EXPECT_EQ(LoadError(OneTable("      - {name: f, type: combo, link: clas}\n")),
            "unknown combo link clas");
  // Combo names are matched case-sensitively: "Class" does not find "class".
  EXPECT_EQ(LoadError(OneTable("      - {name: f, type: check, link: Class}\n")),
            "unknown combo link Class");
  // Links of other types are not combos; a link of a field with an unknown type is not checked.
  EXPECT_EQ(LoadError(OneTable("      - {name: f, type: link, link: clas}\n"
                               "      - {name: g, type: Combo, link: clas}\n")),
            "no failure");
}

// Lang supplies a title by table or field name where the description gives none. A title of the
// field's own wins, so vin stays "VIN" despite its entry, and id, which has neither, stays empty.
TEST(LoadBaseTest, TitlesFromLang) {
  const char* tables =
      "tables:\n"
      "  - name: cars\n"
      "    fields:\n"
      "      - {name: id, type: int}\n"
      "      - {name: vin, type: str, title: VIN}\n"
      "      - {name: year, type: int}\n";
  auto without = LoadBase(tables);
  EXPECT_EQ(without->Tables[0].Title, "");
  EXPECT_EQ(without->Tables[0].Fields[1].Title, "VIN");
  EXPECT_EQ(without->Tables[0].Fields[2].Title, "");

  auto with = LoadBase(std::string(tables) +
                       "lang:\n"
                       "  cars: Автотранспорт\n"
                       "  vin: Номер\n"
                       "  year: Год выпуска\n");
  EXPECT_EQ(with->Tables[0].Title, "Автотранспорт");
  EXPECT_EQ(with->Tables[0].Fields[0].Title, "");
  EXPECT_EQ(with->Tables[0].Fields[1].Title, "VIN");
  EXPECT_EQ(with->Tables[0].Fields[2].Title, "Год выпуска");
  EXPECT_EQ(with->Lang.size(), 3u);
}

// With two entries of one name, the lookup gives the second, while both remain in the vectors in
// the order they were written.
TEST(LoadBaseTest, LaterNamesWinInMapsButAllStayInLists) {
  auto base = LoadBase(R"(
combos:
  - {name: c, list: [{id: 1, title: first}]}
  - {name: c, list: [{id: 2, title: second}]}
tables:
  - {name: t, desc: first, fields: [{name: f, type: int}, {name: f, type: str}]}
  - {name: t, desc: second}
)");
  EXPECT_EQ(base->Combos.size(), 2u);
  EXPECT_EQ(base->ComboByName("c"), &base->Combos[1]);
  EXPECT_EQ(base->Tables.size(), 2u);
  EXPECT_EQ(base->TableByName("t"), &base->Tables[1]);
  EXPECT_EQ(base->Tables[0].Fields.size(), 2u);
  EXPECT_EQ(base->Tables[0].FieldByName("f"), &base->Tables[0].Fields[1]);
}

TEST(LoadBaseTest, GetCombo) {
  auto base = LoadBase(R"(
combos:
  - name: profession
    list:
      - {id: 1, title: Водитель}
      - {id: 2, title: Тракторист/машинист}
      - {id: 4, title: ЁЛКА}
  - name: twice
    list:
      - {id: 1, title: Ab}
      - {id: 2, title: aB}
      - {id: 3, title: c}
  - {name: empty}
)");
  auto profession = base->GetCombo("profession");
  ASSERT_TRUE(profession);
  // Lower-casing must reach beyond ASCII: the Cyrillic capitals, Ё among them, come out small, and
  // the slash is left as it is.
  EXPECT_EQ(*profession, (std::map<std::string, int64_t>{
                             {"водитель", 1}, {"тракторист/машинист", 2}, {"ёлка", 4}}));
  // "Ab" and "aB" both become "ab": id 1 is stored first and then replaced by 2, so three items
  // give two entries.
  EXPECT_EQ(*base->GetCombo("twice"), (std::map<std::string, int64_t>{{"ab", 2}, {"c", 3}}));
  // A combo without a list still exists, so the result holds an empty map, unlike the missing
  // result for an unknown name below.
  ASSERT_TRUE(base->GetCombo("empty"));
  EXPECT_TRUE(base->GetCombo("empty")->empty());
  EXPECT_FALSE(base->GetCombo("nosuch"));
  EXPECT_FALSE(base->GetCombo("Profession"));
}

// Empty text is no error: the members keep their defaults.
TEST(LoadBaseTest, EmptyTextGivesEmptyBase) {
  auto base = LoadBase("");
  EXPECT_EQ(base->Version, 0);
  EXPECT_TRUE(base->Tables.empty());
  EXPECT_TRUE(base->Combos.empty());
}

// The positions point at the offending value, not its key: in "version: abc" the value starts at
// column 10. Besides bad numbers, the cases cover an unclosed sequence, a map where a list
// belongs, a list where a string belongs, and a bare scalar as the whole document.
TEST(LoadBaseTest, YamlErrorsCarryTheReadersText) {
  // Each text is rejected by the YAML reader; its message is passed on as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"version: abc", "yaml-cpp: error at line 1, column 10: bad conversion"},
      {"version: 36\ntables:\n  - name: t\n    fields:\n      - {name: f, size: big}\n",
       "yaml-cpp: error at line 5, column 25: bad conversion"},
      {"combos: [{name: c, list: [{id: x}]}]",
       "yaml-cpp: error at line 1, column 32: bad conversion"},
      {"tables: [unclosed", "yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {"tables: {name: t}", "yaml-cpp: error at line 1, column 9: bad conversion"},
      {"name: [a, b]", "yaml-cpp: error at line 1, column 7: bad conversion"},
      {"just text", "yaml-cpp: error at line 1, column 1: bad conversion"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LoadError(text), want) << text;
}

}  // namespace
}  // namespace db
