/*
 * Checks what a run leaves in its report: the counts, the reconciliation, the codes of failures,
 * the advice on the next step and the escaping on the page. The ReportTest cases attach a
 * Collector and a Reconciler to a run as observers, then either copy a small old table with
 * ImportTable or call the collector's event methods directly, and compare the collected Data or
 * its JSON with the expected figures. An event belongs to the table and row announced before it,
 * so the order of calls matters. The remaining tests need no run and fill Data or pass messages by
 * hand.
 */
#include "cmd/motrek/observe/report.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/motrek/mapping/conversions.h"
#include "cmd/motrek/mapping/table.h"
#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/observe/next_step.h"
#include "cmd/motrek/observe/reasons.h"
#include "cmd/motrek/observe/report_file.h"
#include "cmd/motrek/observe/report_html.h"
#include "cmd/motrek/observe/report_json.h"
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
  // Attaches both observers before anything is copied, since events sent earlier would be missing
  // from the figures. Of the four old cars, row 1 converts fully, rows 2 and 3 have the unknown
  // category Q, row 4 has the unknown Z, and row 3 also has an empty branch, which drops it.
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

  // Parses the encoded report back, so the tests compare values and not layout. Each call encodes
  // the data as it stands at that moment.
  nlohmann::json json() { return nlohmann::json::parse(report::Encode(report_.data())); }

  // As the run sequence ends the report.
  void finish(const std::string& dir) {
    // The stage is closed first and the collector finished next, so that Write puts the final
    // state into the files.
    run_.observers.StageEnd();
    report_.Finish(run_.target_db_path);
    report::Write(report_.data(), dir);
  }

  testing::TempDir dir_;
  report::Collector report_;
  // Declared after report_, which its constructor takes: members are built in the order of their
  // declaration.
  Reconciler reconciler_{run_, report_, true};
};

// Follows the four rows of SetUp through the whole rule list: four read, row 3 skipped, three
// written.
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
  // An empty value is listed like any other, as "" with its count. The one distinct value fits in
  // the list, so "other_values" is present but zero.
  EXPECT_EQ(j["tables"][0]["skipped"], nlohmann::json::parse(R"([{"reason":"StrToRefSkip: branch",
      "code":"skip.empty_reference",
      "text":"Столбец branch пуст, а без этой ссылки на справочник запись не создаётся: строка не перенесена.",
      "conversion":"StrToRefSkip","column":"branch","count":1,"old_ids":["3"],
      "values":[{"value":"","count":1,"old_ids":["3"]}],
      "other_values":{"count":0,"old_ids":[]}}])"));
  EXPECT_EQ(j["unknown_combo_values"][0]["combo"], "category");
  // Q in rows 2 and 3 and Z in row 4 make three. Row 3 counts although it is not written, because
  // the category rule stands before the branch rule that drops it.
  EXPECT_EQ(j["unknown_combo_values"][0]["rows"], 3);
  // What was stored in place of each value: 0 for a combo value, the text as read for a date.
  EXPECT_EQ(j["unknown_combo_values"][0]["code"], "unknown.combo_value");
  EXPECT_EQ(j["unknown_combo_values"][0]["values"],
            nlohmann::json::parse(R"([{"value":"Q","count":2,"old_ids":["2","3"],"stored":"0"},
                                      {"value":"Z","count":1,"old_ids":["4"],"stored":"0"}])"));
  EXPECT_EQ(j["dates_left_unconverted"][0]["code"], "date.unconverted");
  // Row 1's date was converted and row 3's empty one is not reported, so two values are left.
  EXPECT_EQ(j["dates_left_unconverted"][0]["values"],
            nlohmann::json::parse(R"([{"value":"02.01.2020","count":1,"old_ids":["2"],
                                       "stored":"02.01.2020"},
                                      {"value":"yesterday","count":1,"old_ids":["4"],
                                       "stored":"yesterday"}])"));
  // Reference names: the skipped row's model was added before its branch dropped it.
  EXPECT_EQ(j["references_added"],
            nlohmann::json::parse(R"([{"table":"branches","rows_added":2,"names":["North","South"]},
                                      {"table":"models","rows_added":2,"names":["GAZ","UAZ"]}])"));
  // Every table the copy wrote adds up, and every old id is accounted for.
  EXPECT_EQ(d.mismatches, std::vector<std::string>{});
  // All tables go into one string, so a single comparison checks their order, growth and written
  // counts, and a failure shows them together.
  std::string counts;
  for (const auto& t : j["reconciliation"]["target_tables"]) {
    counts += t["table"].get<std::string>() + " " +
              std::to_string(t["after"].get<int>() - t["before"].get<int>()) + "=" +
              std::to_string(t["written"].get<int>()) + (t["ok"] ? " ok\n" : " bad\n");
  }
  EXPECT_EQ(counts, "cars 3=3 ok\nmodels 2=2 ok\nbranches 2=2 ok\n");
}

