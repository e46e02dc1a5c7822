#pragma once

// The run report's files: "motrek-report.json" and its page, each written whole.

#include <string>

#include "cmd/motrek/observe/report_data.h"

namespace motrek::report {

// The report's files, beside the log.
inline constexpr char kReportName[] = "motrek-report.json";
inline constexpr char kPageName[] = "motrek-report.html";

// Ends the run's report: writes `data` as "motrek-report.json" into `dir` (WriteFile).
// Returns the path of the page, "" when the report could not be written. Never throws: the report
// is an extra, and a failure to make it must not change how the run ends.
std::string Write(const Data& data, const std::string& dir);

// Writes `data` as "motrek-report.json" and "motrek-report.html" (the page of RenderHtml)
// into `dir`, each whole or not at all and durable: through a temporary file that reaches the
// disk before it takes the name. False when either could not be written.
bool WriteFile(const Data& data, const std::string& dir);

}  // namespace motrek::report
