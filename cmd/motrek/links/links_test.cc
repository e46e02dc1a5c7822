#include "cmd/motrek/ids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <string>

#include "cmd/motrek/import_fixture_test.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

class IdReplaceTest : public MigrationTest {
 protected:
  // Target rows of `table` given as their link values, in identifier order from 1.
  void Rows(const std::string& table, const std::string& field,
            std::initializer_list<const char*> values) {
    for (const char* v : values) {
      New("INSERT INTO " + table + " (" + field + ") VALUES ('" + v + "')");
    }
  }
};

TEST_F(IdReplaceTest, TractorAndTrailerBothWays) {
  Rows("cars", "trailer", {"11", "0"});  // rows of an earlier run stay as they are
  Rows("cars", "trailer", {"0", "10"});  // old 10 (tractor) -> 3, old 11 (trailer) -> 4
  IdsByTable["cars"] = {.Ids = {{"10", 3}, {"11", 4}}, .StartID = 3, .EndID = 4};
  IdReplace(IdsByTable["cars"], "cars", "trailer", {.TwoWay = true, .Range = "cars"});
  EXPECT_EQ(Target("SELECT id, trailer FROM cars ORDER BY id"), "1|11\n2|0\n3|4\n4|3\n");
}

TEST_F(IdReplaceTest, TractorAndTrailerNamingEachOther) {
  Rows("cars", "trailer", {"11", "10"});
  IdsByTable["cars"] = {.Ids = {{"10", 1}, {"11", 2}}, .StartID = 1, .EndID = 2};
  IdReplace(IdsByTable["cars"], "cars", "trailer", {.TwoWay = true, .Range = "cars"});
  EXPECT_EQ(Target("SELECT id, trailer FROM cars ORDER BY id"), "1|2\n2|1\n");
}

TEST_F(IdReplaceTest, TwoTrailersOfOneTractor) {
  Rows("cars", "trailer", {"0", "10", "10"});
  IdsByTable["cars"] = {.Ids = {{"10", 1}, {"11", 2}, {"12", 3}}, .StartID = 1, .EndID = 3};
  IdReplace(IdsByTable["cars"], "cars", "trailer", {.TwoWay = true, .Range = "cars"});
  EXPECT_EQ(Target("SELECT id, trailer FROM cars ORDER BY id"), "1|3\n2|1\n3|1\n");
}

TEST_F(IdReplaceTest, ValuesWithoutCorrespondenceStay) {
  Rows("drivers", "car", {"", "0", "99", "5", "7.5"});
  Ids ids{.Ids = {{"5", 42}, {"7.5", 43}}};  // a real is looked up as its text
  IdReplace(ids, "drivers", "car");
  EXPECT_EQ(Target("SELECT id, car FROM drivers ORDER BY id"), "1|\n2|0\n3|99\n4|42\n5|43\n");
}

TEST_F(IdReplaceTest, RangeOfAnOldTableWithoutRows) {
  Rows("journal", "car", {"1", "2"});
  Ids ids{.Ids = {{"1", 7}, {"2", 8}}};
  IdReplace(ids, "journal", "car", {.Range = "journalrbm"});
  EXPECT_EQ(Target("SELECT id, car FROM journal ORDER BY id"), "1|1\n2|2\n");
}

TEST_F(IdReplaceTest, UnknownRange) {
  try {
    IdReplace(Ids{}, "journal", "car", {.Range = "nosuch"});
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "неизвестный ids nosuch");
  }
}

TEST_F(IdReplaceTest, SinceRewritesTheRowsOfThisRunOnly) {
  Rows("workers", "company", {"1", "1", "2"});
  Ids customer{.Ids = {{"1", 10}, {"2", 20}}};
  IdReplace(customer, "workers", "company", {.Since = "workers"});  // nothing added this run
  EXPECT_EQ(Target("SELECT id, company FROM workers ORDER BY id"), "1|1\n2|1\n3|2\n");
  FirstNewID["workers"] = 2;
  IdReplace(customer, "workers", "company", {.Since = "workers"});
  EXPECT_EQ(Target("SELECT id, company FROM workers ORDER BY id"), "1|1\n2|10\n3|20\n");
}

