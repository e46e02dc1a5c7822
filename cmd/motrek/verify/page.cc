/*
 * Turns a finished Findings into a JSON report or an HTML page, each built in memory and returned
 * as one string. Both take their verdict from the same function, and it rests on the total count,
 * not on the length of the kept list, so the cap on kept differences never changes the outcome.
 * The page escapes each text it inserts, while the JSON leaves quoting to the library's dump.
 */
#include "cmd/motrek/verify/page.h"

#include <nlohmann/json.hpp>

#include "cmd/motrek/observe/report_html.h"
#include "pkg/sys/format.h"

namespace motrek::verify {
namespace {

// The values byte for byte as the databases hold them, bytes that are no UTF-8 and control
// characters too; no attribute of the page is quoted with an apostrophe.
std::string escaped(const std::string& text) {
  return report::EscapeHtml(text, {.apostrophe = false, .replace = false});
}

}  // namespace

std::string Verdict(const Findings& findings) {
  if (findings.count() == 0) return "Проверка переноса: расхождений нет";
  return sys::Sprintf("Проверка переноса: расхождений %d", findings.count());
}

std::string ReportJson(const Findings& findings, const std::string& old_db,
                       const std::string& target) {
  // The ordered variant writes keys in the order they are assigned here; the library's plain json
  // type would sort them by name.
  nlohmann::ordered_json out;
  out["verdict"] = Verdict(findings);
  out["clean"] = findings.count() == 0;
  out["old_db"] = old_db;
  out["target_db"] = target;
  out["differences_count"] = findings.count();
  out["differences_listed"] = findings.differences().size();
  // Assigned before the loop so that a run without tallies still writes an empty array; push_back
  // alone would then leave the key out.
  out["tables"] = nlohmann::ordered_json::array();
  for (const Tally& t : findings.tallies()) {
    // Every inner pair begins with a string, so the library reads the braces as one object with
    // three keys and not as nested arrays.
    out["tables"].push_back({{"name", t.name}, {"agreed", t.agreed}, {"total", t.total}});
  }
  out["differences"] = nlohmann::ordered_json::array();
  for (const Difference& d : findings.differences()) {
    out["differences"].push_back({{"code", d.code},
                                  {"where", d.where},
                                  {"column", d.column},
                                  {"expected", d.expected},
                                  {"found", d.found}});
  }
  // Texts of the old databases need not be valid UTF-8: replaced, never a failed report.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string ReportPage(const Findings& findings, const std::string& old_db,
                       const std::string& target) {
  bool clean = findings.count() == 0;
  // The styles stand inside the page, so it displays without a second file beside it.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Проверка переноса</title>\n<style>\n"
      "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
      ".clean{color:#060}.bad{color:#a00}code{white-space:pre-wrap}\n"
      "</style>\n</head>\n<body>\n";
  out += sys::Sprintf("<h1 class=\"%s\">%s</h1>\n", clean ? "clean" : "bad",
                      escaped(Verdict(findings)));
  out +=
      sys::Sprintf("<p>Исходная БД: %s<br>Целевая БД: %s</p>\n", escaped(old_db), escaped(target));
  out += "<h2>Сверено</h2>\n<table>\n<tr><th>Таблица</th><th>Сверено</th><th>Всего</th></tr>\n";
  for (const Tally& t : findings.tallies()) {
    out += sys::Sprintf("<tr><td>%s</td><td>%d</td><td>%d</td></tr>\n", escaped(t.name), t.agreed,
                        t.total);
  }
  out += "</table>\n";
  // Without differences the page ends after the tallies, with no empty table of differences.
  if (!clean) {
    out += sys::Sprintf("<h2>Расхождения: %d</h2>\n", findings.count());
    out +=
        "<table>\n<tr><th>Код</th><th>Где</th><th>Столбец</th><th>Ожидалось</th>"
        "<th>Найдено</th></tr>\n";
    for (const Difference& d : findings.differences()) {
      out += sys::Sprintf(
          "<tr><td><code>%s</code></td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
          escaped(d.code), escaped(d.where), escaped(d.column), escaped(d.expected),
          escaped(d.found));
    }
    out += "</table>\n";
    // The cast avoids comparing an unsigned size with the signed count. With 100250 differences
    // the heading says 100250, the table has 100000 rows, and this note tells the reader that the
    // list is cut at 100000; at exactly 100000 nothing is cut and the note is left out.
    if (static_cast<int64_t>(findings.differences().size()) < findings.count()) {
      out += sys::Sprintf("<p>Показаны первые %d.</p>\n", findings.differences().size());
    }
  }
  return out + "</body>\n</html>\n";
}

}  // namespace motrek::verify
