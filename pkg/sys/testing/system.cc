// The test support that is the same on every system, built on what system-*.cc give.
#include "pkg/sys/testing/system.h"

#include <chrono>
#include <thread>

namespace sys::testing {

bool ActWhenOutputHolds(Child& child, const std::string& marker, const std::function<bool()>& ready,
                        const std::function<void()>& act) {
  bool acted = false;
  while (!child.Ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (acted || child.Output().find(marker) == std::string::npos || !ready()) continue;
    acted = true;
    act();
  }
  return acted;
}

bool WaitForPath(const std::string& path, const std::function<bool()>& ended) {
  // What is waited for is an event, the program reaching its point and standing there (or
  // ending): the pause between two looks bounds how soon the test acts, never where.
  while (!PathExists(path)) {
    if (ended()) return PathExists(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool WaitForPath(Child& child, const std::string& path) {
  return WaitForPath(path, [&child] { return child.Ended(); });
}

bool ActAtHolds(Child& child, const std::string& held, const std::function<bool()>& act) {
  bool acted = false;
  while (WaitForPath(child, held)) {
    if (!acted) acted = act();
    RemoveFile(held);
  }
  return acted;
}

int InterruptRun(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& cwd, const std::string& hold_at, const std::string& marker,
                 const std::function<bool()>& ready, std::string* out, bool* sent) {
  const std::string held = JoinPath(cwd, "held");
  ChildOptions options;
  options.out = ChildStream::kFile;
  options.env = {{"MOTREK_FAULT", hold_at}, {"MOTREK_FAULT_HOLD", held}};
  Child child(binary, args, cwd, options);
  *sent = false;
  ActAtHolds(child, held, [&] {
    if (child.Output().find(marker) == std::string::npos || !ready()) return false;
    *sent = child.Interrupt();
    // Nothing else would end it.
    if (!*sent) child.Kill();
    return true;
  });
  int code = child.Wait();
  *out = child.Output();
  return code;
}

}  // namespace sys::testing
