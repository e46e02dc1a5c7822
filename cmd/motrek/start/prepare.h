#pragma once

#include <string>

#include "cmd/motrek/observe/options.h"
#include "cmd/motrek/run/places.h"

namespace motrek {

// Where a run stands before it reads or writes anything, found alike by the import and the
// dry run, so that both name the same files and suggest the same commands.
struct RunPlaces {
  std::string old_db_path;  // -db made absolute
  std::string old_dir;      // the directory of the old database, where the log goes
  // -o, or the executable's directory, made absolute; as given where it could not be (the
  // run's own step that needs it says why).
  std::string program_dir;
  std::string target_dir;  // TargetDirIn(program_dir): "" when it holds no "Колеон"
  // `options` with -db and -o absolute, for the commands the run suggests. Without -o, where
  // the executable's directory holds no "Колеон", -o names the directory to give instead.
  Options given;
  Commands commands;  // CommandsFor(program, given)
};

// Throws sys::Failure when -db cannot be made absolute (the current directory is gone).
RunPlaces PlaceRun(const Options& options, const std::string& program_dir,
                   const std::string& program);

}  // namespace motrek
