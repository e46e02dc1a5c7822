/*
 * Runs Insure and TO over a few old vehicles and compares the target rows as text, one line per
 * row with "|" between the columns. No vehicle import comes first: SetUp fills the recorded
 * identifiers by hand, and the rows link through them. The later tests cover what happens when a
 * run breaks off: which rows stay, which row the failure is reported under and whether the counts
 * still agree.
 */
#include "cmd/motrek/mapping/insurance.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/motrek/observe/report.h"
#include "cmd/motrek/run/import_fixture_test.h"
#include "cmd/motrek/run/interrupt.h"
#include "cmd/motrek/run/reconcile.h"
#include "cmd/motrek/run/stage.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// Insure goes by position, not by name: number, end, premium, company, start.
const std::vector<std::string> kOsago = {"insnum", "insend", "insprem", "inscompany", "insdate"};
const std::vector<std::string> kKasko = {"insvnum", "insvend", "insvprem", "insvcompany",
                                         "insvdate"};
const std::vector<std::string> kGto = {"gcnum", "gcend"};

class InsuranceTest : public MigrationTest {
 protected:
  void SetUp() override {
    MigrationTest::SetUp();
    // The end dates of kind 1 are declared DATE, those of kind 2 are plain text.
    Old("CREATE TABLE cars (id INTEGER PRIMARY KEY, insnum TEXT, insend DATE, insprem, "
        "inscompany TEXT, insdate DATE, insvnum TEXT, insvend TEXT, insvprem, insvcompany TEXT, "
        "insvdate TEXT, gcnum TEXT, gcend DATE);"
        "CREATE TABLE rbm (id INTEGER PRIMARY KEY, insnum TEXT, insend DATE, insprem, "
        "inscompany TEXT, insdate DATE, gcnum TEXT, gcend DATE);");
    // Old identifiers repeat between the tables: vehicle 1 is 11 from "cars" but 21 from "rbm". An
    // identifier not listed here has no new one, and its row fails.
    run_.ids.IdsByTable["cars"] = {
        .Ids = {{"1", 11}, {"2", 12}, {"3", 13}, {"4", 14}}, .StartID = 11, .EndID = 14};
    run_.ids.IdsByTable["rbm"] = {.Ids = {{"1", 21}}, .StartID = 21, .EndID = 21};
  }

  testing::TempDir dir_;
};

TEST_F(InsuranceTest, NumberOrEndGivesARow) {
  // Vehicle 4 has a premium, an insurer and a start date but neither number nor end, so it gives
  // no row. Vehicle 5 holds NULLs, and NULL != '' is not true in SQL, so it is not selected
  // either; if it were, the import would fail, as 5 has no new identifier.
  Old(EncodeUTF8ToWindows1251(
      "INSERT INTO cars (id, insnum, insend, insprem, inscompany, insdate) VALUES "
      "(1, 'ХХХ 0001', '2024-12-31', '1500,5', 'Ингосстрах', '2024-01-01'),"
      "(2, '', '2025-03-01', 1500000.0, '', ''),"
      "(3, 'ААА 3', NULL, NULL, NULL, NULL),"
      "(4, '', '', '999', 'Ингосстрах', '2024-01-01');"
      "INSERT INTO cars (id) VALUES (5);"));
  Insure(run_, "cars", kOsago, 1);
  // Costs are stored in hundredths: '1500,5' becomes 150050 and 1500000.0 becomes 150000000. Dates
  // become digits, 2024-12-31 giving 20241231.
  EXPECT_EQ(Target("SELECT id, car, insuretype, number, end, cost, company, start, renew, comment "
                   "FROM insurance ORDER BY id"),
            "1|11|1|ХХХ 0001|20241231|150050|1|20240101|0|\n"
            "2|12|1||20250301|150000000|||0|\n"
            "3|13|1|ААА 3||0|||0|\n");
  // The empty insurer of vehicle 2 adds no company.
  EXPECT_EQ(Target("SELECT id, name FROM companies"), "1|Ингосстрах\n");
}

