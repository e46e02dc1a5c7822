#pragma once

#include <string>

#include "cmd/motrek/verify/findings.h"

namespace motrek::verify {

// The verdict line: "Проверка переноса: расхождений нет" or "Проверка переноса: расхождений N".
std::string Verdict(const Findings& findings);

// The report as JSON: the verdict, the tallies, and every difference kept with its code.
std::string ReportJson(const Findings& findings, const std::string& old_db,
                       const std::string& target);

// The report as a page, the verdict first.
std::string ReportPage(const Findings& findings, const std::string& old_db,
                       const std::string& target);

}  // namespace motrek::verify
