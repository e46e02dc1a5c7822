// Fault injection, compiled into the builds made for tests only (MOTREK_FAULTS=ON).
#include "pkg/sys/fault.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sys::fault {
namespace {

enum class Action { kKill, kNoSpace, kIoError, kInterrupt, kHold, kBusy };

struct Plan {
  Kind kind = Kind::kWrite;
  int64_t at = 0;
  bool onward = false;  // from the at-th point on, not at it alone
  Action action = Action::kKill;
  std::string text;  // the path must hold it; empty for every path
};

struct State {
  std::once_flag started;
  std::mutex mutex;
  std::optional<Plan> plan;
  int64_t matched = 0;  // the points of the plan's kind whose path holds its text
  std::array<int64_t, kKinds> passed{};
  std::string count_path, trace_path, hold_path;
};

State& state() {
  static State* s = new State;  // never destroyed: points pass until the very end
  return *s;
}

// The framework's own files are written through this system layer too: those writes are
// no points of the run.
thread_local bool inside = false;

struct Inside {
  Inside() { inside = true; }
  ~Inside() { inside = false; }
};

[[noreturn]] void refuse(const std::string& plan_text, std::string_view why,
                         const char* name = "MOTREK_FAULT") {
  std::fprintf(stderr, "%s=%s: %.*s\n", name, plan_text.c_str(), static_cast<int>(why.size()),
               why.data());
  std::fflush(stderr);
  std::_Exit(125);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

Plan parse(const std::string& plan_text) {
  Plan plan;
  size_t a = plan_text.find(':');
  size_t b = a == std::string::npos ? a : plan_text.find(':', a + 1);
  if (b == std::string::npos) refuse(plan_text, "KIND:N:ACTION[:TEXT] expected");
  size_t c = plan_text.find(':', b + 1);
  std::string kind = plan_text.substr(0, a), n = plan_text.substr(a + 1, b - a - 1);
  std::string action =
      plan_text.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  if (c != std::string::npos) plan.text = plan_text.substr(c + 1);
  bool known = false;
  for (int k = 0; k < kKinds; ++k) {
    if (kind == KindName(static_cast<Kind>(k))) {
      plan.kind = static_cast<Kind>(k);
      known = true;
    }
  }
  if (!known) refuse(plan_text, "unknown kind " + kind);
  if (!n.empty() && n.back() == '+') {
    plan.onward = true;
    n.pop_back();
  }
  if (n.empty() || n.size() > 12 || n.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(n) < 1) {
    refuse(plan_text, "N must be a number from 1");
  }
  plan.at = std::stoll(n);
  static const struct {
    std::string_view name;
    Action action;
  } kActions[] = {{"kill", Action::kKill},   {"enospc", Action::kNoSpace},
                  {"eio", Action::kIoError}, {"interrupt", Action::kInterrupt},
                  {"hold", Action::kHold},   {"busy", Action::kBusy}};
  known = false;
  for (const auto& a : kActions) {
    if (action == a.name) {
      plan.action = a.action;
      known = true;
    }
  }
  if (!known) refuse(plan_text, "unknown action " + action);
  if (plan.action == Action::kBusy && plan.kind != Kind::kLock) {
    refuse(plan_text, "busy is for lock points only");
  }
  if (plan.action == Action::kHold && env("MOTREK_FAULT_HOLD").empty()) {
    refuse(plan_text, "hold needs MOTREK_FAULT_HOLD, the file that tells the point is reached");
  }
  return plan;
}

void writeCounts() {
  State& s = state();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int k = 0; k < kKinds; ++k) {
      text +=
          std::string(KindName(static_cast<Kind>(k))) + " " + std::to_string(s.passed[k]) + "\n";
    }
  }
  Inside guard;
  try {
    File out(s.count_path, File::Mode::kCreate, 0644);
    out.WriteAll(text);
    out.Close();
  } catch (const Failure& e) {
    std::fprintf(stderr, "MOTREK_FAULT_COUNT: %s\n", e.what());
  }
}

// The plan and the files of a trace and a hold, from the environment as it is now.
void readPlan(State& s) {
  s.plan.reset();
  std::string plan_text = env("MOTREK_FAULT");
  if (!plan_text.empty()) s.plan = parse(plan_text);
  s.trace_path = env("MOTREK_FAULT_TRACE");
  s.hold_path = env("MOTREK_FAULT_HOLD");
}

void startOnce() {
  State& s = state();
  readPlan(s);
  s.count_path = env("MOTREK_FAULT_COUNT");
  if (!s.count_path.empty()) std::atexit(writeCounts);
}

void trace(const std::string& path, std::string_view line) {
  Inside guard;
  try {
    File out(path, PathExists(path) ? File::Mode::kAppend : File::Mode::kCreate, 0644);
    out.WriteAll(line);
    out.Close();
  } catch (const Failure&) {
  }
}

}  // namespace

void Hold(const std::string& path, std::string_view where) {
  {
    Inside guard;
    // Made whole under another name and renamed: the test that sees the file reads all of it.
    try {
      std::string part = path + ".part";
      File out(part, File::Mode::kCreate, 0644);
      out.WriteAll(where);
      out.Close();
      RenameReplacing(part, path);
    } catch (const Failure& e) {
      std::fprintf(stderr, "MOTREK_FAULT_HOLD: %s\n", e.what());
      std::_Exit(125);
    }
  }
  // The program stands here, at its point, until the test has acted: the pause between two
  // looks bounds how soon it goes on, never where it stands.
  while (PathExists(path) && InterruptSignal().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Built() { return true; }

void Start() { std::call_once(state().started, startOnce); }

Outcome At(Kind kind, std::string_view path) {
  if (inside) return Outcome::kPass;
  Start();
  State& s = state();
  std::optional<Action> act;
  std::string where;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    int64_t n = ++s.passed[static_cast<int>(kind)];
    where = std::string(KindName(kind)) + " " + std::to_string(n) + " " + std::string(path) + "\n";
    if (!s.trace_path.empty()) trace(s.trace_path, where);
    if (s.plan && s.plan->kind == kind &&
        (s.plan->text.empty() || path.find(s.plan->text) != std::string_view::npos)) {
      int64_t m = ++s.matched;
      if (m == s.plan->at || (s.plan->onward && m > s.plan->at)) act = s.plan->action;
    }
  }
  if (!act) return Outcome::kPass;
  switch (*act) {
    case Action::kKill:
      KillThisProcess();
    case Action::kNoSpace:
      return Outcome::kNoSpace;
    case Action::kIoError:
      return Outcome::kIoError;
    case Action::kBusy:
      return Outcome::kBusy;
    case Action::kInterrupt:
      RaiseInterrupt("SIGINT");
      return Outcome::kPass;
    case Action::kHold:
      Hold(s.hold_path, where);
      return Outcome::kPass;
  }
  return Outcome::kPass;
}

std::optional<int64_t> BatchSteps() {
  static const std::optional<int64_t> steps = []() -> std::optional<int64_t> {
    std::string k = env("MOTREK_FAULT_BATCH");
    if (k.empty()) return std::nullopt;
    if (k.size() > 12 || k.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(k) < 1) {
      refuse(k, "a number from 1 expected", "MOTREK_FAULT_BATCH");
    }
    return std::stoll(k);
  }();
  return steps;
}

void ResetForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.matched = 0;
  s.passed = {};
  readPlan(s);
}

int64_t Passed(Kind kind) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.passed[static_cast<int>(kind)];
}

}  // namespace sys::fault
