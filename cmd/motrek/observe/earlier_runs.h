#pragma once

#include <string>

namespace motrek {

// How many logs, and how many reports, of earlier runs are kept beside the current ones.
constexpr int kKeptRuns = 20;

// Keeps what an earlier run left in the old directory `dir` before this run starts its own
// "motrek.log" and "motrek-report.json": a log that holds anything becomes
// "motrek-<time>.log" and a report "motrek-report-<time>.json", <time> being the file's
// modification time in UTC ("20261216T153000Z", with "_02", "_03"... after it when that
// name is taken), so that the names sort by time. Of the kept files of each kind only the
// newest `count` stay; older ones are removed. Call it only while this process holds the
// lock on `dir`, with `log_fd` open on "motrek.log" there; returns the descriptor to log
// into, on an empty "motrek.log" (`log_fd` itself, truncated, when it held nothing, else a
// new file, `log_fd` being closed). Throws sys::Failure naming the file when the earlier
// log or report cannot be kept: this run then must not replace them.
int KeepEarlierRun(const std::string& dir, int log_fd, int count = kKeptRuns);

}  // namespace motrek
