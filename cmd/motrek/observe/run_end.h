#pragma once

// What a run prints on the error stream when it ends, after the log's last line: the figures
// of the run as a table on a terminal, its remarks, the next step and where its report lies.

#include <cstddef>
#include <string>

#include "cmd/motrek/observe/report_data.h"

namespace motrek::report {

// The figures of the run in at most `width` columns: a line for each table copy with its
// rows read, written and skipped and its seconds, their totals, the insurance and
// inspections written, the attachments, the warnings and the run's time. Numbers are
// grouped as on the status line and never cut: where the columns do not fit, each copy takes
// a line of its own with its figures below it, as many to a line as fit. "" when the run
// reached no stage that has figures.
std::string SummaryTable(const Data& data, size_t width);

// The one line that says a completed run has remarks, with each count ("Импорт завершён с
// замечаниями: пропущено строк 12 482, ..."); "" when it has none or did not complete.
std::string RemarksLine(const Data& data);

// Everything the run writes on the error stream when it ends: on a terminal of `columns`
// columns (0: no terminal) the table of SummaryTable; the remarks line; with `next`,
// "Что дальше: " and the next step; and on a terminal, last, the line naming the page `page`
// ("" when it was not written).
std::string ConsoleEnd(const Data& data, const std::string& page, size_t columns, bool next);

}  // namespace motrek::report
