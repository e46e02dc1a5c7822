/*
 * Forwards signal handling to sys and, when a signal name is recorded there, ends the run through
 * the log's error.
 */
#include "cmd/motrek/run/interrupt.h"

#include "pkg/sys/os.h"

namespace motrek {

void CatchInterrupts() { sys::CatchInterrupts(); }

std::string_view InterruptSignal() { return sys::InterruptSignal(); }

void ForgetInterrupt() { sys::ForgetInterrupt(); }

void StopIfInterrupted(Log& log) {
  std::string_view name = InterruptSignal();
  if (!name.empty()) log.Error("Импорт прерван сигналом %s", std::string(name));
}

}  // namespace motrek
