#include "cmd/motrek/observe/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/motrek/mapping/funcrules.h"
#include "cmd/motrek/mapping/table.h"
#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/run/import_fixture_test.h"
#include "cmd/motrek/run/reconcile.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

// A copy of old vehicles that meets every kind of event: an unknown category letter, a date
// that is no date, a model name to add, and rows dropped for an empty branch.
// clang-format off
const std::vector<Rule> kRules = {
    {.Src = "id", .Flags = RuleReadOnly},
    {.Src = "regsig", .Dest = "regsign"},
    {.Src = "cat", .Dest = "category", .Fn = StrToCombo, .Link = "category"},
    {.Src = "mark", .Dest = "model", .Fn = StrToRef, .Link = "models"},
    {.Src = "regdate", .Fn = Date},
    {.Src = "branch", .Fn = StrToRefSkip, .Link = "branches"},
};
// clang-format on

class ReportTest : public MigrationTest {
 protected:
  void SetUp() override {
    MigrationTest::SetUp();
    run_.observers.Add(&report_);
    run_.observers.Add(&reconciler_);
    run_.log.SetObserver(&run_.observers);
    Options options;
    options.db = "old.db";
    report_.Start(options, dir_ / "old.db", dir_.path());
    Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, regsig TEXT, cat TEXT, mark TEXT, "
        "regdate TEXT, branch TEXT);"
        "INSERT INTO cars VALUES (1, 'A', 'B', 'GAZ', '2020-01-02', 'North');"
        "INSERT INTO cars VALUES (2, 'B', 'Q', 'GAZ', '02.01.2020', 'North');"
        "INSERT INTO cars VALUES (3, 'C', 'Q', 'UAZ', '', '');"
        "INSERT INTO cars VALUES (4, 'D', 'Z', 'UAZ', 'yesterday', 'South');");
  }

  nlohmann::json json() { return nlohmann::json::parse(report::Encode(report_.data())); }

  // As the run sequence ends the report.
  void finish(const std::string& dir) {
    run_.observers.StageEnd();
    report_.Finish(run_.target_db_path);
    report::Write(report_.data(), dir);
  }

  testing::TempDir dir_;
  report::Collector report_;
  Reconciler reconciler_{run_, report_, true};
};

TEST_F(ReportTest, CopyFigures) {
  ImportTable(run_, "cars", "cars", kRules);
  run_.observers.StageEnd();
  const report::Data& d = report_.data();

  ASSERT_EQ(d.copies.size(), 1u);
  const report::Copy& c = d.copies[0];
  EXPECT_EQ(c.read, 4);
  EXPECT_EQ(c.written, 3);
  EXPECT_EQ(c.skipped, 1);
  EXPECT_TRUE(c.finished);
  nlohmann::json j = json();
  EXPECT_EQ(j["tables"][0]["skipped"], nlohmann::json::parse(R"([{"reason":"StrToRefSkip: branch",
      "conversion":"StrToRefSkip","column":"branch","count":1,"old_ids":["3"],
      "values":[{"value":"","count":1,"old_ids":["3"]}],
      "other_values":{"count":0,"old_ids":[]}}])"));
  EXPECT_EQ(j["unknown_combo_values"][0]["combo"], "category");
  EXPECT_EQ(j["unknown_combo_values"][0]["rows"], 3);
  EXPECT_EQ(j["unknown_combo_values"][0]["values"],
            nlohmann::json::parse(R"([{"value":"Q","count":2,"old_ids":["2","3"]},
                                      {"value":"Z","count":1,"old_ids":["4"]}])"));
  EXPECT_EQ(j["dates_left_unconverted"][0]["values"],
            nlohmann::json::parse(R"([{"value":"02.01.2020","count":1,"old_ids":["2"]},
                                      {"value":"yesterday","count":1,"old_ids":["4"]}])"));
  // Reference names: the skipped row's model was added before its branch dropped it.
  EXPECT_EQ(j["references_added"],
            nlohmann::json::parse(R"([{"table":"branches","rows_added":2,"names":["North","South"]},
                                      {"table":"models","rows_added":2,"names":["GAZ","UAZ"]}])"));
  // Every table the copy wrote adds up, and every old id is accounted for.
  EXPECT_EQ(d.mismatches, std::vector<std::string>{});
  std::string counts;
  for (const auto& t : j["reconciliation"]["target_tables"]) {
    counts += t["table"].get<std::string>() + " " +
              std::to_string(t["after"].get<int>() - t["before"].get<int>()) + "=" +
              std::to_string(t["written"].get<int>()) + (t["ok"] ? " ok\n" : " bad\n");
  }
  EXPECT_EQ(counts, "cars 3=3 ok\nmodels 2=2 ok\nbranches 2=2 ok\n");
}