TEST_F(InsuranceTest, InsurerFoundOrAddedOnce) {
  New("INSERT INTO companies (name) VALUES ('Росгосстрах')");
  Old(EncodeUTF8ToWindows1251(
      "INSERT INTO cars (id, insnum, inscompany) VALUES (1, 'A', 'Ингосстрах'), "
      "(2, 'B', 'Ингосстрах'), (3, 'C', 'Росгосстрах'), (4, 'D', 'ингосстрах');"));
  Insure(run_, "cars", kOsago, 1);
  // The company present beforehand has identifier 1 and is reused for C. A adds number 2, which B
  // finds again, while D differs in the case of its first letter and so becomes company 3.
  EXPECT_EQ(Target("SELECT number, company FROM insurance ORDER BY id"), "A|2\nB|2\nC|1\nD|3\n");
  EXPECT_EQ(Target("SELECT id, name FROM companies ORDER BY id"),
            "1|Росгосстрах\n2|Ингосстрах\n3|ингосстрах\n");
}

TEST_F(InsuranceTest, KindsAndTablesInCallOrder) {
  Old("INSERT INTO cars (id, insnum, insvnum) VALUES (1, 'c1', 'c1v'), (2, 'c2', 'c2v');"
      "INSERT INTO rbm (id, insnum) VALUES (1, 'r1');");
  Insure(run_, "cars", kOsago, 1);
  Insure(run_, "cars", kKasko, 2);
  Insure(run_, "rbm", kOsago, 1);
  // Each call finishes its table before the next starts, so the rows are grouped by call and not
  // by vehicle. Vehicle 1 of "cars" has one row for each kind.
  EXPECT_EQ(Target("SELECT car, insuretype, number FROM insurance ORDER BY id"),
            "11|1|c1\n12|1|c2\n11|2|c1v\n12|2|c2v\n21|1|r1\n");
}

TEST_F(InsuranceTest, Inspections) {
  Old("INSERT INTO cars (id, gcnum, gcend) VALUES (1, 'G1', '2025-01-31'), (2, '', ''), "
      "(3, '', '2025-02-28');"
      "INSERT INTO rbm (id, gcnum) VALUES (1, 'R1');");
  TO(run_, "cars", kGto, 1);
  // The kind is stored as passed and not derived from the column names: these columns belong to
  // kind 1 in InspectionGroups, yet the row gets 4.
  TO(run_, "rbm", kGto, 4);
  EXPECT_EQ(Target("SELECT car, techinsptype, number, end, start, cost FROM techinsp ORDER BY id"),
            "11|1|G1|20250131||0\n13|1||20250228||0\n21|4|R1|||0\n");
}

TEST_F(InsuranceTest, VehicleWithoutNewIdentifier) {
  Old("INSERT INTO cars (id, insnum) VALUES (1, 'A'), (9, 'B');"
      "INSERT INTO rbm (id, gcnum) VALUES (3, 'R');");
  try {
    // Insure opens no batch itself; ImportInsurance does that around its groups. The row of
    // vehicle 1 is therefore already in the target when vehicle 9 fails.
    Insure(run_, "cars", kOsago, 1);
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "неизвестная insure АТС cars id:9");
  }
  EXPECT_EQ(Target("SELECT number FROM insurance"), "A\n");  // written before stays
  try {
    TO(run_, "rbm", kGto, 1);
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "неизвестная techinsp АТС rbm id:3");
  }
}