TEST_F(IdReplaceTest, DatabaseFailurePassesUp) {
  EXPECT_THROW(IdReplace(Ids{}, "cars", "nosuch"), sys::Failure);
}

// The journal's vehicle (from two old tables, told apart by range) and company links are
// rewritten together: each row ends as after the three rewrites one after another.
TEST_F(IdReplaceTest, JournalLinksTogether) {
  New("INSERT INTO journal (car, company) VALUES ('1', '1')");              // an earlier run's row
  New("INSERT INTO journal (car, company) VALUES ('1', '1'), ('7', '')");   // from journal
  New("INSERT INTO journal (car, company) VALUES ('1', '2'), ('4', '1')");  // from journalrbm
  FirstNewID["journal"] = 2;
  IdsByTable["journal"] = {.Ids = {}, .StartID = 2, .EndID = 3};
  IdsByTable["journalrbm"] = {.Ids = {}, .StartID = 4, .EndID = 5};
  IdsByTable["cars"].Ids = {{"1", 4}, {"4", 99}};  // new 4 is also an old identifier
  IdsByTable["rbm"].Ids = {{"1", 5}};
  IdsByTable["customer"].Ids = {{"1", 10}};
  ReplaceLinks();
  EXPECT_EQ(Target("SELECT id, car, company FROM journal ORDER BY id"),
            "1|1|1\n2|4|10\n3|7|\n4|5|2\n5|4|10\n");
}

// Rows are rewritten a block at a time: every row of a table longer than a block, with the
// ranges of its two old tables meeting inside a block, is rewritten once and right.
TEST_F(IdReplaceTest, RewritesEveryRowOfALongTable) {
  constexpr int kRows = 25001, kFromRbm = 12346;
  New("INSERT INTO journal (car, company) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) + ") SELECT i % 7, i % 5 FROM n");
  FirstNewID["journal"] = 2;  // the first row is an earlier run's
  IdsByTable["journal"] = {.Ids = {}, .StartID = 2, .EndID = kFromRbm - 1};
  IdsByTable["journalrbm"] = {.Ids = {}, .StartID = kFromRbm, .EndID = kRows};
  // New identifiers that are old ones too: a row rewritten twice would show.
  IdsByTable["cars"].Ids = {{"1", 2}, {"2", 3}, {"3", 1}};
  IdsByTable["rbm"].Ids = {{"1", 4}, {"4", 1}};
  IdsByTable["customer"].Ids = {{"2", 3}, {"3", 2}};
  ReplaceLinks();
  std::string want;
  for (int id = 1; id <= kRows; ++id) {
    int car = id % 7, company = id % 5;
    if (id > 1 && id < kFromRbm && car >= 1 && car <= 3) car = car % 3 + 1;
    if (id >= kFromRbm && (car == 1 || car == 4)) car = 5 - car;
    if (id > 1 && (company == 2 || company == 3)) company = 5 - company;
    want += std::to_string(id) + "|" + std::to_string(car) + "|" + std::to_string(company) + "\n";
  }
  EXPECT_EQ(Target("SELECT id, car, company FROM journal ORDER BY id"), want);
}

// The eight old tables, cars with two rows: the layout of the file, byte for byte.
constexpr char kCodesExample[] = R"({
   "cardrivers": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "cardriversrbm": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "cars": {
      "Ids": {
         "1": 1,
         "2": 2
      },
      "StartID": 1,
      "EndID": 2
   },
   "customer": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "drivers": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "journal": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "journalrbm": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "rbm": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   }
})";

class CodesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetIds(); }
  void TearDown() override { ResetIds(); }
  testing::TempDir dir_;
  std::string path_ = dir_ / "codes.json";
};

