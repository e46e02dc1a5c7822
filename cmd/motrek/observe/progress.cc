#include "cmd/motrek/observe/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "cmd/motrek/observe/console.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
// The rate is what the stage did in the last seconds: long enough to even out a batch's
// commit, short enough to forget a slow start within a few redraws.
constexpr auto kRateWindow = std::chrono::seconds(8);
// Measured over less than this, the rate says more about the start than about the stage.
constexpr double kRateAfter = 1.0;

// Items a second: whole above ten, else with one decimal after a comma.
std::string rateText(double rate) {
  if (rate >= 9.95) return GroupThousands(static_cast<int64_t>(rate + 0.5));
  auto tenths = static_cast<int64_t>(rate * 10 + 0.5);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

// `text` in `chars` columns, its middle given up for an ellipsis: the beginning of a title
// says what a stage does, the end which table it does it to.
std::string shortened(std::string_view text, size_t chars) {
  std::vector<std::string_view> letters;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) {
      ++len;
    }
    letters.push_back(text.substr(i, len));
    i += len;
  }
  if (letters.size() <= chars) return std::string(text);
  size_t head = (chars - 1) / 2, tail = chars - 1 - head;
  std::string out;
  for (size_t i = 0; i < head; ++i) out += letters[i];
  out += "…";
  for (size_t i = letters.size() - tail; i < letters.size(); ++i) out += letters[i];
  return out;
}

// One way of writing the line: long words or short ones, and which parts it holds besides
// the count and the time left.
struct Layout {
  bool long_words;
  bool step, rate, spent;
};

// The line's parts, each in its long and short words.
struct Parts {
  std::string step[2], count[2], rate[2], spent[2], left[2];
};

Parts parts(const ProgressView& v) {
  Parts p;
  if (v.steps > 0) {
    p.step[0] = "Этап " + std::to_string(v.step) + " из " + std::to_string(v.steps);
    p.step[1] = std::to_string(v.step) + "/" + std::to_string(v.steps);
  }
  std::string done = GroupThousands(v.done);
  if (v.total >= 0) {
    p.count[0] = done + " из " + GroupThousands(v.total);
    p.count[1] = done + "/" + GroupThousands(v.total);
  } else {
    p.count[0] = p.count[1] = done;
  }
  if (v.rate >= 0) {
    p.rate[0] = rateText(v.rate) + " в с";
    p.rate[1] = rateText(v.rate) + "/с";
  }
  p.spent[0] = "прошло " + ClockTime(v.seconds);
  p.spent[1] = ClockTime(v.seconds);
  if (double seconds = ProgressLine::SecondsLeft(v); seconds >= 0) {
    std::string left = ClockTime(seconds);
    p.left[0] = "осталось " + left;
    p.left[1] = "ост. " + left;
  }
  return p;
}

// The line in `layout` with the title `title` (none when empty).
std::string compose(const Parts& p, const Layout& layout, std::string_view title) {
  int w = layout.long_words ? 0 : 1;
  std::string line;
  if (layout.step && !p.step[w].empty()) line = p.step[w] + (layout.long_words ? ". " : " ");
  if (!title.empty()) line.append(title).append(": ");
  line += p.count[w];
  for (const auto* part :
       {layout.rate ? &p.rate[w] : nullptr, layout.spent ? &p.spent[w] : nullptr, &p.left[w]}) {
    if (part != nullptr && !part->empty()) line += ", " + *part;
  }
  return line;
}

// The width of the terminal on the error stream, one column spared: a line that reaches the
// last column leaves some terminals waiting to wrap, and the next carriage return would
// then erase the wrong line.
size_t terminalWidth() {
  int columns = sys::TerminalColumns(2);
  return columns > 1 ? static_cast<size_t>(columns - 1) : 79;
}

}  // namespace

// A terminal that cannot move its cursor or erase (TERM=dumb, one of an unknown kind) would
// show every redraw as a new line: it gets none.
double ProgressLine::SecondsLeft(const ProgressView& v) {
  if (v.bytes_total >= 0 && v.byte_rate > 0) {
    return static_cast<double>(std::max<int64_t>(v.bytes_total - v.bytes_done, 0)) / v.byte_rate;
  }
  if (v.bytes_total < 0 && v.rate > 0 && v.total >= 0) {
    return static_cast<double>(std::max<int64_t>(v.total - v.done, 0)) / v.rate;
  }
  return -1;
}

bool ProgressLine::Wanted() { return sys::TerminalMovesCursor(2); }

