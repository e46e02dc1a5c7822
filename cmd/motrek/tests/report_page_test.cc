// The run report as an administrator hands it in: "motrek-report.json" with only documented
// fields, reasons with codes, the attachments reconciled, and "motrek-report.html" beside it,
// rendered by a real browser (headless Chromium) with its verdict and figures, hostile old
// data shown as text.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "cmd/motrek/tests/report_fields_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The headless browser, or "" when none is installed. The ones looked for are programs of
// the POSIX system the tests are built on; a Windows build run there (under wine) cannot
// start them, and goes without.
std::string browser() {
  if (!sys::IsPosix()) return "";
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

// What a reader sees of a page as the browser built it: the text of its elements, a blank
// between two elements, the few references the browser writes back decoded, thin spaces
// inside numbers dropped so that figures compare as digits.
std::string visibleText(const std::string& dom) {
  std::string text;
  bool in_tag = false, in_style = false;
  for (size_t i = 0; i < dom.size(); ++i) {
    if (in_style) {
      if (dom.compare(i, 8, "</style>") == 0) {
        in_style = false;
        i += 7;
      }
      continue;
    }
    if (dom[i] == '<') {
      in_tag = true;
      if (dom.compare(i, 6, "<style") == 0) in_style = true;
      text += ' ';
    } else if (dom[i] == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text += dom[i];
    }
  }
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  };
  replaceAll("\u202f", "");
  replaceAll("&lt;", "<");
  replaceAll("&gt;", ">");
  replaceAll("&quot;", "\"");
  replaceAll("&nbsp;", " ");
  replaceAll("&amp;", "&");
  std::string collapsed;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += blank ? ' ' : c;
  }
  return collapsed;
}

class ReportPageTest : public testing::SamplePairTest {
 protected:
  Json report() const { return Json::parse(ReadFile(dir_ / "motrek-report.json")); }
  std::string page() const { return ReadFile(dir_ / "motrek-report.html"); }

  void sql(const std::string& path, const std::string& text) {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    conn.Exec(text);
  }

  // The page as headless Chromium builds it, its visible text; fails the test on a console
  // message of the page (a script error, a resource it could not load) and skips it without
  // a browser.
  std::string rendered() {
    std::string chromium = browser();
    if (chromium.empty()) return "";
    TempDir profile;
    ToolResult r = RunTool(chromium,
                           {"--headless", "--disable-gpu", "--no-sandbox",
                            "--user-data-dir=" + profile.path(), "--enable-logging=stderr", "--v=0",
                            "--dump-dom", "file://" + (dir_ / "motrek-report.html")},
                           dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, ":CONSOLE")) << r.err;
    EXPECT_FALSE(contains(r.err, "Uncaught")) << r.err;
    EXPECT_TRUE(contains(r.out, "</html>")) << r.out;
    return visibleText(r.out);
  }

  // The page needs nothing beside it and runs nothing; its only links lead to the photos
  // kept beside it, which it shows nothing of.
  void expectSelfContained(const std::string& html) {
    for (const char* outside : {"<script", "src=\"", "url(", "@import", "<link"}) {
      EXPECT_FALSE(contains(html, outside)) << outside;
    }
    // Links lead to the page's own sections, or to the kept files of failed attachments.
    for (size_t at = html.find("href=\""); at != std::string::npos;
         at = html.find("href=\"", at + 1)) {
      EXPECT_TRUE(html.compare(at, 7, "href=\"#") == 0 ||
                  html.compare(at, 32, "href=\"motrek-failed-attachments/") == 0)
          << html.substr(at, 80);
    }
  }
};

// Every attachment listed in the photo database, counted there.
int64_t listedAttachments(const std::string& photo_db) {
  db::Conn conn = db::Conn::Open(photo_db, db::Conn::Mode::kReadOnly);
  return std::stoll(
      conn.QueryValue("SELECT (SELECT count(*) FROM cars_ph) + (SELECT count(*) FROM rbm_ph) + "
                      "(SELECT count(*) FROM drivers_ph)"));
}

