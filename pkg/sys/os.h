#pragma once

// What differs between operating systems, behind one interface; os_posix.cc holds the POSIX
// side.

#include <functional>
#include <string>
#include <string_view>

namespace sys {

// Opens every standard stream (input, output, error) that is closed at start on the null
// device, so that no file the tool opens later takes its number: a log file that became the
// standard output would receive every line twice. Call it before anything opens a file.
void ReopenClosedStdStreams();

// Opens `path` for writing, creating it with `mode` (before the umask) when it is missing and
// leaving its content; a symbolic link at `path` is refused, never followed, so a link planted
// in a shared directory cannot redirect the write. Returns the descriptor (closed on exec).
// Throws Failure with the system's text.
int OpenForWritingNoFollow(const std::string& path, unsigned mode);

// On SIGINT, SIGTERM or SIGHUP: writes the line `line_for(signal name)` made now, for each
// of them, to the standard output and ends the process at once with `code`, with no other
// work done. A signal ignored when this is called stays ignored.
void ExitOnInterrupt(const std::function<std::string(std::string_view)>& line_for, int code);

}  // namespace sys