// The trigger deletes the car with sign B right after its insert. The copy still counts three rows
// written while the table grows by two, which only a comparison with the table's own size can
// reveal.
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
  // Taken by position: index 2 is the category rule and index 5 the branch rule, so a change in
  // the order of kRules has to be followed here.
  const Rule& combo = kRules[2];
  const Rule& branch = kRules[5];
  const int64_t kRows = 300000;
  // The events go straight to the collector without a database copy, in the order a copy would
  // send them: the copy begins, then each row is announced before what happened to it.
  report_.CopyBegin("cars", "cars", true);
  for (int64_t i = 1; i <= kRows; ++i) {
    std::string id = std::to_string(i);
    report_.RowRead(id);
    // The id makes every value distinct ("c1", "c2", ...), so without a limit each row would add
    // an entry to both lists.
    std::string value = "c" + id, skipped = "b" + id;
    report_.UnknownCombo({.old_table = "cars",
                          .column = combo.Src,
                          .target_column = combo.Dest,
                          .conversion = ConversionName(combo),
                          .combo = combo.Link,
                          .value = value});
    report_.RowSkipped(
        {.conversion = ConversionName(branch), .column = branch.Src, .value = skipped});
  }
  report_.StageEnd();

  const report::Data& d = report_.data();
  const report::Copy& c = d.copies.at(0);
  EXPECT_EQ(c.skipped, kRows);
  // The rows share one conversion and column, so they fall under a single reason however much
  // their values differ.
  ASSERT_EQ(c.skips.size(), 1u);
  const report::SkipReason& reason = c.skips.begin()->second;
  EXPECT_EQ(reason.rows.count, kRows);
  std::vector<std::string> first;
  // The sample keeps the ids that came first, here 1 to 20, while the count beside it runs on to
  // 300,000.
  for (int i = 1; i <= 20; ++i) first.push_back(std::to_string(i));
  EXPECT_EQ(reason.rows.old_ids, first);
  for (const report::Values* values : {&reason.values, &d.unknown_combos.begin()->second.values}) {
    // The first 1,000 distinct values are kept and the remaining 299,000 are only counted, so the
    // first id among the others is 1001. Rows() adds both parts and still gives the full 300,000.
    EXPECT_EQ(values->kept.size(), report::Values::kValues);
    EXPECT_EQ(values->Rows(), kRows);
    EXPECT_EQ(values->others.count, kRows - static_cast<int64_t>(report::Values::kValues));
    EXPECT_EQ(values->others.old_ids.front(), "1001");
    EXPECT_EQ(values->others.old_ids.size(), report::Sample::kIds);
  }
  std::string text = report::Encode(d);
  // The bound is 524,288 bytes. Even two bytes for each of the 300,000 rows would pass it, so the
  // check fails as soon as something is written per row.
  EXPECT_LT(text.size(), 512u * 1024) << "the report grows with the rows";
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["unknown_combo_values"][0]["other_values"]["count"], kRows - 1000);
  EXPECT_EQ(j["tables"][0]["skipped"][0]["count"], kRows);
}

TEST_F(ReportTest, RepeatedOldIdsAreAMismatch) {
  // The id column has no PRIMARY KEY here, which lets the database accept 7 twice. Three rows get
  // a new id but only two old ids are distinct, and that difference is the mismatch.
  Old("CREATE TABLE rbm (id INTEGER, regsig TEXT);"
      "INSERT INTO rbm VALUES (7, 'A'), (7, 'B'), (8, 'C');");
  ImportTable(run_, "rbm", "cars",
              {{.Src = "id", .Flags = RuleReadOnly}, {.Src = "regsig", .Dest = "regsign"}});
  EXPECT_EQ(
      report_.data().mismatches,
      std::vector<std::string>{"rbm: 3 строк с соответствием, но 2 разных id: id повторяются"});
}

