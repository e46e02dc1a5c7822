// What a run says at its end: the verdict with its remarks on the page's first box and in one
// console line, the report written at the start that claims nothing, the table of figures in
// any terminal width, and the page as it prints.

#include "cmd/motrek/observe/run_end.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cmd/motrek/observe/console.h"
#include "cmd/motrek/observe/report.h"
#include "cmd/motrek/observe/report_html.h"
#include "cmd/motrek/testing/tool.h"

namespace motrek {
namespace {

using Json = nlohmann::json;
using testing::ReadFile;
using testing::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A completed run of 50,000 vehicles with every kind of remark, as the figures were seen.
report::Data withRemarks() {
  report::Data d;
  d.finished = true;
  d.started = "2026-12-16T04:30:00Z";
  d.started_local = "2026-12-16 07:30:00 (UTC+03:00)";
  d.copies.push_back({.old_table = "cars",
                      .target_table = "cars",
                      .read = 50000,
                      .written = 50000,
                      .seconds = 41.27});
  d.copies.push_back({.old_table = "drivers",
                      .target_table = "shtat",
                      .read = 61200,
                      .written = 48718,
                      .skipped = 12482,
                      .seconds = 12.07});
  report::ValueCounts& combo = d.unknown_combos["cars.eco>eco"];
  for (int i = 0; i < 38533; ++i) combo.values.Add("Z", "1");
  report::ValueCounts& date = d.dates_kept["cars.regdate>regdate"];
  for (int i = 0; i < 62082; ++i) date.values.Add("31.02", "1");
  d.attachments.ran = true;
  d.attachments.listed = 3;
  d.attachments.photos = 2;
  d.attachments.stored.Add("cars_ph", "1");
  d.attachments.stored.Add("cars_ph", "2");
  d.attachments.failed.push_back({"cars_ph", "3", "Unsupported JPEG process"});
  d.groups.push_back(
      {.target_table = "insurance", .old_table = "cars", .kind = 1, .written = 1234567});
  d.warnings = 3962;
  d.seconds = 75;
  return d;
}

TEST(RunEndTest, CompletedRunWithRemarksSaysEachCountFirst) {
  report::Data d = withRemarks();
  EXPECT_EQ(report::Verdict(d), "completed_with_remarks");
  EXPECT_EQ(report::RemarksLine(d),
            "Импорт завершён с замечаниями: пропущено строк: 12 482; неизвестных значений "
            "записано как 0: 38 533; дат оставлено без преобразования: 62 082; вложений не "
            "перенесено: 1 (подробно в отчёте)\n");

  // The first box, before any section: the title and each count, linked to its section.
  std::string page = report::RenderHtml(d);
  size_t box = page.find("<section class=\"verdict warn\"");
  size_t box_end = page.find("</section>", box);
  ASSERT_NE(box, std::string::npos) << page;
  std::string first = page.substr(box, box_end - box);
  EXPECT_TRUE(contains(first, "Импорт завершён с замечаниями")) << first;
  for (const auto& [anchor, count] :
       std::vector<std::pair<std::string, std::string>>{{"skipped", "12\u202f482"},
                                                        {"unknown", "38\u202f533"},
                                                        {"unknown", "62\u202f082"},
                                                        {"attachments-failed", "1"}}) {
    EXPECT_TRUE(std::regex_search(
        first, std::regex("<a href=\"#" + anchor + "\">[^<]*: " + count + "</a>")))
        << anchor << "\n"
        << first;
    EXPECT_TRUE(contains(page, "id=\"" + anchor + "\"")) << anchor;
  }

  // Nothing to remark: the plain verdict, no list.
  report::Data clean;
  clean.finished = true;
  EXPECT_EQ(report::Verdict(clean), "completed");
  EXPECT_EQ(report::RemarksLine(clean), "");
  EXPECT_FALSE(contains(report::RenderHtml(clean), "class=\"remarks\""));
  // A failed run is no completed one, whatever it skipped.
  d.failed = true;
  EXPECT_EQ(report::Verdict(d), "failed");
  EXPECT_EQ(report::RemarksLine(d), "");
}

// The report a run writes at its start stays if the run is killed: it says the run has not
// ended and claims neither a sound reconciliation nor rows that were not skipped.
TEST(RunEndTest, ReportWrittenAtTheStartClaimsNothing) {
  TempDir dir;
  report::Collector collector;
  Options options;
  options.db = dir / "avto.db";
  collector.Start(options, dir / "avto.db", dir.path());
  Json j = Json::parse(ReadFile(dir / "motrek-report.json"));
  EXPECT_EQ(j["run"]["outcome"], "running");
  EXPECT_EQ(j["run"]["verdict"], "running");
  EXPECT_TRUE(j["run"]["reconciliation_sound"].is_null()) << j["run"].dump();
  EXPECT_TRUE(j["reconciliation"]["sound"].is_null());
  std::string page = ReadFile(dir / "motrek-report.html");
  EXPECT_TRUE(contains(page, "Импорт не закончен: отчёт записан в начале запуска")) << page;
  for (const char* claim : {"Сверка сошлась", "Ни одна строка не пропущена",
                            "Все значения преобразованы", "Расхождений нет"}) {
    EXPECT_FALSE(contains(page, claim)) << claim;
  }
  EXPECT_TRUE(contains(page, "запуск оборвался")) << page;
}

// The page prints on A4, and its times are the local ones beside UTC.
TEST(RunEndTest, PagePrintsOnA4WithLocalTime) {
  TempDir dir;
  report::Collector collector;
  collector.Start(Options{}, dir / "avto.db", dir.path());
  collector.Finish("");
  const report::Data& d = collector.data();
  EXPECT_TRUE(std::regex_match(
      d.started_local, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(UTC[+-]\d\d:\d\d\))")))
      << d.started_local;
  std::string page = report::RenderHtml(d);
  EXPECT_TRUE(contains(page, "@page{size:A4")) << page;
  EXPECT_TRUE(contains(page, "Начало: " + d.started_local + ", ")) << page;
  EXPECT_TRUE(contains(page, " UTC</span>")) << page;
}

// The numbers the table holds, each whole: groups of digits as the status line writes them.
std::vector<std::string> numbersOf(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex kNumber(R"(\d{1,3}( \d{3})*(,\d)?)");
  for (std::sregex_iterator it(text.begin(), text.end(), kNumber), end; it != end; ++it) {
    out.push_back(it->str());
  }
  return out;
}

// From 40 to 160 columns no line is wider than the terminal and no number is cut: the wide
// form and the stacked one hold the same figures, and the totals, the insurance, the
// attachments, the warnings and the time.
TEST(RunEndTest, TableFitsEveryWidthAndCutsNoNumber) {
  report::Data d = withRemarks();
  std::string wide = report::SummaryTable(d, 159);
  EXPECT_TRUE(contains(wide, "Всего")) << wide;
  EXPECT_TRUE(contains(wide, "111 200")) << wide;  // rows read, both copies
  EXPECT_TRUE(contains(wide, "Страховок записано 1 234 567")) << wide;
  EXPECT_TRUE(contains(wide, "Фотографий перенесено 2, документов 0, не перенесено 1")) << wide;
  EXPECT_TRUE(contains(wide, "Предупреждений 3 962, время 1:15")) << wide;
  std::string numbers_wide;
  for (size_t width : {39u, 59u, 79u, 119u, 159u}) {
    SCOPED_TRACE(width);
    std::string table = report::SummaryTable(d, width);
    size_t start = 0;
    for (size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(Columns(table.substr(start, end - start)), width) << table;
    }
    for (const char* figure : {"50 000", "48 718", "12 482", "41,3", "12,1", "1 234 567"}) {
      EXPECT_TRUE(contains(table, figure)) << figure << "\n" << table;
    }
    std::vector<std::string> numbers = numbersOf(table);
    std::string joined;
    for (const std::string& n : numbers) joined += n + "|";
    if (numbers_wide.empty()) numbers_wide = joined;
    EXPECT_EQ(joined, numbers_wide) << table;
  }
  EXPECT_TRUE(contains(report::SummaryTable(d, 39), "drivers -> shtat\n  прочитано 61 200"))
      << report::SummaryTable(d, 39);

  // After -i: no copy, but the attachments.
  report::Data photos;
  photos.finished = true;
  photos.options.i = true;
  photos.attachments.ran = true;
  photos.attachments.photos = 7;
  EXPECT_EQ(report::SummaryTable(photos, 79),
            "Фотографий перенесено 7, документов 0, не перенесено 0\nВремя 0:00\n");
}

}  // namespace
}  // namespace motrek
