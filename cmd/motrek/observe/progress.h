#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace motrek::progress {

// One status line on the error stream, redrawn in place while a stage works: the stage, the
// items done of the total, the rate, the time spent and the time left. It is drawn only when
// the error stream is a terminal, at most five times a second, and it is erased before every
// console line, so the console reads exactly as the log. Drawing never fails the run.

// Whether the line is drawn. Decided from the error stream at first use.
bool Enabled();

// Draws (or stops drawing) whatever the error stream is; for tests and the dry run.
void SetEnabled(bool on);

// A stage of `total` items begins (a negative total: not known).
void Begin(std::string_view stage, int64_t total);

// One item done.
void Step();

// Removes the line from the screen; the next Step draws it again.
void Erase();

// The stage is over: the line is erased and stays so until the next Begin.
void Done();

// The line for a stage `seconds` into its work with `done` of `total` items.
std::string Line(std::string_view stage, int64_t done, int64_t total, double seconds);

}  // namespace motrek::progress