TEST_F(CodesTest, LayoutByteForByte) {
  IdsByTable["cars"] = {.Ids = {{"1", 1}, {"2", 2}}, .StartID = 1, .EndID = 2};
  EXPECT_EQ(EncodeCodes(), kCodesExample);
}

TEST_F(CodesTest, OldIdentifiersInByteOrder) {
  IdsByTable["rbm"] = {.Ids = {{"9", 3}, {"10", 4}}, .StartID = 3, .EndID = 4};
  std::string text = EncodeCodes();
  EXPECT_NE(text.find(R"("Ids": {
         "10": 4,
         "9": 3
      },)"),
            std::string::npos)
      << text;
}

TEST_F(CodesTest, WrittenWithItsBitsAndReadBack) {
  testing::WriteFile(path_, std::string(5000, 'x'));  // an older, longer file is truncated
  IdsByTable["cars"] = {.Ids = {{"1", 101}, {"2", 102}}, .StartID = 101, .EndID = 102};
  IdsByTable["drivers"] = {.Ids = {{"7", 5}}, .StartID = 5, .EndID = 5};
  std::map<std::string, Ids> written = IdsByTable;
  mode_t old_mask = ::umask(022);
  ::unlink(path_.c_str());
  WriteCodes(path_);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testing::ReadFile(path_), EncodeCodes());

  testing::WriteFile(path_, std::string(5000, 'x'));
  WriteCodes(path_);
  EXPECT_EQ(testing::ReadFile(path_), EncodeCodes());

  ResetIds();
  ReadCodes(path_);
  ASSERT_EQ(IdsByTable.size(), written.size());
  for (const auto& [table, ids] : written) {
    EXPECT_EQ(IdsByTable[table].Ids, ids.Ids) << table;
    EXPECT_EQ(IdsByTable[table].StartID, ids.StartID) << table;
    EXPECT_EQ(IdsByTable[table].EndID, ids.EndID) << table;
  }
}

TEST_F(CodesTest, ReadingReplacesOnlyTheTablesInTheFile) {
  testing::WriteFile(path_, R"({"cars": {"Ids": {"3": 30}, "StartID": 30, "EndID": 30}})");
  IdsByTable["cars"] = {.Ids = {{"1", 1}}, .StartID = 1, .EndID = 1};
  IdsByTable["rbm"] = {.Ids = {{"1", 2}}, .StartID = 2, .EndID = 2};
  ReadCodes(path_);
  EXPECT_EQ(IdsByTable["cars"].Ids, (std::map<std::string, int64_t>{{"3", 30}}));
  EXPECT_EQ(IdsByTable["rbm"].Ids, (std::map<std::string, int64_t>{{"1", 2}}));
  EXPECT_EQ(NewID("cars", "3"), 30);
  EXPECT_EQ(NewID("cars", "1"), 0);
  EXPECT_EQ(NewID("nosuch", "1"), 0);
}

TEST_F(CodesTest, ReadFailures) {
  try {
    ReadCodes(dir_ / "missing.json");
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir_ / "missing.json") + ": No such file or directory");
  }
}

