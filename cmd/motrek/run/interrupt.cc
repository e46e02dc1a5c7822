#include "cmd/motrek/run/interrupt.h"

#include <signal.h>

#include <csignal>

namespace motrek {
namespace {

volatile std::sig_atomic_t received = 0;

void record(int sig) { received = sig; }

}  // namespace

void CatchInterrupts() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = record;
    sigemptyset(&act.sa_mask);
    // Restarted calls keep the row in progress from failing half-way; the handler gives the
    // signal back to its default after the first one, so a second one ends the process.
    act.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(sig, &act, nullptr);
  }
}

std::string_view InterruptSignal() {
  switch (received) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "";
  }
}

void ForgetInterrupt() { received = 0; }

void StopIfInterrupted(Log& log) {
  std::string_view name = InterruptSignal();
  if (!name.empty()) log.Error("Импорт прерван сигналом %s", std::string(name));
}

}  // namespace motrek