// The extra rule asks for a combo that does not exist, so the copy ends while converting its first
// row. The report must then name that row, the column and the value being converted.
TEST_F(ReportTest, FailureInAConversionNamesRowColumnAndValue) {
  std::vector<Rule> rules = kRules;
  rules.push_back({.Src = "regsig", .Dest = "ecoclass", .Fn = StrToCombo, .Link = "нет"});
  // With row 1 gone the first row read has id 2 and sign B, so the expected "old_id" is the id
  // itself and cannot be mistaken for a row's position.
  Old("DELETE FROM cars WHERE id = 1");
  EXPECT_THROW(ImportTable(run_, "cars", "cars", rules), RunEnded);
  testing::TempDir dir;
  finish(dir.path());
  // Reads the file from disk and not json(), so this also covers finish and Write after a run that
  // failed.
  nlohmann::json run = nlohmann::json::parse(testing::ReadFile(dir / "motrek-report.json"))["run"];
  EXPECT_EQ(run["outcome"], "failed");
  EXPECT_EQ(run["failure"], nlohmann::json::parse(R"({"message":"ОШИБКА: неизвестный комбо нет",
      "code":"run.unknown_combo",
      "text":"В описании базы нет справочника, который требует правило переноса.",
      "stage":"Импорт таблицы cars","old_table":"cars","old_id":"2","column":"regsig",
      "value":"B"})"));
  // Rows written before the failure are counted, and their table still adds up.
  EXPECT_EQ(report_.data().copies[0].written, 0);
  EXPECT_FALSE(report_.data().copies[0].finished);
  EXPECT_EQ(report_.data().mismatches, std::vector<std::string>{});
}

// Here each conversion succeeds and the insert fails, because the target has no such column. The
// column in the report must therefore come from the text of the database's message.
TEST_F(ReportTest, DatabaseFailureNamesTheColumnItsMessageNames) {
  std::vector<Rule> rules = kRules;
  rules.push_back({.Src = "regsig", .Dest = "nosuch"});
  try {
    ImportTable(run_, "cars", "cars", rules);
    ADD_FAILURE() << "the copy must fail";
  } catch (const sys::Failure& e) {
    // ImportTable lets the database failure out as it is. Passing it to the log's Err ends the run
    // with RunEnded, and the log's observer brings the message to the report.
    EXPECT_THROW(run_.log.Err(e), RunEnded);
  }
  run_.observers.StageEnd();
  EXPECT_EQ(report_.data().message, "ОШИБКА: table cars has no column named nosuch");
  EXPECT_EQ(json()["run"]["failure"]["column"], "nosuch");
  // The insert of the first row already fails, so the failure carries id 1.
  EXPECT_EQ(json()["run"]["failure"]["old_id"], "1");
}

