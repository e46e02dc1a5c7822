#pragma once

// The run report as one page to read, print and attach to a handover: "motrek-report.html"
// beside "motrek-report.json", from the same data. Self-contained (the style inline, no
// script, no other file) and in Russian. Every text that comes from the data, old values
// above all, is escaped: old data may hold anything.

#include <string>
#include <string_view>

#include "cmd/motrek/observe/report_data.h"

namespace motrek::report {

// The page for `data`.
std::string RenderHtml(const Data& data);

// `text` safe inside an element or a quoted attribute: &, <, >, " and ' as references, bytes
// that are no valid UTF-8 as U+FFFD, control characters but tab and line feed as U+FFFD.
std::string EscapeHtml(std::string_view text);

}  // namespace motrek::report
