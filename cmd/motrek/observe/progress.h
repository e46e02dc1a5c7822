#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/motrek/observe/observer.h"

namespace motrek {

// One status line on the error stream, redrawn in place while a stage works: the stage, the
// items done of the total, the rate, the time spent and the time left. It is drawn only when
// enabled (the run enables it when the error stream is a terminal), at most five times a
// second, and the log erases it before every console line, so the console reads exactly as
// the log. Drawing never fails the run. A stage with a progress title begins the line, each
// old row read is one item, and the end of the stage erases it.
class ProgressLine : public Observer {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}

  // Whether the error stream is a terminal, where the line belongs.
  static bool Wanted();

  void StageBegin(const StageStart& stage) override;
  void StageEnd() override { Done(); }
  void RowRead(const std::string&) override { Step(); }

  // A stage of `total` items begins (a negative total: not known).
  void Begin(std::string_view stage, int64_t total);

  // One item done.
  void Step();

  // Removes the line from the screen; the next Step draws it again.
  void Erase();

  // The stage is over: the line is erased and stays so until the next Begin.
  void Done();

  // Draws `text` as the status line, in place of whatever it showed; for a wait that counts no
  // items. The next Erase or Done removes it.
  void Note(std::string_view text);

  // The line for a stage `seconds` into its work with `done` of `total` items.
  static std::string Line(std::string_view stage, int64_t done, int64_t total, double seconds);

 private:
  using Clock = std::chrono::steady_clock;

  void draw(Clock::time_point now);

  bool enabled_;
  bool active_ = false;
  bool drawn_ = false;
  std::string stage_;
  int64_t total_ = -1, done_ = 0;
  Clock::time_point start_, last_draw_;
};

}  // namespace motrek
