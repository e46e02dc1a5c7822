#pragma once

// The run report as JSON, as "motrek-report.json" holds it (doc/report-fields.md).

#include <functional>
#include <string>
#include <string_view>

#include "cmd/motrek/observe/report_data.h"

namespace motrek::report {

// The JSON text Write writes, handed to `out` a piece at a time.
void Encode(const Data& data, const std::function<void(std::string_view)>& out);
// The same text whole.
std::string Encode(const Data& data);

}  // namespace motrek::report
