/*
 * Puts together the closing text of a run from the figures collected in Data. SummaryTable turns
 * the copies into rows for table, which sets them side by side or stacked, and flow breaks the
 * other figures into lines; ConsoleEnd joins the result with the remarks, the next step and the
 * page. Widths are measured with Columns and not by string length, because a Cyrillic letter takes
 * two bytes in UTF-8. A part with nothing to say adds an empty string.
 */
#include "cmd/motrek/observe/run_end.h"

#include <algorithm>
#include <vector>

#include "cmd/motrek/observe/console.h"
#include "cmd/motrek/observe/next_step.h"

namespace motrek::report {
namespace {

// Tenths of seconds with a comma, as the status line writes its rate: "12,1".
std::string tenths(double seconds) {
  // Adding 0.5 before the cast cuts the fraction rounds times from zero up to the nearest tenth:
  // 41.27 gives 413 and "41,3", 12.07 gives 121 and "12,1".
  auto t = static_cast<int64_t>(seconds * 10 + 0.5);
  return GroupThousands(t / 10) + "," + std::to_string(t % 10);
}

// Text wider than the column is returned whole; the comparison keeps the unsigned difference from
// wrapping round to a huge count.
std::string padLeft(const std::string& text, size_t columns) {
  size_t have = Columns(text);
  return std::string(columns > have ? columns - have : 0, ' ') + text;
}

std::string padRight(const std::string& text, size_t columns) {
  size_t have = Columns(text);
  return text + std::string(columns > have ? columns - have : 0, ' ');
}

// One line of the table: its name and its four figures.
struct Row {
  std::string name;
  // Already formatted, in the order of kHeads.
  std::string figures[4];
};

constexpr const char* kHeads[4] = {"прочитано", "записано", "пропущено", "сек"};

// `parts` joined by ", " into lines of at most `width` columns after `indent`, a part never
// split: a part wider than the line has a line of its own.
std::string flow(const std::vector<std::string>& parts, const std::string& indent, size_t width) {
  std::string out, line;
  for (const std::string& part : parts) {
    // The separator counts towards the width, and a break drops it, so a broken line does not end
    // in a comma. An empty line takes its part unchecked, which is how an overlong one gets
    // through uncut.
    if (!line.empty() && Columns(indent + line + ", " + part) > width) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : ", ") + part;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

std::string table(const std::vector<Row>& rows, size_t width) {
  size_t name = 0, cols[4];
  for (size_t i = 0; i < 4; ++i) cols[i] = Columns(kHeads[i]);
  for (const Row& r : rows) {
    name = std::max(name, Columns(r.name));
    for (size_t i = 0; i < 4; ++i) cols[i] = std::max(cols[i], Columns(r.figures[i]));
  }
  // Each figure column costs two spaces more than its width. Names 16 wide with columns of 9, 8, 9
  // and 4 need 16 + 8 + 30 = 54, so a width of 59 gets the columns and 39 the stacked form.
  size_t whole = name;
  for (size_t c : cols) whole += 2 + c;
  std::string out;
  if (whole <= width) {
    out += padRight("Таблица", name);
    for (size_t i = 0; i < 4; ++i) out += "  " + padLeft(kHeads[i], cols[i]);
    out += "\n";
    for (const Row& r : rows) {
      out += padRight(r.name, name);
      for (size_t i = 0; i < 4; ++i) out += "  " + padLeft(r.figures[i], cols[i]);
      out += "\n";
    }
    return out;
  }
  // Too narrow for the columns: each table's name, then its figures with their words.
  for (const Row& r : rows) {
    out += r.name + "\n";
    std::vector<std::string> parts;
    for (size_t i = 0; i < 3; ++i) parts.push_back(std::string(kHeads[i]) + " " + r.figures[i]);
    parts.push_back(r.figures[3] + " с");
    out += flow(parts, "  ", width);
  }
  return out;
}

}  // namespace

std::string SummaryTable(const Data& d, size_t width) {
  if (d.copies.empty() && d.groups.empty() && !d.attachments.ran) return "";
  std::string out;
  if (!d.copies.empty()) {
    std::vector<Row> rows;
    int64_t read = 0, written = 0, skipped = 0;
    double seconds = 0;
    for (const Copy& c : d.copies) {
      rows.push_back({c.old_table + " -> " + c.target_table,
                      {GroupThousands(c.read), GroupThousands(c.written), GroupThousands(c.skipped),
                       tenths(c.seconds)}});
      read += c.read;
      written += c.written;
      skipped += c.skipped;
      // Summed unrounded, so the total can differ from the sum of the printed rows: 41.27 and
      // 12.07 make "53,3", though the rows show 41,3 and 12,1.
      seconds += c.seconds;
    }
    rows.push_back({"Всего",
                    {GroupThousands(read), GroupThousands(written), GroupThousands(skipped),
                     tenths(seconds)}});
    out += table(rows, width);
  }
  std::vector<std::string> lines;
  if (!d.groups.empty()) {
    int64_t insurance = 0, inspections = 0;
    // A group for any target table other than insurance counts as inspections.
    for (const Group& g : d.groups) {
      (g.target_table == "insurance" ? insurance : inspections) += g.written;
    }
    lines.push_back(flow({"Страховок записано " + GroupThousands(insurance),
                          "ТО записано " + GroupThousands(inspections)},
                         "", width));
  }
  if (d.attachments.ran) {
    const Attachments& a = d.attachments;
    lines.push_back(flow({"Фотографий перенесено " + GroupThousands(a.photos),
                          "документов " + GroupThousands(a.documents),
                          "не перенесено " + GroupThousands(static_cast<int64_t>(a.failed.size()))},
                         "", width));
  }
  std::vector<std::string> last;
  if (d.warnings > 0) last.push_back("Предупреждений " + GroupThousands(d.warnings));
  if (d.finished) last.push_back("время " + ClockTime(d.seconds));
  if (!last.empty()) {
    // Without warnings the time is the only part, so the capitalised form replaces it.
    if (d.warnings == 0) last[0] = "Время " + ClockTime(d.seconds);
    lines.push_back(flow(last, "", width));
  }
  for (const std::string& line : lines) out += line;
  return out;
}

std::string RemarksLine(const Data& d) {
  if (Verdict(d) != "completed_with_remarks") return "";
  std::string out = "Импорт завершён с замечаниями:";
  std::vector<Remark> list = RemarkList(d);
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i == 0 ? " " : "; ") + list[i].words + ": " + GroupThousands(list[i].count);
  }
  return out + " (подробно в отчёте)\n";
}

std::string ConsoleEnd(const Data& d, const std::string& page, size_t columns, bool next) {
  std::string out;
  // One column stays free at the right edge: a terminal of 80 columns gets a table for 79. A
  // single column is not reduced to zero.
  if (columns > 0) out += SummaryTable(d, columns > 1 ? columns - 1 : columns);
  out += RemarksLine(d);
  if (std::string step = next ? NextStep(d) : ""; !step.empty()) {
    out += "Что дальше: " + step + "\n";
  }
  if (columns > 0 && !page.empty()) out += "Отчёт о запуске: " + page + "\n";
  return out;
}

}  // namespace motrek::report
