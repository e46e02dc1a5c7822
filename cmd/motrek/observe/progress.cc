#include "cmd/motrek/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cmd/motrek/log.h"

namespace motrek::progress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

struct State {
  int enabled = -1;  // -1: not yet decided
  bool active = false;
  bool drawn = false;
  std::string stage;
  int64_t total = -1, done = 0;
  Clock::time_point start, last_draw;
};

State& state() {
  static State s;
  return s;
}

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
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
  return 79;
}

void draw(State& s, Clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - s.start).count();
  WriteStderr("\r" + fit(Line(s.stage, s.done, s.total, seconds), terminalWidth()) + "\x1b[K");
  s.drawn = true;
  s.last_draw = now;
}

}  // namespace

bool Enabled() {
  State& s = state();
  if (s.enabled < 0) s.enabled = ::isatty(STDERR_FILENO) ? 1 : 0;
  return s.enabled == 1;
}

void SetEnabled(bool on) {
  Erase();
  state().enabled = on ? 1 : 0;
}

void Begin(std::string_view stage, int64_t total) {
  if (!Enabled()) return;
  State& s = state();
  Erase();
  s.active = true;
  s.stage = stage;
  s.total = total;
  s.done = 0;
  s.start = Clock::now();
  draw(s, s.start);
}

void Step() {
  State& s = state();
  if (!s.active) return;
  ++s.done;
  Clock::time_point now = Clock::now();
  if (now - s.last_draw >= kRedrawEvery) draw(s, now);
}

void Erase() {
  State& s = state();
  if (!s.drawn) return;
  WriteStderr("\r\x1b[K");
  s.drawn = false;
}

void Done() {
  Erase();
  state().active = false;
}

std::string Line(std::string_view stage, int64_t done, int64_t total, double seconds) {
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

}  // namespace motrek::progress
