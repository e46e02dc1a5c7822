/*
 * Renders a Data as one self-contained HTML page in Russian, its style included. RenderHtml
 * appends the sections to a single string in reading order, each by a function that takes that
 * string and the const Data; small helpers format numbers, bars, ids and values. The judgements
 * come from report_data.h, and the wording of reasons and of the next step from reasons.h and
 * next_step.h, so the page decides little itself. Remarks near the top link to section ids set
 * further down, which ties those functions together. Text from the data has to pass through
 * EscapeHtml before it joins the markup.
 */
#include "cmd/motrek/observe/report_html.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cmd/motrek/observe/next_step.h"
#include "cmd/motrek/observe/reasons.h"
#include "pkg/sys/utf8.h"

namespace motrek::report {
namespace {

// The style of the page: plain, readable on a screen and on paper. The bars keep their
// colour in print, where browsers drop backgrounds unless told.
constexpr char kStyle[] = R"(
body{font:15px/1.45 "DejaVu Sans",Arial,sans-serif;color:#1b1b1b;margin:24px auto;max-width:1100px;padding:0 16px}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:18px;margin:28px 0 8px;border-bottom:1px solid #ccc;padding-bottom:2px}
h3{font-size:15px;margin:16px 0 6px}
.meta{color:#555;margin:0 0 12px}
.meta span{display:inline-block;margin-right:18px}
.verdict{border:2px solid;border-radius:6px;padding:10px 16px;margin:12px 0}
.verdict h2{border:0;margin:0 0 6px;font-size:21px}
.ok{border-color:#2e7d32;background:#eef7ee}
.bad{border-color:#c62828;background:#fdecea}
.warn{border-color:#b26a00;background:#fff5e0}
.next{font-weight:bold;white-space:pre-line}
table{border-collapse:collapse;width:100%;margin:4px 0 10px}
th,td{border:1px solid #d0d0d0;padding:3px 6px;text-align:left;vertical-align:top}
th{background:#f0f0f0}
td.n,th.n{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
tr.bad td{background:#fdecea}
.bar{display:inline-block;width:160px;height:10px;background:#e6e6e6;vertical-align:middle}
.bar span{display:block;height:100%;background:#3f6fb5}
.ids{color:#555;font-size:13px;word-break:break-all}
.none{color:#555}
code{font-family:"DejaVu Sans Mono",monospace;font-size:13px}
.remarks{margin:4px 0 8px}
.remarks a{color:inherit}
@page{size:A4;margin:14mm 12mm}
@media print{
body{margin:0;max-width:none;font-size:11px}
.bar,.bar span,.verdict,tr.bad td,th{-webkit-print-color-adjust:exact;print-color-adjust:exact}
tr,.verdict{break-inside:avoid}
h2{break-after:avoid}
}
)";

std::string e(std::string_view text) { return EscapeHtml(text); }

// What a section says when it has nothing to show.
void nothing(std::string& out, std::string_view text) {
  // `text` goes in unescaped, so it must be a fixed sentence, as the callers here pass, and not a
  // value from the data.
  out += "<p class=\"none\">" + std::string(text) + "</p>\n";
}

// `text` with its first letter, Cyrillic or Latin, in capitals.
std::string capital(const std::string& text) {
  if (text.empty()) return text;
  size_t pos = 0;
  // NextUtf8 moves `pos` past the first character, however many bytes it has, so substr(pos) below
  // is the untouched rest. In both alphabets the capital lies 0x20 lower: "п" U+043F becomes "П"
  // U+041F. A character outside the two ranges, "ё" among them, stays as it is.
  char32_t first = sys::NextUtf8(text, pos);
  if (first >= U'а' && first <= U'я') {
    first -= 0x20;
  } else if (first >= 'a' && first <= 'z') {
    first -= 0x20;
  }
  std::string out;
  sys::AppendUtf8(out, first);
  return out + text.substr(pos);
}

// A whole number with its thousands apart ("12 345"), by a thin space that never breaks.
std::string num(int64_t n) {
  // The sign is kept apart from the digits so that the grouping below counts digits only.
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A space goes before a digit when the digits left, it included, are a multiple of 3: in 12345
    // that is at i = 2, giving "12 345". The test i > 0 keeps 123456 from starting with a space.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202f";
    out += digits[i];
  }
  return out;
}

std::string seconds(double s) {
  char buf[32];
  // One decimal: 12.34 gives "12.3", and a step shorter than 0.05 s shows as "0.0".
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// A bar as wide as `part` of `whole`.
std::string bar(double part, double whole) {
  // A `whole` of 0 gives an empty bar instead of a division by zero, and the clamp keeps the inner
  // span within its track. 50 of 200 gives a width of 25.0%.
  double percent = whole > 0 ? std::clamp(100.0 * part / whole, 0.0, 100.0) : 0.0;
  char buf[96];
  std::snprintf(buf, sizeof buf, "<span class=\"bar\"><span style=\"width:%.1f%%\"></span></span>",
                percent);
  return buf;
}

// `ids` holds only the first ids while `count` is the full number of rows, so the ellipsis means
// that some rows are not shown: 25 rows with 20 ids get one. Rows that came without an id are
// counted too and lead to the same mark.
std::string idList(const std::vector<std::string>& ids, int64_t count) {
  if (ids.empty()) return "";
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + e(id);
  if (count > static_cast<int64_t>(ids.size())) out += " …";
  return "<span class=\"ids\">" + out + "</span>";
}

// The values of one list, each with its count and, when `stored`, what was written for it.
std::string valueList(const Values& values, bool stored_zero, bool stored_as_read) {
  // The map is ordered by value, so the entries are copied into a list to be sorted by count, the
  // largest first. The sort is stable: values with equal counts stay in the map's order, and the
  // same data gives the same page. The pointers lead into `values` and are used only within this
  // call.
  std::vector<std::pair<std::string, const Sample*>> list;
  for (const auto& [value, sample] : values.kept) list.emplace_back(value, &sample);
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second->count > b.second->count; });
  std::string out;
  size_t shown = 0;
  for (const auto& [value, sample] : list) {
    // The 21st value is replaced by a line with the number left out: of 25 values, 20 are listed
    // and the line says 5. Leaving the loop does not skip the line for `others` below.
    if (shown++ == 20) {
      out += "<br>… и ещё значений: " + num(static_cast<int64_t>(list.size()) - 20);
      break;
    }
    if (!out.empty()) out += "<br>";
    out += "«" + e(value) + "» — " + num(sample->count);
    if (stored_zero) out += ", записано 0";
    if (stored_as_read) out += ", записано как есть";
    out += " " + idList(sample->old_ids, sample->count);
  }
  // These rows had values met after Values::kValues distinct ones were already kept. Their texts
  // were not stored, so the page can give only the number of rows and the first ids, not how many
  // values there were.
  if (values.others.count > 0) {
    out += "<br>прочие значения — " + num(values.others.count) + " " +
           idList(values.others.old_ids, values.others.count);
  }
  return out;
}

// "2026-12-16T04:30:00Z" as "2026-12-16 04:30:00 UTC", after the local time when known:
// "2026-12-16 07:30:00 (UTC+03:00), 2026-12-16 04:30:00 UTC".
std::string when(const std::string& local, std::string time) {
  // Only this exact shape is rewritten: 20 characters with "T" at index 10 and "Z" at index 19.
  // Other text, an empty one included, is shown unchanged.
  if (time.size() == 20 && time[10] == 'T' && time[19] == 'Z') {
    time[10] = ' ';
    time.replace(19, 1, " UTC");
  }
  return local.empty() ? e(time) : e(local) + ", " + e(time);
}

// Rebuilds the command from the parsed options, so their order here is fixed and need not be the
// order typed. The result is not escaped; the header escapes it as a whole.
std::string optionsText(const Options& o) {
  std::string out = "-db " + o.db;
  if (!o.o.empty()) out += " -o " + o.o;
  if (o.b) out += " -b";
  if (o.i) out += " -i";
  if (o.ni) out += " -ni";
  return out;
}

void header(std::string& out, const Data& d) {
  out += "<h1>Отчёт о переносе данных из «Тракстан» в «Колеон»</h1>\n<p class=\"meta\">";
  out += "<span>Начало: " + when(d.started_local, d.started) + "</span>";
  // The end, like the target below, is left out while empty, so a page written at the start
  // carries no blank labels.
  if (!d.ended.empty()) out += "<span>Конец: " + when(d.ended_local, d.ended) + "</span>";
  out += "<span>Запуск: <code>motrek " + e(optionsText(d.options)) + "</code></span>";
  out += "<br><span>Исходная БД: " + e(d.old_db) + "</span>";
  if (!d.target_db.empty()) out += "<span>Целевая БД: " + e(d.target_db) + "</span>";
  out += "</p>\n";
}

// The remarks of a completed run, each count linking to the section that lists it.
void remarks(std::string& out, const Data& d) {
  // Each section name must equal an id written elsewhere on the page: "skipped" in skips,
  // "unknown" in unknownValues, "attachments-failed" in failedTable. Renaming one side alone
  // breaks the link. Unknown values and kept dates are two remarks that lead to the same section.
  std::vector<Remark> list = RemarkList(d);
  if (list.empty()) return;
  out += "<ul class=\"remarks\" id=\"remarks\">\n";
  for (const Remark& r : list) {
    out += "<li><a href=\"#" + r.section + "\">" + e(capital(r.words)) + ": " + num(r.count) +
           "</a></li>\n";
  }
  out += "</ul>\n";
}

void verdict(std::string& out, const Data& d) {
  std::string v = Verdict(d);
  if (v == "running") {
    // Written at the start: nothing of the outcome is known yet, so nothing is claimed.
    out +=
        "<section class=\"verdict warn\" id=\"verdict\">\n<h2>Импорт не закончен: отчёт "
        "записан в начале запуска</h2>\n<p id=\"reconciliation-verdict\">Итогов и сверки нет: "
        "запуск не записал свой конец.</p>\n";
    out += "<p class=\"next\" id=\"next-step\">Что делать дальше: " + e(NextStep(d)) +
           "</p>\n</section>\n";
    // The return must come before the reconciliation is asked: a Data with no counts, no
    // mismatches and no attachments transferred passes ReconciliationSound, so a page written at
    // the start would claim that the sums agree.
    return;
  }
  bool sound = ReconciliationSound(d);
  bool completed = v == "completed" || v == "completed_with_remarks";
  // Green needs both a run without remarks and a sound reconciliation. A completed run that misses
  // either one is yellow, and a failed or interrupted one is red even when its sums agree.
  const char* cls = v == "completed" ? (sound ? "ok" : "warn") : completed ? "warn" : "bad";
  std::string title = v == "completed"                ? "Импорт завершён"
                      : v == "completed_with_remarks" ? "Импорт завершён с замечаниями"
                      : v == "failed" ? "Импорт остановлен ошибкой"
                                      : "Импорт прерван сигналом " + d.interrupted;
  out += "<section class=\"verdict " + std::string(cls) + "\" id=\"verdict\">\n<h2>" + e(title) +
         "</h2>\n";
  // Called for failed and interrupted runs as well, so that what they had dropped before stopping
  // is listed too.
  remarks(out, d);
  if (sound) {
    out +=
        "<p id=\"reconciliation-verdict\">Сверка сошлась: всё записанное и пропущенное "
        "учтено.</p>\n";
  } else {
    size_t problems = d.mismatches.size() + (AttachmentsSound(d) ? 0 : 1);
    out += "<p id=\"reconciliation-verdict\">Сверка не сошлась: расхождений " +
           num(static_cast<int64_t>(problems)) + " (см. раздел «Сверка»).</p>\n";
  }
  if (d.failed) {
    Reason why = FailureReason(d.message, d.interrupted);
    const Where& w = d.failure;
    out += "<p>" + e(why.text) + " <code>" + e(why.code) + "</code></p>\n<p>Сообщение: <code>" +
           e(d.message) + "</code>";
    // Each part is printed only when known, since a run can fail outside a row or a conversion.
    // The separators belong to the parts, so a missing one leaves no stray comma behind.
    if (!w.stage.empty()) out += "<br>Этап: " + e(w.stage);
    if (!w.old_table.empty()) out += "; старая таблица " + e(w.old_table);
    if (!w.old_id.empty()) out += ", id " + e(w.old_id);
    if (!w.column.empty()) out += ", столбец " + e(w.column);
    if (!w.value.empty()) out += ", значение «" + e(w.value) + "»";
    out += "</p>\n";
    if (!d.rolled_back.empty()) {
      out += "<p>Вместе с ошибкой база данных отменила записи после последней фиксации:";
      for (size_t i = 0; i < d.rolled_back.size(); ++i) {
        // The first entry follows the colon with a space, the later ones a comma: "cars 12,
        // drivers 3" for two entries.
        out += (i ? ", " : " ") + e(d.rolled_back[i].from) + " " + num(d.rolled_back[i].rows);
      }
      out += ".</p>\n";
    }
  }
  // The text of NextStep has precedence, and the fixed sentences below stand in only when it is
  // empty. The class "next" is styled with pre-line, so line breaks inside the text remain
  // visible.
  std::string next = NextStep(d);
  out += "<p class=\"next\" id=\"next-step\">Что делать дальше: " +
         (!next.empty() ? e(next)
          : v == "completed_with_remarks" ? std::string("перенос закончен; просмотрите замечания "
                                                        "выше, каждое ведёт к своему разделу.")
                                          : std::string("ничего, перенос закончен.")) +
         "</p>\n";
  out += "</section>\n";
}

void stages(std::string& out, const Data& d) {
  out += "<h2>Этапы: строки по таблицам</h2>\n";
  if (d.counts.empty()) return nothing(out, "Ни один этап не записывал строк.");
  // The largest written count sets the scale, so it must be known before the first row is built.
  // With 200 as the largest, a row of 50 fills a quarter of its bar.
  int64_t most = 0;
  for (const TableCount& c : d.counts) most = std::max(most, c.written);
  // A table a stage was ready to write but did not, and whose count agrees, says nothing:
  // only how many there were.
  int64_t quiet = 0;
  std::string rows;
  for (const TableCount& c : d.counts) {
    // The same test as in ReconciliationSound. Change both together, or the verdict at the top
    // could contradict the rows marked here. A count of -1 fails it and is printed as a dash.
    bool ok = c.before >= 0 && c.after >= 0 && c.after - c.before == c.written;
    if (ok && c.written == 0) {
      ++quiet;
      continue;
    }
    rows += std::string(ok ? "<tr>" : "<tr class=\"bad\">") + "<td>" + e(c.stage) + "</td><td>" +
            e(c.table) + "</td><td class=\"n\">" + (c.before < 0 ? "—" : num(c.before)) +
            "</td><td class=\"n\">" + (c.after < 0 ? "—" : num(c.after)) + "</td><td class=\"n\">" +
            num(c.written) + "</td><td>" +
            bar(static_cast<double>(c.written), static_cast<double>(most)) + "</td><td>" +
            (ok ? "сходится" : "не сходится") + "</td></tr>\n";
  }
  // A table of its header alone says nothing.
  if (!rows.empty()) {
    out +=
        "<table id=\"stage-table\"><tr><th>Этап</th><th>Таблица</th><th class=\"n\">Было</th>"
        "<th class=\"n\">Стало</th><th class=\"n\">Записано</th><th></th><th>Сверка</th></tr>\n" +
        rows + "</table>\n";
  }
  if (quiet > 0) {
    out +=
        "<p class=\"none\">Ещё строк этапов без новых записей (число строк не изменилось, "
        "сверка сходится): " +
        num(quiet) + ".</p>\n";
  }
}

void copies(std::string& out, const Data& d) {
  if (d.copies.empty()) return;
  out += "<h2>Копирование таблиц</h2>\n";
  int64_t most = 0;
  // The scale is the most rows read while the bars show rows written, so skipped rows leave a
  // visible gap: if the largest copy read 200 and wrote 150, its bar ends at 75%.
  for (const Copy& c : d.copies) most = std::max(most, c.read);
  out +=
      "<table id=\"copy-table\"><tr><th>Старая таблица → целевая</th>"
      "<th class=\"n\">Прочитано</th><th class=\"n\">Записано</th>"
      "<th class=\"n\">Пропущено</th><th></th><th class=\"n\">Секунд</th></tr>\n";
  for (const Copy& c : d.copies) {
    out += "<tr><td>" + e(c.old_table) + " → " + e(c.target_table) +
           (c.finished ? "" : " (не закончено)") + "</td><td class=\"n\">" + num(c.read) +
           "</td><td class=\"n\">" + num(c.written) + "</td><td class=\"n\">" + num(c.skipped) +
           "</td><td>" + bar(static_cast<double>(c.written), static_cast<double>(most)) +
           "</td><td class=\"n\">" + seconds(c.seconds) + "</td></tr>\n";
  }
  out += "</table>\n";
  if (!d.groups.empty()) {
    out +=
        "<h3>Страховки и техосмотры</h3>\n<table id=\"group-table\"><tr><th>Вид</th>"
        "<th>Из таблицы</th><th>В таблицу</th><th class=\"n\">Записано</th></tr>\n";
    for (const Group& g : d.groups) {
      out += "<tr><td>" + e(GroupKindName(g)) + "</td><td>" + e(g.old_table) + "</td><td>" +
             e(g.target_table) + "</td><td class=\"n\">" + num(g.written) + "</td></tr>\n";
    }
    out += "</table>\n";
  }
}

// The skipped rows of every copy, grouped by the reason's code.
void skips(std::string& out, const Data& d) {
  // The heading is written before the check for an empty list, so the section and its id are there
  // even when nothing was skipped.
  out += "<h2 id=\"skipped\">Пропущенные строки</h2>\n";
  struct Row {
    const Copy* copy;
    const SkipReason* reason;
  };
  // Reasons with the same code from different copies share one table, and the map puts the codes
  // in order. The rows hold pointers into `d`, which outlives this call.
  std::map<std::string, std::vector<Row>> by_code;
  for (const Copy& c : d.copies) {
    for (const auto& [_, reason] : c.skips) {
      by_code[SkipReasonOf(reason.conversion, reason.column).code].push_back({&c, &reason});
    }
  }
  if (by_code.empty()) return nothing(out, "Ни одна строка не пропущена.");
  for (const auto& [code, rows] : by_code) {
    int64_t total = 0;
    // Adds the full row counts, not the number of ids kept as examples.
    for (const Row& r : rows) total += r.reason->rows.count;
    out += "<h3>" + e(code) + ": строк " + num(total) +
           "</h3>\n<table><tr><th>Таблица</th>"
           "<th>Причина</th><th class=\"n\">Строк</th><th>Значения и первые id</th></tr>\n";
    for (const Row& r : rows) {
      // Asked again for each row, because the grouping above kept only the code and the text is
      // needed here.
      Reason why = SkipReasonOf(r.reason->conversion, r.reason->column);
      out += "<tr><td>" + e(r.copy->old_table) + " → " + e(r.copy->target_table) + "</td><td>" +
             e(why.text) + "</td><td class=\"n\">" + num(r.reason->rows.count) + "</td><td>" +
             valueList(r.reason->values, false, false) + "</td></tr>\n";
    }
    out += "</table>\n";
  }
}

void unknownValues(std::string& out, const Data& d) {
  out += "<h2 id=\"unknown\">Неизвестные значения</h2>\n";
  if (d.unknown_combos.empty() && d.dates_kept.empty())
    return nothing(out, "Все значения преобразованы.");
  out +=
      "<table id=\"unknown-table\"><tr><th>Старый столбец → целевой</th><th>Что произошло</th>"
      "<th class=\"n\">Строк</th><th>Значения, что записано, первые id</th></tr>\n";
  for (const auto* map : {&d.unknown_combos, &d.dates_kept}) {
    // One loop serves both maps, and the address tells which one is being walked. It also picks
    // what the values say: an unknown combo value was written as 0, a kept date as it was read, so
    // valueList gets exactly one of its two flags set.
    bool combo = map == &d.unknown_combos;
    for (const auto& [_, vc] : *map) {
      Reason why = combo ? UnknownComboReason(vc.combo) : DateKeptReason();
      out += "<tr><td>" + e(vc.old_table) + "." + e(vc.column) + " → " + e(vc.target_column) +
             "</td><td>" + e(why.text) + " <code>" + e(why.code) + "</code></td><td class=\"n\">" +
             num(vc.values.Rows()) + "</td><td>" + valueList(vc.values, combo, !combo) +
             "</td></tr>\n";
    }
  }
  out += "</table>\n";
  if (!d.refs_added.empty()) {
    out +=
        "<h3>Добавлено в справочники</h3>\n<table><tr><th>Справочник</th>"
        "<th class=\"n\">Добавлено</th><th>Названия</th></tr>\n";
    for (const auto& [table, names] : d.refs_added) {
      std::string list;
      // The list stops at 50 names while the number beside it counts them all: 60 names show as
      // 60, with 50 listed and an ellipsis.
      for (size_t i = 0; i < names.size() && i < 50; ++i) list += (i ? ", " : "") + e(names[i]);
      if (names.size() > 50) list += " …";
      out += "<tr><td>" + e(table) + "</td><td class=\"n\">" +
             num(static_cast<int64_t>(names.size())) + "</td><td>" + list + "</td></tr>\n";
    }
    out += "</table>\n";
  }
}

// `path` (relative, "/" between its parts) as the address of a link: every byte but letters,
// digits, "-._~" and "/" percent-encoded, so that spaces, "#" and "%" in a name stay part of
// it.
std::string href(std::string_view path) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: where char is signed, a byte above 0x7f would be negative and
  // `c >> 4` would index before kDigits.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // The high half of the byte comes first: a space, 0x20, becomes "%20", and the two bytes of
      // "ф", D1 84, become "%D1%84".
      out += {'%', kDigits[c >> 4], kDigits[c & 15]};
    }
  }
  return out;
}

// The photos the target refused, each with the file its bytes were kept in beside the old
// database, linked (the page lies there too), or why they could not be.
void failedTable(std::string& out, const Attachments& a) {
  out += "<h3 id=\"attachments-failed\">Не перенесены</h3>\n";
  // One kept file is enough for the note about the folder; the rows below tell which photos have
  // no file and why.
  bool kept = std::any_of(a.failed.begin(), a.failed.end(),
                          [](const Attachments::Failed& f) { return !f.kept_as.empty(); });
  if (kept) {
    out +=
        "<p>Их файлы сохранены без изменений в папке <code>motrek-failed-attachments</code> "
        "рядом со старой базой данных: их можно приложить к записям вручную.</p>\n";
  }
  out +=
      "<table id=\"failed-table\"><tr><th>Таблица</th><th>id</th>"
      "<th>Название</th><th>Исходный файл</th><th>Причина</th><th>Сообщение</th>"
      "<th>Сохранён как</th></tr>\n";
  for (const auto& f : a.failed) {
    Reason why = PhotoFailureReason(f.reason);
    // The address is percent-encoded first and escaped for the attribute second, while the visible
    // name is only escaped. `file` is finished markup after this, so it joins the row without
    // another escape, which would show its tags as text.
    std::string file = f.kept_as.empty()
                           ? "не сохранён: <code>" + e(f.keep_error) + "</code>"
                           : "<a href=\"" + e(href(f.kept_as)) + "\">" + e(f.kept_as) + "</a>";
    out += "<tr><td>" + e(f.table) + "</td><td>" + e(f.id) + "</td><td>" + e(f.title) +
           "</td><td>" + e(f.source_file) + "</td><td>" + e(why.text) + "</td><td><code>" +
           e(f.reason) + "</code></td><td>" + file + "</td></tr>\n";
  }
  out += "</table>\n";
}

void attachments(std::string& out, const Data& d) {
  const Attachments& a = d.attachments;
  out += "<h2>Фотографии и документы</h2>\n";
  if (!a.ran) return nothing(out, "Не переносились.");
  out += "<p>Найдено в базе фотографий: <b id=\"attachments-listed\">" +
         (a.listed < 0 ? std::string("не удалось сосчитать") : num(a.listed)) +
         "</b>; из них фотографий перенесено " + num(a.photos) + ", документов " +
         num(a.documents) + ".</p>\n";
  out +=
      "<table id=\"attachment-table\"><tr><th>Итог</th><th class=\"n\">Сколько</th>"
      "<th>Первые id по таблицам</th></tr>\n";
  // Adds up the groups shown, "not reached" included. For a stopped run with 10 listed and 7
  // accounted for, the 3 not reached bring the total to 10.
  int64_t sum = 0;
  for (const AttachmentGroup& g : AttachmentGroups(d)) {
    sum += g.count;
    std::string ids;
    // The failed and the not reached groups have no tally: the former get a table of their own
    // below, and of the latter only the number is known.
    if (g.tally != nullptr) {
      for (const auto& [table, sample] : g.tally->by_table) {
        ids += (ids.empty() ? "" : "<br>") + e(table) + ": " + idList(sample.old_ids, sample.count);
      }
    }
    out += "<tr><td>" + e(g.text) + " <code>" + e(g.code) + "</code></td><td class=\"n\">" +
           num(g.count) + "</td><td>" + ids + "</td></tr>\n";
  }
  // Judged by AttachmentsSound and not by comparing `sum`, so this row follows the same rule as
  // the verdict at the top.
  bool sound = AttachmentsSound(d);
  out += std::string(sound ? "<tr>" : "<tr class=\"bad\">") +
         "<th>Всего учтено</th><th class=\"n\">" + num(sum) + "</th><th>" +
         (sound ? "сходится с найденными" : "не сходится с найденными (" + num(a.listed) + ")") +
         "</th></tr>\n</table>\n";
  // The remark about failed attachments is counted from this same list, so the heading its link
  // needs is written whenever the list has entries.
  if (!a.failed.empty()) failedTable(out, a);
  out += "<p>Прочитано из базы фотографий " + num(a.bytes_read) + " байт, добавлено в хранилище " +
         num(a.bytes_stored) + " байт.</p>\n";
}

void reconciliation(std::string& out, const Data& d) {
  out +=
      "<h2>Сверка</h2>\n<p>Число строк каждой целевой таблицы до и после этапа должно "
      "отличаться ровно на записанное; у каждого старого id должен быть новый или причина "
      "пропуска; каждое найденное вложение должно войти в один из итогов.</p>\n";
  // The id "mismatches" goes on the paragraph or on the list, so exactly one element carries it in
  // either case.
  if (d.mismatches.empty()) {
    out += "<p id=\"mismatches\" class=\"none\">Расхождений нет.</p>\n";
    return;
  }
  out += "<ul id=\"mismatches\">\n";
  for (const std::string& m : d.mismatches) out += "<li>" + e(m) + "</li>\n";
  out += "</ul>\n";
}

void timings(std::string& out, const Data& d) {
  out += "<h2>Время</h2>\n";
  if (d.stages.empty()) return nothing(out, "Ни один этап не начался.");
  // Both figures are needed before the table starts: `most` scales the bars, and `total` fills the
  // last row. The total adds up the stages, so time spent between them is not in it.
  double total = 0, most = 0;
  for (const StageTime& s : d.stages) {
    total += s.seconds;
    most = std::max(most, s.seconds);
  }
  out += "<table id=\"timing-table\"><tr><th>Этап</th><th class=\"n\">Секунд</th><th></th></tr>\n";
  for (const StageTime& s : d.stages) {
    out += "<tr><td>" + e(s.name) + (s.ended ? "" : " (остановлен)") + "</td><td class=\"n\">" +
           seconds(s.seconds) + "</td><td>" + bar(s.seconds, most) + "</td></tr>\n";
  }
  out += "<tr><th>Всего</th><th class=\"n\">" + seconds(total) + "</th><th></th></tr>\n</table>\n";
}

}  // namespace

std::string EscapeHtml(std::string_view text, Escaping how) {
  std::string out;
  out.reserve(text.size());
  // The loop relies on NextUtf8 to move `pos` forward each time; `start` keeps where the character
  // began, so its original bytes can be copied.
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t cp = sys::NextUtf8(text, pos);
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        if (how.apostrophe) {
          out += "&#39;";
          break;
        }
        // Without the apostrophe option the character is treated like ordinary text below.
        [[fallthrough]];
      default:
        // Without replacement the source bytes are copied as they stand and not encoded again from
        // `cp`, so even a malformed sequence comes out unchanged.
        if (!how.replace) {
          out += text.substr(start, pos - start);
          break;
        }
        // Control characters other than tab and line feed become U+FFFD: 0x01 does, and so does a
        // carriage return. Line feeds must survive for the pre-line style of the next step.
        if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0x7f) cp = 0xfffd;
        sys::AppendUtf8(out, cp);
    }
  }
  return out;
}

std::string RenderHtml(const Data& d) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Отчёт о переносе данных</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
  header(out, d);
  verdict(out, d);
  // A page written before the end stops after the verdict. The sections below would state results,
  // such as that no row was skipped, which a run still going cannot know. The closing tags are
  // written here so that this short page is complete as well.
  if (!d.finished) {
    out += "</body>\n</html>\n";
    return out;
  }
  stages(out, d);
  copies(out, d);
  skips(out, d);
  unknownValues(out, d);
  attachments(out, d);
  reconciliation(out, d);
  timings(out, d);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace motrek::report
