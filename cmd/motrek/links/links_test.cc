#include "cmd/motrek/links/links.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cmd/motrek/mapping/import_tables.h"
#include "cmd/motrek/mapping/table.h"
#include "cmd/motrek/run/import_fixture_test.h"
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
  run_.ids.IdsByTable["cars"] = {.Ids = {{"10", 3}, {"11", 4}}, .StartID = 3, .EndID = 4};
  IdReplace(run_, run_.ids.IdsByTable["cars"], "cars", "trailer",
            {.TwoWay = true, .Range = "cars"});
  EXPECT_EQ(Target("SELECT id, trailer FROM cars ORDER BY id"), "1|11\n2|0\n3|4\n4|3\n");
}

TEST_F(IdReplaceTest, TractorAndTrailerNamingEachOther) {
  Rows("cars", "trailer", {"11", "10"});
  run_.ids.IdsByTable["cars"] = {.Ids = {{"10", 1}, {"11", 2}}, .StartID = 1, .EndID = 2};
  IdReplace(run_, run_.ids.IdsByTable["cars"], "cars", "trailer",
            {.TwoWay = true, .Range = "cars"});
  EXPECT_EQ(Target("SELECT id, trailer FROM cars ORDER BY id"), "1|2\n2|1\n");
}

TEST_F(IdReplaceTest, TwoTrailersOfOneTractor) {
  Rows("cars", "trailer", {"0", "10", "10"});
  run_.ids.IdsByTable["cars"] = {
      .Ids = {{"10", 1}, {"11", 2}, {"12", 3}}, .StartID = 1, .EndID = 3};
  IdReplace(run_, run_.ids.IdsByTable["cars"], "cars", "trailer",
            {.TwoWay = true, .Range = "cars"});
  EXPECT_EQ(Target("SELECT id, trailer FROM cars ORDER BY id"), "1|3\n2|1\n3|1\n");
}

TEST_F(IdReplaceTest, ValuesWithoutCorrespondenceStay) {
  Rows("drivers", "car", {"", "0", "99", "5", "7.5"});
  Ids ids{.Ids = {{"5", 42}, {"7.5", 43}}};  // a real is looked up as its text
  IdReplace(run_, ids, "drivers", "car");
  EXPECT_EQ(Target("SELECT id, car FROM drivers ORDER BY id"), "1|\n2|0\n3|99\n4|42\n5|43\n");
}

TEST_F(IdReplaceTest, RangeOfAnOldTableWithoutRows) {
  Rows("journal", "car", {"1", "2"});
  Ids ids{.Ids = {{"1", 7}, {"2", 8}}};
  IdReplace(run_, ids, "journal", "car", {.Range = "journalrbm"});
  EXPECT_EQ(Target("SELECT id, car FROM journal ORDER BY id"), "1|1\n2|2\n");
}

TEST_F(IdReplaceTest, UnknownRange) {
  try {
    IdReplace(run_, Ids{}, "journal", "car", {.Range = "nosuch"});
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "неизвестный ids nosuch");
  }
}

TEST_F(IdReplaceTest, SinceRewritesTheRowsOfThisRunOnly) {
  Rows("workers", "company", {"1", "1", "2"});
  Ids customer{.Ids = {{"1", 10}, {"2", 20}}};
  IdReplace(run_, customer, "workers", "company", {.Since = "workers"});  // nothing added this run
  EXPECT_EQ(Target("SELECT id, company FROM workers ORDER BY id"), "1|1\n2|1\n3|2\n");
  run_.ids.FirstNewID["workers"] = 2;
  IdReplace(run_, customer, "workers", "company", {.Since = "workers"});
  EXPECT_EQ(Target("SELECT id, company FROM workers ORDER BY id"), "1|1\n2|10\n3|20\n");
}

