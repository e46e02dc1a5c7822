#pragma once

#include <string_view>

#include "cmd/motrek/observe/log.h"

namespace motrek {

// Makes SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break, the closing of the
// console window, a logoff or a shutdown: sys::CatchInterrupts) ask the run to stop instead
// of killing it: the handler only records the signal, and the import stops at the next row
// boundary after committing what it wrote (StopIfInterrupted). A signal that is ignored when
// this runs, as under nohup, stays ignored. A second signal of the same kind ends the process
// at once, for a run that does not reach a row boundary soon enough.
void CatchInterrupts();

// The name of the signal that asked the run to stop ("SIGINT"), or "" when none did.
std::string_view InterruptSignal();

// Forgets the signal that asked the run to stop, as at the start of the process; for tests
// that stop a run inside their own process.
void ForgetInterrupt();

// Ends the run through log.Error with "Импорт прерван сигналом %s" when a signal asked it to
// stop; otherwise returns.
void StopIfInterrupted(Log& log);

}  // namespace motrek
