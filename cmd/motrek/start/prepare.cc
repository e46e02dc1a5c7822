/*
 * Turns the options into absolute paths, finds the target directory from them, and builds the
 * suggested commands last, from the options already rewritten.
 */
#include "cmd/motrek/start/prepare.h"

#include "pkg/file/path.h"
#include "pkg/sys/error.h"

namespace motrek {

RunPlaces PlaceRun(const Options& options, const std::string& program_dir,
                   const std::string& program) {
  RunPlaces places;
  places.old_db_path = file::AbsPath(options.db);
  places.old_dir = file::DirPath(places.old_db_path);
  places.program_dir = program_dir;
  try {
    // When AbsPath throws, the assignment never happens and the value set above stays.
    places.program_dir = file::AbsPath(program_dir);
  } catch (const sys::Failure&) {  // said by the step that needs it
  }
  places.target_dir = TargetDirIn(places.program_dir);
  bool no_program_dir = options.o.empty() && places.target_dir.empty();
  places.given = options;
  places.given.db = places.old_db_path;
  places.given.o = no_program_dir ? "ДИРЕКТОРИЯ_КОЛЕОНА" : places.program_dir;
  places.commands = CommandsFor(program, places.given);
  return places;
}

}  // namespace motrek
