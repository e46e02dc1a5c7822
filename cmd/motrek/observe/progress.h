#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/motrek/observe/observer.h"

namespace motrek {

// What one status line shows.
struct ProgressView {
  int step = 0, steps = 0;  // "Этап step из steps"; 0: the stage is not numbered
  std::string_view stage;   // the stage's title
  int64_t done = 0;         // items done
  int64_t total = -1;       // items in all; negative: not known
  double seconds = 0;       // since the stage began
  double rate = -1;         // items a second lately; negative: not known yet
  // Where the stage counts bytes: the bytes done and in all (negative: not counted) and the
  // bytes a second lately (negative: not known yet). The time left is then theirs.
  int64_t bytes_done = 0, bytes_total = -1;
  double byte_rate = -1;
};

// One status line on the error stream, redrawn in place while a stage works: which stage of
// how many, its title, the items done of the total, the rate, the time spent and the time
// left. It is drawn only when enabled (the run enables it when the error stream is a
// terminal), at most five times a second, and the log erases it before every console line,
// so the console reads exactly as the log. Drawing never fails the run.
//
// A stage with a progress title begins the line and the end of the stage erases it. Its
// items are what StageStart::done tells or, without it, the old rows read and the rows the
// link rewrites changed. The rate is taken from the first item done on, over the last
// seconds only, so the slow start of a stage (the workers filling up, the caches cold) does
// not count, and neither rate nor time left is shown before it has been measured for a
// second.
class ProgressLine : public Observer {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}

  // Whether the error stream is a terminal that can redraw a line in place, where the line
  // belongs.
  static bool Wanted();

  void Planned(int stages) override;
  void StageBegin(const StageStart& stage) override;
  void StageEnd() override { Done(); }
  void RowRead(const std::string&) override { Step(); }
  void PhotoStored(int64_t bytes) override { bytes_done_ += bytes; }
  void DocumentStored(const std::string&, int64_t bytes) override { bytes_done_ += bytes; }
  void Working() override;
  void RewriteBegin(const std::string& ids, const std::string& table, const std::string& field,
                    const std::function<int64_t()>& changed) override;
  void RewriteEnd(const std::string& ids, const std::string& table, const std::string& field,
                  int64_t changed) override;

  // A stage of `total` items begins (a negative total: not known).
  void Begin(std::string_view stage, int64_t total);

  // One item done.
  void Step();

  // Removes the line from the screen; the next Step draws it again.
  void Erase();

  // The stage is over: the line is erased and stays so until the next Begin.
  void Done();

  // The run ends in the open stage: its line is drawn once more as it stands and left on the
  // screen, so that the failure's line follows the line of the stage that failed rather than
  // an earlier stage's last console line. Without an open stage it is Erase.
  void Settle();

  // Draws `text` as the status line, in place of whatever it showed; for a wait that counts no
  // items. The next Erase or Done removes it.
  void Note(std::string_view text);

  // The line for `view` in at most `width` columns. Where the whole line does not fit, its
  // words are shortened first, then the time spent and the rate are left out, then the
  // stage's title is cut in its middle, then left out (the rate back if it fits), then the
  // stage's number; a number is never cut.
  static std::string Line(const ProgressView& view, size_t width);

  // The seconds left of the stage `view` shows, by its bytes where it counts them, else by
  // its items; negative when not known.
  static double SecondsLeft(const ProgressView& view);

 private:
  using Clock = std::chrono::steady_clock;

  void draw(Clock::time_point now);
  void drawIfDue();
  int64_t done() const;
  // The items and the bytes a second over the last seconds, each -1 until measured.
  std::pair<double, double> rates(Clock::time_point now, int64_t done);

  bool enabled_;
  bool active_ = false;
  bool drawn_ = false;
  int steps_ = 0, step_ = 0;
  std::string stage_;
  int64_t total_ = -1, read_ = 0;
  int64_t bytes_total_ = -1, bytes_done_ = 0;
  std::function<int64_t()> done_;
  // The link rewrites under way with what they changed so far, and the rows changed by
  // those that ended.
  std::vector<std::pair<std::string, std::function<int64_t()>>> rewrites_;
  int64_t rewritten_ = 0;
  Clock::time_point start_, last_draw_;
  struct Sample {
    Clock::time_point when;
    int64_t done, bytes;
  };
  std::deque<Sample> samples_;  // the last seconds
};

}  // namespace motrek