// A target kept in UTF-16: a link that is a text is looked up by its characters, as the table
// copy recorded it, in the rewrites of one pass and the two-way ones alike.
TEST_F(IdReplaceTest, TextLinksOfAUtf16Target) {
  db::Conn target = db::Conn::Open(":memory:", db::Conn::Mode::kReadWrite);
  target.Exec("PRAGMA encoding = 'UTF-16le'");
  CreateTargetSchema(target, *run_.base);
  ASSERT_EQ(target.QueryValue("PRAGMA encoding"), "UTF-16le");
  run_.UseTarget(std::make_unique<db::DB>(std::move(target), *run_.base));

  New("INSERT INTO journal (car, company) VALUES ('A-1', 'Ж-2'), ('7', 'x'), ('A-1 ', ''), "
      "('1.5', 'Ж-2')");
  Rows("cars", "trailer", {"Т-1", "Т-2"});
  run_.ids.FirstNewID["journal"] = 1;
  run_.ids.IdsByTable["journal"] = {.Ids = {}, .StartID = 1, .EndID = 4};
  run_.ids.IdsByTable["cars"] = {
      .Ids = {{"A-1", 40}, {"7", 41}, {"1.5", 42}, {"Т-1", 2}, {"Т-2", 1}},
      .StartID = 1,
      .EndID = 2};
  run_.ids.IdsByTable["customer"].Ids = {{"Ж-2", 50}, {"", 51}};
  ReplaceLinks(run_);
  EXPECT_EQ(Target("SELECT id, car, company FROM journal ORDER BY id"),
            "1|40|50\n2|41|x\n3|A-1 |51\n4|42|50\n");
  EXPECT_EQ(Target("SELECT id, trailer FROM cars ORDER BY id"), "1|2\n2|1\n");
}

TEST_F(IdReplaceTest, DatabaseFailurePassesUp) {
  EXPECT_THROW(IdReplace(run_, Ids{}, "cars", "nosuch"), sys::Failure);
}