// A failure is reported under the row it was about, not the one read before it.
TEST_F(InsuranceTest, AFailureNamesItsRow) {
  report::Collector report;
  run_.observers.Add(&report);
  // The collector gets the rows from the observers and the error text from the log, so the log has
  // to be tied to the same observers.
  run_.log.SetObserver(&run_.observers);
  Old("INSERT INTO cars (id, insnum) VALUES (1, 'A'), (9, 'B');");
  ::testing::internal::CaptureStdout();
  try {
    Insure(run_, "cars", kOsago, 1);
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_THROW(run_.log.Err(e), RunEnded);  // as the run sequence reports it
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(report.data().failure.old_table, "cars");
  // The import tells RowRead before it looks up the new identifier, so 9 is already the current
  // row when the lookup fails.
  EXPECT_EQ(report.data().failure.old_id, "9");
  EXPECT_EQ(report.data().message, "ОШИБКА: неизвестная insure АТС cars id:9");
}

TEST_F(InsuranceTest, MissingOldColumn) {
  try {
    // The old "rbm" table lacks these columns, so the query itself fails, before a vehicle is
    // looked up. InsuranceGroups leaves this group out.
    Insure(run_, "rbm", {"insgnum", "insgend", "insgprem", "insgcompany", "insgdate"}, 4);
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "no such column: insgnum");
  }
}

// A stop asked for by a signal while a row is written: the row is committed, and counted, so
// the reconciliation of the stage adds up (before, after, written).
TEST_F(InsuranceTest, StopDuringTheImportCountsTheRowItCommitted) {
  Old("INSERT INTO cars (id, insnum, gcnum) VALUES (1, 'A', 'G1'), (2, 'B', 'G2'), (3, 'C', "
      "'G3');");
  const struct {
    const char* stage;
    const char* table;
    std::function<void(RunState&)> run;
  } cases[] = {
      {"Импорт страховок", "insurance", [](RunState& run) { Insure(run, "cars", kOsago, 1); }},
      {"Импорт ТО", "techinsp", [](RunState& run) { TO(run, "cars", kGto, 1); }},
  };
  for (const auto& c : cases) {
    report::Collector report;
    Reconciler reconciler(run_, report, true);
    Observers observers;
    observers.Add(&report);
    observers.Add(&reconciler);
    // The report and reconciler live for one round of the loop, so they are swapped into the run
    // here and out again before they are destroyed. Each case thus starts with empty counts.
    std::swap(run_.observers, observers);
    report.Start(Options{}, dir_ / "old.db", dir_.path());
    // Insure and TO do not announce a stage themselves, so the test does it in place of
    // ImportInsurance or ImportInspections.
    run_.observers.StageBegin({.name = c.stage, .tables = {c.table}});
    CatchInterrupts();
    // The signal comes while the second row is being written.
    struct Hook {
      std::string table;
      int rows = 0;
    } hook{c.table};
    // SQLite takes a plain function pointer here, so the lambda captures nothing and reaches its
    // counter through the argument. It fires inside the INSERT: the second row is still completed
    // and told to RowWritten before AfterRow ends the run, and the third is not written.
    sqlite3_update_hook(
        run_.target->conn().handle(),
        [](void* arg, int, const char*, const char* table, sqlite3_int64) {
          auto* h = static_cast<Hook*>(arg);
          if (h->table == table && ++h->rows == 2) sys::RaiseInterrupt("SIGINT");
        },
        &hook);
    {
      // The block destroys the batch before the stage is told to end, so the tables are in their
      // final state by then.
      StageBatch batch(run_);
      EXPECT_THROW(c.run(run_), RunEnded) << c.stage;
    }
    // The hook points at a local of this round, while the connection lives on, so it must be
    // removed here.
    sqlite3_update_hook(run_.target->conn().handle(), nullptr, nullptr);
    ForgetInterrupt();
    run_.observers.StageEnd();
    std::swap(run_.observers, observers);
    const report::TableCount& count = report.data().counts.at(0);
    EXPECT_EQ(count.after - count.before, 2) << c.stage;
    EXPECT_EQ(count.written, 2) << c.stage;
    EXPECT_EQ(report.data().mismatches, std::vector<std::string>{}) << c.stage;
  }
}

}  // namespace
}  // namespace motrek
