#include "cmd/motrek/observe/progress.h"

#include <chrono>
#include <cstdio>

#include "cmd/motrek/observe/console.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

std::string clock(double seconds) {
  auto s = static_cast<int64_t>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return buf;
}

// The first `width` characters of a UTF-8 text, so that the line never wraps: a wrapped line
// could not be erased by a carriage return.
std::string fit(const std::string& text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == width) return text.substr(0, i);
  }
  return text;
}

size_t terminalWidth() {
  int columns = sys::TerminalColumns(2);
  return columns > 1 ? static_cast<size_t>(columns - 1) : 79;
}

}  // namespace

bool ProgressLine::Wanted() { return sys::IsTerminal(2); }

void ProgressLine::draw(Clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - start_).count();
  WriteStderr("\r" + fit(Line(stage_, done_, total_, seconds), terminalWidth()) + "\x1b[K");
  drawn_ = true;
  last_draw_ = now;
}

void ProgressLine::StageBegin(const StageStart& stage) {
  Done();
  if (!enabled_ || stage.progress.empty()) return;
  Begin(stage.progress, stage.total ? stage.total() : -1);
}

void ProgressLine::Begin(std::string_view stage, int64_t total) {
  if (!enabled_) return;
  Erase();
  active_ = true;
  stage_ = stage;
  total_ = total;
  done_ = 0;
  start_ = Clock::now();
  draw(start_);
}

void ProgressLine::Step() {
  if (!active_) return;
  ++done_;
  Clock::time_point now = Clock::now();
  if (now - last_draw_ >= kRedrawEvery) draw(now);
}

void ProgressLine::Erase() {
  if (!drawn_) return;
  WriteStderr("\r\x1b[K");
  drawn_ = false;
}

void ProgressLine::Done() {
  Erase();
  active_ = false;
}

void ProgressLine::Note(std::string_view text) {
  if (!enabled_) return;
  WriteStderr("\r" + fit(std::string(text), terminalWidth()) + "\x1b[K");
  drawn_ = true;
}

std::string ProgressLine::Line(std::string_view stage, int64_t done, int64_t total,
                               double seconds) {
  std::string line(stage);
  line += ": " + std::to_string(done);
  if (total >= 0) line += " из " + std::to_string(total);
  if (seconds > 0 && done > 0) {
    double rate = done / seconds;
    line += ", " + std::to_string(static_cast<int64_t>(rate + 0.5)) + " в с";
    line += ", прошло " + clock(seconds);
    if (total >= done) line += ", осталось " + clock((total - done) / rate);
  } else {
    line += ", прошло " + clock(seconds);
  }
  return line;
}

}  // namespace motrek
