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

// What EscapeHtml does beyond writing &, <, > and " as references.
struct Escaping {
  // ' as a reference too, for an attribute quoted with it.
  bool apostrophe = true;
  // Bytes that are no valid UTF-8, and control characters but tab and line feed, as U+FFFD;
  // without it they pass as they are.
  bool replace = true;
};

// `text` safe inside an element or a quoted attribute: &, <, >, " and ' as references, bytes
// that are no valid UTF-8 as U+FFFD, control characters but tab and line feed as U+FFFD.
// `how` may leave the apostrophe and the replacements out.
std::string EscapeHtml(std::string_view text, Escaping how = {});

}  // namespace motrek::report