TEST_F(ReportPageTest, CompletedRun) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  // Old data that a page must show as text and never run.
  const std::string hostile = "<img src=x onerror=alert(1)>\"&'";
  sql(old_, "UPDATE cars SET cat = '" + std::string("<img src=x onerror=alert(1)>\"&''") +
                "' WHERE id = (SELECT min(id) FROM cars)");
  ToolResult r = motrek({});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string text = ReadFile(dir_ / "motrek-report.json");
  EXPECT_TRUE(contains(text, "\"Импорт таблицы cars\"")) << "Cyrillic is written as it is";
  EXPECT_FALSE(contains(text, "\\u04"));
  Json j = report();
  ASSERT_NO_FATAL_FAILURE(testing::ExpectDocumentedReport(j, testing::kReportFieldsAlways));
  // The sample's unknown values, dates, skipped staff rows and broken photo are remarks.
  EXPECT_EQ(j["run"]["verdict"], "completed_with_remarks");
  EXPECT_EQ(j["run"]["reconciliation_sound"], true);
  EXPECT_EQ(j["run"]["next_step"], "");

  // Unknown values say what was stored in their place, with their rows.
  bool found = false;
  for (const Json& u : j["unknown_combo_values"]) {
    EXPECT_EQ(u["code"], "unknown.combo_value");
    for (const Json& v : u["values"]) {
      EXPECT_EQ(v["stored"], "0");
      EXPECT_LE(v["old_ids"].size(), 20u);
      if (v["value"] == hostile && u["column"] == "cat") found = true;
    }
  }
  EXPECT_TRUE(found) << j["unknown_combo_values"].dump(1);

  // Attachments: every one listed ends in one group, and the groups hold the sample's cases:
  // two without content, one broken picture, a photo and a document of an owner that the old
  // tables do not hold.
  const Json& a = j["attachments"];
  EXPECT_EQ(a["listed"], listedAttachments(photo_));
  std::map<std::string, int64_t> groups;
  int64_t sum = 0;
  for (const Json& g : a["groups"]) {
    groups[g["code"]] = g["count"];
    sum += g["count"].get<int64_t>();
    int64_t by_table = 0;
    for (const Json& t : g["by_table"]) by_table += t["count"].get<int64_t>();
    EXPECT_EQ(by_table, g["count"]) << g.dump();
  }
  EXPECT_EQ(sum, a["listed"]);
  EXPECT_EQ(groups["attachment.empty"], 2);
  EXPECT_EQ(groups["attachment.failed"], 1);
  EXPECT_EQ(groups["attachment.without_owner"], 2);
  EXPECT_EQ(groups["attachment.already_stored"], 0);
  EXPECT_EQ(groups["attachment.stored"] + groups["attachment.without_owner"],
            a["photos"].get<int64_t>() + a["documents"].get<int64_t>());
  EXPECT_FALSE(groups.count("attachment.not_reached"));
  EXPECT_EQ(a["sound"], true);
  EXPECT_EQ(a["failed"][0]["code"].get<std::string>().rfind("photo.", 0), 0u);

  // The summary holds what the terminal's table shows, and what each target table gained.
  const Json& summary = j["summary"];
  ASSERT_EQ(summary["copies"].size(), j["tables"].size());
  for (const Json& t : j["reconciliation"]["target_tables"]) {
    bool listed = false;
    for (const Json& s : summary["target_tables"]) listed |= s["table"] == t["table"];
    EXPECT_TRUE(listed) << t["table"];
  }

  std::string html = page();
  expectSelfContained(html);
  EXPECT_FALSE(contains(html, "<img")) << "old data must not become markup";
  // The broken picture's row links the file it was kept in, which lies where the link leads.
  size_t link = html.find("<a href=\"motrek-failed-attachments/");
  ASSERT_NE(link, std::string::npos) << html;
  size_t begin = html.find('>', link) + 1;
  std::string kept = html.substr(begin, html.find("</a>", begin) - begin);
  EXPECT_TRUE(sys::PathExists(dir_ / kept)) << kept;
  std::string seen = rendered();
  if (seen.empty()) GTEST_SKIP() << "chromium is not installed: bash scripts/setup installs it";
  EXPECT_TRUE(contains(seen, "Импорт завершён с замечаниями")) << seen;
  EXPECT_TRUE(contains(seen, "Сверка сошлась")) << seen;
  EXPECT_TRUE(contains(seen, "Что делать дальше: перенос закончен; просмотрите замечания выше"))
      << seen;
  EXPECT_TRUE(contains(seen, "«" + hostile + "»")) << "the hostile value is shown as text";
  // Each copy's figures as its row shows them: read, written, skipped.
  for (const Json& c : j["tables"]) {
    std::string row = c["old_table"].get<std::string>() + " → " +
                      c["target_table"].get<std::string>() + " " + c["rows_read"].dump() + " " +
                      c["rows_written"].dump() + " " + c["rows_skipped"].dump() + " ";
    EXPECT_TRUE(contains(seen, row)) << row << "\n" << seen;
  }
  // Each stage's rows per target table that it added to: before, after, written.
  for (const Json& t : j["reconciliation"]["target_tables"]) {
    if (t["written"] == 0) continue;
    std::string row = t["stage"].get<std::string>() + " " + t["table"].get<std::string>() + " " +
                      t["before"].dump() + " " + t["after"].dump() + " " + t["written"].dump() +
                      " сходится";
    EXPECT_TRUE(contains(seen, row)) << row;
  }
  EXPECT_TRUE(contains(seen, "Всего учтено " + a["listed"].dump() + " сходится с найденными"))
      << seen;

  // The screenshot script draws it.
  TempDir shot;
  ToolResult s = RunTool("/bin/bash",
                         {MOTREK_SOURCE_DIR "/scripts/report-screenshot",
                          dir_ / "motrek-report.html", shot / "report.png"},
                         dir_.path());
  EXPECT_EQ(s.exit_code, 0) << s.err;
  EXPECT_GT(std::filesystem::file_size(shot / "report.png"), 10000u);
}

