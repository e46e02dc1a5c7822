#pragma once

#include <string>

#include "cmd/motrek/observe/observer.h"
#include "cmd/motrek/observe/options.h"
#include "cmd/motrek/verify/findings.h"

namespace motrek {

namespace verify {

// What to verify: the old database, the program directory of the new application (its
// "user" or "users" directory holds "app.db"), and which of the import's parts.
struct Request {
  std::string old_db;
  std::string program_dir;
  bool records = true;           // false with -i: the run moved the attachments only
  bool attachments = true;       // false with -ni
  Observer* progress = nullptr;  // told of the records' stages as the import tells them
};

// Holds the target of an import against the old databases, reading everything read only
// and writing nothing: the records (VerifyRecords), the attachments and the storage
// (VerifyAttachments, VerifyPlacement) and, when "backup.db" is there, what the target held
// before (VerifyEarlier). What cannot be read is a finding too, never a silent pass: the
// result is clean only when every part was verified and agreed.
Findings VerifyImport(const Request& request);

// The report's files beside the old database, each written whole.
inline constexpr char kReportName[] = "motrek-verify.json";
inline constexpr char kPageName[] = "motrek-verify.html";

// The printed text of `findings`: a line per table, a line per difference, the verdict last.
std::string Text(const Findings& findings, const std::string& old_db, const std::string& target);

}  // namespace verify

// The verification (-verify): VerifyImport for the command line's options, printed on the
// standard output and written as "motrek-verify.json" and "motrek-verify.html" beside the
// old database. Returns 0 when nothing differs, 1 otherwise and when a signal stops it.
int Verify(const Options& options, const std::string& program_dir);

}  // namespace motrek