// Each malformed file ends with a message naming the file, the table and the key, and
// leaves the correspondence as it was.
TEST_F(CodesTest, MalformedFilesAreRefusedWhole) {
  const std::string f = "файл " + path_;
  const std::string cars = f + ", таблица cars";
  const std::string kInt = ": ожидалось целое число в пределах 64 бит, а не ";
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {R"({"cars": {"Ids": {"1": 2.9}}})", cars + ", ключ 1" + kInt + "2.9"},
      {R"({"cars": {"Ids": {"1": 18446744073709551615}}})",
       cars + ", ключ 1" + kInt + "18446744073709551615"},
      {R"({"cars": {"Ids": {"1": 9223372036854775808}}})",
       cars + ", ключ 1" + kInt + "9223372036854775808"},
      {R"({"cars": {"Ids": {"1": 1e30}}})", cars + ", ключ 1" + kInt + "1e+30"},
      {R"({"cars": {"Ids": {"1": 5.0}}})", cars + ", ключ 1" + kInt + "5.0"},
      {R"({"cars": {"Ids": {"1": "7"}}})", cars + ", ключ 1" + kInt + "\"7\""},
      {R"({"cars": {"Ids": {"1": null}}})", cars + ", ключ 1" + kInt + "null"},
      {R"({"cars": {"StartID": 1.5}})", cars + ", ключ StartID" + kInt + "1.5"},
      {R"({"cars": {"EndID": true}})", cars + ", ключ EndID" + kInt + "true"},
      {R"({"cars": {"Ids": [5, 6, 7]}})", cars + ", ключ Ids: ожидался объект, а не array"},
      {R"({"cars": {"Ids": null}})", cars + ", ключ Ids: ожидался объект, а не null"},
      {R"({"cars": {"Ids": {"x1": 1}}})", cars + ", ключ x1: ожидался десятичный номер"},
      {R"({"cars": {"Ids": {"": 1}}})", cars + ", ключ : ожидался десятичный номер"},
      {R"({"cars": {"Ids": {"1 ": 1}}})", cars + ", ключ 1 : ожидался десятичный номер"},
      {R"({"cars": {"ids": {"1": 1}}})", cars + ", ключ ids: неизвестный ключ"},
      {R"({"cars": {"Ids": {"1": 1, "1": 2}}})", cars + ", ключ 1: ключ повторяется"},
      {R"({"cars": {}, "cars": {}})", cars + ": таблица повторяется"},
      {R"({"cars": 5})", cars + ": ожидался объект, а не number"},
      {R"({"cars": [{"Ids": {}}]})", cars + ": ожидался объект, а не array"},
      {R"({"Cars": {}})", f + ", таблица Cars: неизвестная таблица"},
      {"[]", f + ": ожидался объект, а не array"},
      {"null", f + ": ожидался объект, а не null"},
  };
  for (const Case& c : cases) {
    ResetIds();
    IdsByTable["cars"] = {.Ids = {{"1", 1}}, .StartID = 1, .EndID = 1};
    // Good tables before the bad one must not be taken either.
    std::string text =
        R"({"cardrivers": {"Ids": {"4": 40}, "StartID": 40, "EndID": 40}, )" + c.text.substr(1);
    if (c.text[0] != '{') text = c.text;
    try {
      ParseCodes(text, path_);
      ADD_FAILURE() << "no failure: " << c.text;
    } catch (const sys::Failure& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
    EXPECT_EQ(IdsByTable["cars"].Ids, (std::map<std::string, int64_t>{{"1", 1}})) << c.text;
    EXPECT_TRUE(IdsByTable["cardrivers"].Ids.empty()) << c.text;
  }
  // Syntax errors carry the parser's own text after the file's name.
  for (const char* bad : {"{", R"({"cars": {"Ids": {1: 1}}})", "{} x", "{\"cars\": 01}"}) {
    try {
      ParseCodes(bad, path_);
      ADD_FAILURE() << "no failure: " << bad;
    } catch (const sys::Failure& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(f + ": [json.exception.parse_error"))
          << e.what();
    }
  }
}

TEST_F(CodesTest, ExtremeButValidValues) {
  ParseCodes(R"({"rbm": {"Ids": {"-3": -9223372036854775808, "0": 9223372036854775807},
                          "StartID": 0, "EndID": -0}})",
             path_);
  EXPECT_EQ(IdsByTable["rbm"].Ids,
            (std::map<std::string, int64_t>{{"-3", std::numeric_limits<int64_t>::min()},
                                            {"0", std::numeric_limits<int64_t>::max()}}));
  EXPECT_EQ(IdsByTable["rbm"].EndID, 0);
}

TEST_F(CodesTest, WriteFailure) {
  try {
    WriteCodes(dir_ / "missing/codes.json");
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir_ / "missing/codes.json") + ": No such file or directory");
  }
}

}  // namespace
}  // namespace motrek