// Every attachment listed ends in one group, and a run that stops leaves the rest "not
// reached"; the groups' figures count only what the database kept.
TEST_F(ReportTest, AttachmentsAddUpToWhatWasListed) {
  // A reference to the collector's own data, so the values set through it below change what the
  // report counts.
  report::Data& d = report_.data();
  report_.StageBegin({.name = "Переносим фотографии и документы", .tables = {}});
  report_.AttachmentsBegin(dir_.path());
  // Set by hand, since no photo database is listed here. Only five attachments are announced
  // below, so the sixth is never reached.
  d.attachments.listed = 6;
  // Announces the table and the id first, because calls such as PhotoStored and AttachmentEmpty do
  // not name the attachment they are about.
  auto attachment = [&](const std::string& id) {
    report_.OldTable("cars_ph");
    report_.RowRead(id);
  };
  attachment("1");
  report_.PhotoStored(10);
  attachment("2");
  // Attachment 2 is both without an owner and stored as a document. It must end in the "without
  // owner" group alone, or the groups would add up to more than was listed.
  report_.AttachmentWithoutOwner();
  report_.DocumentStored("doccars", 20);
  attachment("3");
  report_.PhotoFailed({.table = "cars",
                       .id = "3",
                       .title = "Снимок",
                       .source_file = "C:\\Фото\\3.jpg",
                       .reason = "Premature end of JPEG file",
                       .kept_as = "motrek-failed-attachments/cars_ph-3-Снимок.jpg"});
  attachment("4");
  report_.AttachmentEmpty();
  // Fixes the outcome of attachments 1 to 4; the rollback further down takes back only what came
  // after it.
  report_.Committed();
  attachment("5");
  report_.PhotoStored(30);
  report_.RolledBack();  // photo 5 is not in the database

  // Builds the groups afresh from d on each call, so the same lambda serves again after d is
  // changed below.
  auto counts = [&] {
    std::map<std::string, int64_t> out;
    for (const report::AttachmentGroup& g : report::AttachmentGroups(d)) out[g.code] = g.count;
    return out;
  };
  report_.Failed("ОШИБКА: database or disk is full");
  report_.Finish("app.db");
  // 1 + 1 + 1 + 1 + 0 + 2 gives the 6 listed. The two not reached are photo 5, whose storing was
  // rolled back, and the sixth, which was never announced.
  EXPECT_EQ(counts(), (std::map<std::string, int64_t>{{"attachment.stored", 1},
                                                      {"attachment.without_owner", 1},
                                                      {"attachment.failed", 1},
                                                      {"attachment.empty", 1},
                                                      {"attachment.already_stored", 0},
                                                      {"attachment.not_reached", 2}}));
  EXPECT_TRUE(report::AttachmentsSound(d));
  nlohmann::json a = json()["attachments"];
  EXPECT_EQ(a["groups"][1]["by_table"], nlohmann::json::parse(R"([{"table":"cars_ph",
      "count":1,"old_ids":["2"]}])"));
  EXPECT_EQ(a["failed"][0], nlohmann::json::parse(R"({"table":"cars_ph","id":"3",
      "title":"Снимок","source_file":"C:\\Фото\\3.jpg","reason":"Premature end of JPEG file",
      "code":"photo.truncated",
      "text":"Файл снимка обрезан: данные кончаются раньше изображения.",
      "kept_as":"motrek-failed-attachments/cars_ph-3-Снимок.jpg","keep_error":null})"));
  EXPECT_EQ(json()["run"]["failure"]["code"], "run.disk_full");

  // A finished run has no "not reached": the groups must add up to the listed count.
  d.failed = false;
  // The four settled attachments no longer match the six listed, and this alone makes the whole
  // reconciliation unsound.
  EXPECT_FALSE(report::AttachmentsSound(d));
  EXPECT_FALSE(report::ReconciliationSound(d));
  d.attachments.listed = 4;
  EXPECT_TRUE(report::AttachmentsSound(d));
  // The group is left out entirely here, unlike "already stored", which stayed in the list above
  // with a count of zero.
  EXPECT_EQ(counts().count("attachment.not_reached"), 0u);
}

// The codes are found from phrases within a message, so the samples carry varying details such as
// column names, ids, sizes and trailing text. A message that fits no phrase still gets a code,
// "run.other".
TEST(ReportReasonsTest, FailuresHaveStableCodes) {
  const struct {
    std::string message, signal, code;
  } cases[] = {
      {"ОШИБКА: Импорт прерван сигналом SIGINT", "SIGINT", "run.interrupted"},
      {"ОШИБКА: database is locked", "", "run.database_locked"},
      {"ОШИБКА: database or disk is full; вместе с ней ...", "", "run.disk_full"},
      {"ОШИБКА: attempt to write a readonly database", "", "run.read_only"},
      {"ОШИБКА: no such column: vin", "", "run.schema_mismatch"},
      {"ОШИБКА: UNIQUE constraint failed: cars.id", "", "run.constraint"},
      {"ОШИБКА: file is not a database", "", "run.damaged_database"},
      {"ОШИБКА: неизвестный комбо нет", "", "run.unknown_combo"},
      {"ОШИБКА: неизвестная insure АТС cars id:5", "", "run.unknown_vehicle"},
      {"ОШИБКА: Исходная БД /x.photo с фотографиями не найдена", "", "run.file_missing"},
      {"ОШИБКА: что-то иное", "", "run.other"},
  };
  for (const auto& c : cases) {
    report::Reason why = report::FailureReason(c.message, c.signal);
    EXPECT_EQ(why.code, c.code) << c.message;
    // The text is shown as a sentence, so every reason must end with a full stop, the fallback
    // included.
    EXPECT_TRUE(why.text.ends_with(".")) << why.text;
  }
  const std::pair<std::string, std::string> photos[] = {
      {"Premature end of JPEG file", "photo.truncated"},
      {"Not a JPEG file: starts with 0x89 0x50", "photo.not_jpeg"},
      {"JPEG image of 65000x65000 pixels exceeds the limit of 100 million pixels",
       "photo.too_large"},
      {"Insufficient memory for a JPEG image of 9000x9000 pixels", "photo.out_of_memory"},
      {"Corrupt JPEG data: bad Huffman code", "photo.damaged"},
      {"Unsupported JPEG color space with 2 components", "photo.unsupported"},
      {"disk I/O error", "photo.unreadable"},
  };
  // Messages about a picture have their own set of codes, apart from those of a failed run.
  for (const auto& [reason, code] : photos) {
    EXPECT_EQ(report::PhotoFailureReason(reason).code, code) << reason;
  }
}