std::string ProgressLine::Line(const ProgressView& view, size_t width) {
  Parts p = parts(view);
  // From the whole line to the bare count, each layout leaving out more; the first that fits
  // is drawn.
  static constexpr Layout kWithTitle[] = {
      {.long_words = true, .step = true, .rate = true, .spent = true},
      {.long_words = false, .step = true, .rate = true, .spent = true},
      {.long_words = false, .step = true, .rate = true, .spent = false},
      {.long_words = false, .step = true, .rate = false, .spent = false},
  };
  for (const Layout& layout : kWithTitle) {
    std::string line = compose(p, layout, view.stage);
    if (Columns(line) <= width) return line;
  }
  // The title cut to what is left, while enough of it is left to recognise the stage.
  constexpr size_t kTitleAtLeast = 12;
  const Layout& last = kWithTitle[std::size(kWithTitle) - 1];
  size_t rest = Columns(compose(p, last, "")) + 2;  // ": " after the title
  if (!view.stage.empty() && width >= rest + kTitleAtLeast) {
    return compose(p, last, shortened(view.stage, width - rest));
  }
  static constexpr Layout kWithout[] = {
      {.long_words = false, .step = true, .rate = true, .spent = false},
      {.long_words = false, .step = true, .rate = false, .spent = false},
      {.long_words = false, .step = false, .rate = false, .spent = false},
  };
  for (const Layout& layout : kWithout) {
    std::string line = compose(p, layout, "");
    if (Columns(line) <= width) return line;
  }
  if (Columns(p.count[1]) <= width) return p.count[1];
  // Narrower than the count: the items done, or whatever fits of them, as no line may wrap.
  return FitColumns(GroupThousands(view.done), width);
}

void ProgressLine::Planned(int stages) {
  steps_ = stages;
  step_ = 0;
}

int64_t ProgressLine::done() const {
  if (done_) return done_();
  int64_t done = read_ + rewritten_;
  for (const auto& rewrite : rewrites_) done += rewrite.second();
  return done;
}

std::pair<double, double> ProgressLine::rates(Clock::time_point now, int64_t done) {
  // The time to the first item (statements prepared, worker threads filling up with photos)
  // says nothing of the rate: the samples begin with it.
  if (done == 0) return {-1, -1};
  samples_.push_back({now, done, bytes_done_});
  // The oldest sample kept is the last one at or before the window's start.
  while (samples_.size() > 2 && samples_[1].when <= now - kRateWindow) samples_.pop_front();
  double span = std::chrono::duration<double>(now - samples_.front().when).count();
  if (span < kRateAfter) return {-1, -1};
  return {static_cast<double>(done - samples_.front().done) / span,
          static_cast<double>(bytes_done_ - samples_.front().bytes) / span};
}

void ProgressLine::draw(Clock::time_point now) {
  int64_t items = done();
  auto [rate, byte_rate] = rates(now, items);
  ProgressView view{.step = step_,
                    .steps = steps_,
                    .stage = stage_,
                    .done = items,
                    .total = total_,
                    .seconds = std::chrono::duration<double>(now - start_).count(),
                    .rate = rate,
                    .bytes_done = bytes_done_,
                    .bytes_total = bytes_total_,
                    .byte_rate = byte_rate};
  WriteAll(2, "\r" + Line(view, terminalWidth()) + "\x1b[K");
  drawn_ = true;
  last_draw_ = now;
}

void ProgressLine::drawIfDue() {
  Clock::time_point now = Clock::now();
  if (now - last_draw_ >= kRedrawEvery) draw(now);
}

void ProgressLine::StageBegin(const StageStart& stage) {
  Done();
  if (!enabled_ || stage.progress.empty()) return;
  if (steps_ > 0) ++step_;
  done_ = stage.done;
  Begin(stage.progress, stage.total ? stage.total() : -1);
  bytes_total_ = stage.bytes_total ? stage.bytes_total() : -1;
}

void ProgressLine::Begin(std::string_view stage, int64_t total) {
  if (!enabled_) return;
  Erase();
  active_ = true;
  stage_ = stage;
  total_ = total;
  read_ = 0;
  bytes_done_ = 0;
  bytes_total_ = -1;
  rewritten_ = 0;
  rewrites_.clear();
  samples_.clear();
  start_ = Clock::now();
  draw(start_);
}

void ProgressLine::Step() {
  if (!active_) return;
  // The first item is drawn at once: the rate is measured from it.
  if (++read_ == 1 && !done_) {
    draw(Clock::now());
  } else {
    drawIfDue();
  }
}

void ProgressLine::Working() {
  if (active_) drawIfDue();
}

void ProgressLine::RewriteBegin(const std::string& ids, const std::string& table,
                                const std::string& field, const std::function<int64_t()>& changed) {
  if (!active_) return;
  rewrites_.emplace_back(ids + "\n" + table + "\n" + field, changed);
}

void ProgressLine::RewriteEnd(const std::string& ids, const std::string& table,
                              const std::string& field, int64_t changed) {
  std::string key = ids + "\n" + table + "\n" + field;
  auto it = std::find_if(rewrites_.begin(), rewrites_.end(),
                         [&](const auto& rewrite) { return rewrite.first == key; });
  if (it == rewrites_.end()) return;
  rewrites_.erase(it);
  rewritten_ += changed;
  drawIfDue();
}

void ProgressLine::Erase() {
  if (!drawn_) return;
  WriteAll(2, "\r\x1b[K");
  drawn_ = false;
}

void ProgressLine::Done() {
  Erase();
  active_ = false;
  done_ = nullptr;
  rewrites_.clear();
}

void ProgressLine::Settle() {
  if (!active_) {
    Erase();
    return;
  }
  draw(Clock::now());
  WriteAll(2, "\n");
  drawn_ = false;
  Done();
}

void ProgressLine::Note(std::string_view text) {
  if (!enabled_) return;
  WriteAll(2, "\r" + FitColumns(text, terminalWidth()) + "\x1b[K");
  drawn_ = true;
}

}  // namespace motrek