TEST_F(ReportPageTest, FailedRun) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 0));
  sql(prog_ + "/user/app.db",
      "CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN (SELECT count(*) FROM journal) >= 3 "
      "BEGIN SELECT RAISE(ABORT, 'запись <отклонена>'); END");
  ToolResult r = motrek({"-ni"});
  ASSERT_EQ(r.exit_code, 1);
  Json j = report();
  std::vector<std::string> required = testing::kReportFieldsAlways;
  required.insert(required.end(), testing::kReportFieldsFailed.begin(),
                  testing::kReportFieldsFailed.end());
  ASSERT_NO_FATAL_FAILURE(testing::ExpectDocumentedReport(j, required));
  EXPECT_EQ(j["run"]["outcome"], "failed");
  EXPECT_EQ(j["run"]["verdict"], "failed");
  EXPECT_EQ(j["run"]["interrupted_by"], "");
  EXPECT_EQ(j["run"]["failure"]["code"], "run.constraint");
  // Without -b the tool has no backup to start over from, and says so.
  const std::string next = j["run"]["next_step"];
  EXPECT_TRUE(contains(next, "без -b")) << next;
  const Json& stages = j["stages"];
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back()["name"], "Импорт таблицы journal");
  EXPECT_EQ(stages.back()["ended"], false);
  EXPECT_EQ(stages.front()["ended"], true);

  std::string html = page();
  expectSelfContained(html);
  EXPECT_TRUE(contains(html, "(запись &lt;отклонена&gt;)"));
  std::string seen = rendered();
  if (seen.empty()) GTEST_SKIP() << "chromium is not installed: bash scripts/setup installs it";
  EXPECT_TRUE(contains(seen, "Импорт остановлен ошибкой")) << seen;
  EXPECT_TRUE(contains(seen, "отклонила запись: нарушено её ограничение (запись <отклонена>)"))
      << seen;
  EXPECT_TRUE(contains(seen, "Что делать дальше: Устраните причину ошибки.")) << seen;
  EXPECT_TRUE(contains(seen, "Импорт таблицы journal (остановлен)")) << seen;
}

}  // namespace
}  // namespace motrek