// The next step: nothing after a completed run; after one that stopped in the records, start
// over from the backup with -b, or from the administrator's own copy when there is none;
// after one that stopped in the attachments, only they are left, with -i.
TEST(ReportNextStepTest, FollowsTheWayTheRunEnded) {
  // Each case is one way to end; "expect" is a fragment the advice must contain, and an empty one
  // means no advice at all. The fifth case stops before the attachments began, yet leads to -i
  // because the run itself was started with -i.
  const struct {
    bool finished, failed, b, i, attachments_ran;
    std::string signal, expect;
  } cases[] = {
      {true, false, false, false, true, "", ""},
      {true, true, true, false, false, "", "снова с ключом -b"},
      {true, true, false, false, false, "", "без -b"},
      {true, true, true, false, true, "SIGTERM", "ключом -i"},
      {true, true, false, true, false, "", "ключом -i"},
      {false, false, true, false, false, "", "оборвался"},
  };
  for (const auto& c : cases) {
    report::Data d;
    d.finished = c.finished;
    d.failed = c.failed;
    d.options.b = c.b;
    d.options.i = c.i;
    d.attachments.ran = c.attachments_ran;
    d.interrupted = c.signal;
    std::string next = report::NextStep(d);
    if (c.expect.empty()) {
      EXPECT_EQ(next, "");
    } else {
      EXPECT_NE(next.find(c.expect), std::string::npos) << next;
    }
    // The call to remove the cause must open the advice after a failure of its own, at position 0,
    // and be absent otherwise: a run stopped by a signal or cut off has no cause to remove.
    EXPECT_EQ(next.find("Устраните"), c.failed && c.signal.empty() ? 0u : std::string::npos)
        << next;
  }
}

// Old data is hostile: whatever it holds reaches the page as text, never as markup, and
// bytes that are no UTF-8 as replacement characters.
TEST(ReportHtmlTest, EscapesEverythingFromTheData) {
  EXPECT_EQ(report::EscapeHtml("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // The control character and the byte that is not UTF-8 each become one replacement character,
  // while the line break stays.
  EXPECT_EQ(report::EscapeHtml("Ёж\x01\xff\n"), "Ёж\uFFFD\uFFFD\n");

  report::Data d;
  d.finished = d.failed = true;
  // It first closes a table cell and then opens a script, so it would break out of the table
  // wherever it were written unescaped.
  const std::string hostile = "</td><script>alert(1)</script>";
  d.message = "ОШИБКА: " + hostile;
  d.failure = {.stage = hostile,
               .old_table = hostile,
               .old_id = hostile,
               .column = hostile,
               .value = hostile};
  d.old_db = hostile;
  d.options.db = hostile;
  d.copies.push_back({.old_table = hostile, .target_table = hostile});
  d.copies[0].skips["x"] = {.conversion = hostile, .column = hostile};
  // The same text serves as value and as old id, so both places are covered.
  d.copies[0].skips["x"].values.Add(hostile, hostile);
  report::ValueCounts& combo = d.unknown_combos["x"];
  combo.old_table = combo.column = combo.target_column = combo.combo = hostile;
  combo.values.Add(hostile, hostile);
  d.refs_added[hostile] = {hostile};
  d.attachments.ran = true;
  d.attachments.failed.push_back({hostile, hostile, hostile});
  d.mismatches.push_back(hostile);
  d.stages.push_back({.name = hostile});
  d.counts.push_back({.stage = hostile, .table = hostile});
  std::string page = report::RenderHtml(d);
  // Searches the whole page, so the test also requires that the page has no script element of its
  // own.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("</td><script"), std::string::npos);
  // Without this check the test would also pass if the page simply left the data out.
  EXPECT_NE(page.find("&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace motrek