TEST_F(ReportTest, TriggerThatDropsARowIsAMismatch) {
  New("CREATE TRIGGER eat AFTER INSERT ON cars WHEN NEW.regsign = 'B' "
      "BEGIN DELETE FROM cars WHERE id = NEW.id; END;");
  ImportTable(run_, "cars", "cars", kRules);
  run_.observers.StageEnd();
  EXPECT_EQ(
      report_.data().mismatches,
      std::vector<std::string>{"Импорт таблицы cars, таблица cars: было 0, стало 2, записано 3"});
  EXPECT_FALSE(json()["reconciliation"]["target_tables"][0]["ok"]);
}

// Old data with a different wrong value in every one of many rows: the report keeps the full
// counts, the first values with theirs, and a few old ids of each, so its memory and its
// size stay the same however many rows there are.
TEST_F(ReportTest, ManySkippedRowsAndUnknownValuesKeepTheReportBounded) {
  const Rule& combo = kRules[2];
  const Rule& branch = kRules[5];
  const int64_t kRows = 300000;
  report_.CopyBegin("cars", "cars", true);
  for (int64_t i = 1; i <= kRows; ++i) {
    std::string id = std::to_string(i);
    report_.RowRead(id);
    std::string value = "c" + id, skipped = "b" + id;
    report_.UnknownCombo({.old_table = "cars",
                          .column = combo.Src,
                          .target_column = combo.Dest,
                          .conversion = ConversionName(combo),
                          .combo = combo.Link,
                          .value = value});
    report_.RowSkipped({.conversion = ConversionName(branch), .column = branch.Src, .value = skipped});
  }
  report_.StageEnd();

  const report::Data& d = report_.data();
  const report::Copy& c = d.copies.at(0);
  EXPECT_EQ(c.skipped, kRows);
  ASSERT_EQ(c.skips.size(), 1u);
  const report::SkipReason& reason = c.skips.begin()->second;
  EXPECT_EQ(reason.rows.count, kRows);
  EXPECT_EQ(reason.rows.old_ids,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  for (const report::Values* values : {&reason.values, &d.unknown_combos.begin()->second.values}) {
    EXPECT_EQ(values->kept.size(), report::Values::kValues);
    EXPECT_EQ(values->Rows(), kRows);
    EXPECT_EQ(values->others.count, kRows - static_cast<int64_t>(report::Values::kValues));
    EXPECT_EQ(values->others.old_ids.front(), "1001");
    EXPECT_EQ(values->others.old_ids.size(), report::Sample::kIds);
  }
  std::string text = report::Encode(d);
  EXPECT_LT(text.size(), 512u * 1024) << "the report grows with the rows";
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["unknown_combo_values"][0]["other_values"]["count"], kRows - 1000);
  EXPECT_EQ(j["tables"][0]["skipped"][0]["count"], kRows);
}

TEST_F(ReportTest, RepeatedOldIdsAreAMismatch) {
  Old("CREATE TABLE rbm (id INTEGER, regsig TEXT);"
      "INSERT INTO rbm VALUES (7, 'A'), (7, 'B'), (8, 'C');");
  ImportTable(run_, "rbm", "cars",
              {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "regsig", .Dest = "regsign"}});
  EXPECT_EQ(
      report_.data().mismatches,
      std::vector<std::string>{"rbm: 3 строк с соответствием, но 2 разных id: id повторяются"});
}

TEST_F(ReportTest, FailureInAConversionNamesRowColumnAndValue) {
  std::vector<Rule> rules = kRules;
  rules.push_back({.Src = "regsig", .Dest = "ecoclass", .Fn = StrToCombo, .Link = "нет"});
  Old("DELETE FROM cars WHERE id = 1");
  EXPECT_THROW(ImportTable(run_, "cars", "cars", rules), RunEnded);
  testing::TempDir dir;
  finish(dir.path());
  nlohmann::json run = nlohmann::json::parse(testing::ReadFile(dir / "motrek-report.json"))["run"];
  EXPECT_EQ(run["outcome"], "failed");
  EXPECT_EQ(run["failure"], nlohmann::json::parse(R"({"message":"ОШИБКА: неизвестный комбо нет",
      "stage":"Импорт таблицы cars","old_table":"cars","old_id":"2","column":"regsig",
      "value":"B"})"));
  // Rows written before the failure are counted, and their table still adds up.
  EXPECT_EQ(report_.data().copies[0].written, 0);
  EXPECT_FALSE(report_.data().copies[0].finished);
  EXPECT_EQ(report_.data().mismatches, std::vector<std::string>{});
}

TEST_F(ReportTest, DatabaseFailureNamesTheColumnItsMessageNames) {
  std::vector<Rule> rules = kRules;
  rules.push_back({.Src = "regsig", .Dest = "nosuch"});
  try {
    ImportTable(run_, "cars", "cars", rules);
    ADD_FAILURE() << "the copy must fail";
  } catch (const sys::Failure& e) {
    EXPECT_THROW(run_.log.Err(e), RunEnded);
  }
  run_.observers.StageEnd();
  EXPECT_EQ(report_.data().message, "ОШИБКА: table cars has no column named nosuch");
  EXPECT_EQ(json()["run"]["failure"]["column"], "nosuch");
  EXPECT_EQ(json()["run"]["failure"]["old_id"], "1");
}

}  // namespace
}  // namespace motrek
