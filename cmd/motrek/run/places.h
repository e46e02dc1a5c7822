#pragma once

// Where a run finds and puts its files, the texts of what stops it before it writes anything,
// and the commands it suggests: one place, shared by the import and the dry run (-check), so
// that both find the same files and give the same hint for the same blocker.

#include <string>
#include <vector>

#include "cmd/motrek/observe/options.h"

namespace motrek {

// The files of a run by name: in the target directory ("user" or "users" of the program
// directory), and beside the old database.
constexpr char kTargetDbName[] = "app.db";
constexpr char kBackupName[] = "backup.db";
constexpr char kStorageName[] = "storage";
constexpr char kLogName[] = "motrek.log";
constexpr char kCodesName[] = "codes.json";
constexpr char kReportPageName[] = "motrek-report.html";

// The directory of "app.db" in the program directory `program_dir`: "user", else "users";
// "" when neither holds it.
std::string TargetDirIn(const std::string& program_dir);

// The directory nearest to `dir` that holds the target: its parent (a path given down to
// "user" itself), then the directories in it, then the parents further up; "" for none.
std::string NearestProgramDir(const std::string& dir);

// What stops a run before it writes anything, as the dry run lists it and the import ends
// with: the text (without "ОШИБКА: "), and, when the blocker knows the way round it, the
// sentence saying it and the options to run with instead.
struct Blocker {
  std::string text;
  std::string hint;  // "" when the same command is to be run again once the cause is gone
  Options mended{};  // the options the hint suggests (meaningful with a hint)
};

// No "app.db" in `dir` (the program directory, absolute) under "user" or "users": where it
// was looked for and, when one is near, the -o that finds it.
Blocker NoTarget(const std::string& dir, const Options& options);

// The old database given by -db is the photo database of the old program (its tables of
// photos and none of the records): the text names the records' database beside it.
Blocker PhotoFileGiven(const std::string& path, const std::string& records_db,
                       const Options& options);

// The old database given by -db lacks `missing` of the `total` old tables the import reads:
// a file of another program.
Blocker NotAnOldDatabase(const std::string& path, size_t missing, size_t total);

// -i without "codes.json" at `codes_path`: no full import has written it yet.
Blocker CodesMissing(const std::string& codes_path, const Options& options);

// The command line that runs the tool as `program` with `options`: -db and -o as the options
// hold them (the run gives them absolute), then the switches; each argument quoted for a
// shell when it needs to be.
std::string CommandFor(const std::string& program, const Options& options);

// The commands the messages of a run with `options` suggest.
struct Commands {
  std::string same;     // this run's, as given
  std::string restart;  // a fresh start from the backup: -b, with -ni as given
  std::string photos;   // the photos and documents alone: -i
  std::string full;     // the whole import, without -i
};
Commands CommandsFor(const std::string& program, const Options& options);

}  // namespace motrek