// The journal's vehicle (from two old tables, told apart by range) and company links are
// rewritten together: each row ends as after the three rewrites one after another.
TEST_F(IdReplaceTest, JournalLinksTogether) {
  New("INSERT INTO journal (car, company) VALUES ('1', '1')");              // an earlier run's row
  New("INSERT INTO journal (car, company) VALUES ('1', '1'), ('7', '')");   // from journal
  New("INSERT INTO journal (car, company) VALUES ('1', '2'), ('4', '1')");  // from journalrbm
  run_.ids.FirstNewID["journal"] = 2;
  run_.ids.IdsByTable["journal"] = {.Ids = {}, .StartID = 2, .EndID = 3};
  run_.ids.IdsByTable["journalrbm"] = {.Ids = {}, .StartID = 4, .EndID = 5};
  run_.ids.IdsByTable["cars"].Ids = {{"1", 4}, {"4", 99}};  // new 4 is also an old identifier
  run_.ids.IdsByTable["rbm"].Ids = {{"1", 5}};
  run_.ids.IdsByTable["customer"].Ids = {{"1", 10}};
  ReplaceLinks(run_);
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
  run_.ids.FirstNewID["journal"] = 2;  // the first row is an earlier run's
  run_.ids.IdsByTable["journal"] = {.Ids = {}, .StartID = 2, .EndID = kFromRbm - 1};
  run_.ids.IdsByTable["journalrbm"] = {.Ids = {}, .StartID = kFromRbm, .EndID = kRows};
  // New identifiers that are old ones too: a row rewritten twice would show.
  run_.ids.IdsByTable["cars"].Ids = {{"1", 2}, {"2", 3}, {"3", 1}};
  run_.ids.IdsByTable["rbm"].Ids = {{"1", 4}, {"4", 1}};
  run_.ids.IdsByTable["customer"].Ids = {{"2", 3}, {"3", 2}};
  ReplaceLinks(run_);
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

// The journal's links resolved as its rows are written end exactly as the rewrite after the
// copy leaves them, for every form an old link can take: numbers as the target stores them,
// texts a number column keeps as they are, and the forms whose stored value the writer
// leaves to the late rewrite (a blank, a leading zero, a real, an exponent, a number past 64
// bits), with and without a correspondence.
TEST_F(IdReplaceTest, LinksResolvedAtTheWriteEndAsTheLateRewrite) {
  Old("CREATE TABLE journal (id INTEGER PRIMARY KEY, idcar, idjkind INTEGER, name TEXT, "
      "model TEXT, odometer INTEGER, comment TEXT, procnum TEXT, chdate DATE, cost REAL, "
      "idorgan);"
      "CREATE TABLE journalrbm (id INTEGER PRIMARY KEY, idrbm, idjkind INTEGER, name TEXT, "
      "model TEXT, motorun INTEGER, comment TEXT, procnum TEXT, chdate DATE, cost REAL, "
      "idorgan)");
  const char* kLinks[] = {"5",    "05",  " 5", "5 ", "5.0",
                          "5.5",  "1e1", "x",  "",   "-3",
                          "-0",   "0",   "10", "+5", "99999999999999999999",
                          "7abc", "NULL"};
  std::string values;
  int id = 1;
  for (const char* link : kLinks) {
    for (const char* table : {"journal", "journalrbm"}) {
      std::string v = std::string(link) == "NULL" ? "NULL" : "'" + std::string(link) + "'";
      Old(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(id++) + ", " + v +
          ", 1, 'n', 'm', 0, '', '', '2020-01-02', 1.5, " + v + ")");
    }
  }
  // Integers as integers too, as old databases mostly keep them.
  Old("INSERT INTO journal VALUES (100, 5, 1, 'n', 'm', 0, '', '', '2020-01-02', 1.5, 10);"
      "INSERT INTO journalrbm VALUES (101, 10, 1, 'n', 'm', 0, '', '', '2020-01-02', 1.5, -3)");
  New("INSERT INTO journal (car, company) VALUES ('5', '5')");  // an earlier run's row
  auto correspondence = [this] {
    run_.ids.IdsByTable["cars"].Ids = {{"5", 1000},   {"05", 1001}, {" 5", 1002}, {"x", 1003},
                                       {"", 1004},    {"-3", 1005}, {"10", 1006}, {"7abc", 1007},
                                       {"5.5", 1008}, {"0", 1009}};
    run_.ids.IdsByTable["rbm"].Ids = {{"5", 2000}, {"10", 2001}, {"1e1", 2002}, {"-0", 2003}};
    run_.ids.IdsByTable["customer"].Ids = {{"5", 3000}, {"x", 3001}, {"-3", 3002}, {"", 3003}};
  };
  auto copy = [&](const LinkPlan* plan) {
    for (const char* src : {"journal", "journalrbm"}) {
      for (const TableRules& t : ImportTables) {
        if (t.SrcTable != src) continue;
        ImportTable(run_, src, "journal", t.Rules,
                    plan ? plan->ForCopy(src, "journal") : std::vector<WriteLink>{});
      }
    }
    ReplaceLinks(run_, plan);
    return Target("SELECT id, car, typeof(car), company, typeof(company) FROM journal ORDER BY id");
  };
  correspondence();
  std::string late = copy(nullptr);
  // The same copies again into the same rows, with the links resolved as they are written.
  New("DELETE FROM journal WHERE id > 1; UPDATE sqlite_sequence SET seq = 1 WHERE name = "
      "'journal'");
  run_.ids = Identifiers();
  correspondence();
  LinkPlan plan(run_, ImportTables);
  ASSERT_FALSE(plan.ForCopy("journal", "journal").empty());
  EXPECT_EQ(copy(&plan), late);
  EXPECT_NE(late.find("|1000|integer|3000|integer"), std::string::npos) << late;
}

}  // namespace
}  // namespace motrek
