#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Faults placed at exact points of a run, for the tests of what a full disk, a failing disk,
// a kill or an interruption leaves behind. A build made for tests (the CMake option
// MOTREK_FAULTS) passes every file operation through At(): the writes, syncs, renames,
// truncations, creations and removals of this system layer, and those of SQLite through the
// VFS of pkg/db. A build for use compiles none of it in (fault_off.cc): there Built() is
// false, At() always passes and no environment variable is read.
//
// In a build for tests the environment says what to do:
//   MOTREK_FAULT=KIND:N:ACTION[:TEXT]
//     at the N-th point of KIND (counted among those whose path holds TEXT, when given), or
//     from the N-th on when N is written "N+", do ACTION:
//       kill       end the process at once, as a kill from outside does;
//       enospc     fail the operation as a full disk does;
//       eio        fail it as a failing disk does;
//       interrupt  ask the process to stop as SIGINT does (sys::RaiseInterrupt), then go on;
//       hold       create the file MOTREK_FAULT_HOLD names and wait there until that file is
//                  removed or an interruption is recorded, then go on; a test acts on the
//                  run (kills it, interrupts it, holds the database) at exactly that point;
//       busy       (lock points only) refuse the lock as another program's lock does.
//     KIND is one of write, sync, truncate, rename, create, remove, lock.
//   MOTREK_FAULT_COUNT=FILE
//     at the process's exit, writes to FILE one line "KIND COUNT" for every kind, the points
//     of that kind the run passed, so that a sweep can try each of them.
//   MOTREK_FAULT_TRACE=FILE
//     appends "KIND N PATH" to FILE as each point passes, N counted over all points of KIND.
//   MOTREK_FAULT_BATCH=K
//     every batch of statements (pkg/db/batch.h) commits after K statements and never for
//     its age, so that a run passes the same points however fast the machine is.
// A malformed MOTREK_FAULT ends the process with a line on the error stream and exit code
// 125, so that a test's mistake is never taken for the tool's behaviour.
namespace sys::fault {

enum class Kind { kWrite, kSync, kTruncate, kRename, kCreate, kRemove, kLock };
inline constexpr int kKinds = 7;

// How the operation at a point ends.
enum class Outcome {
  kPass,     // as it would
  kNoSpace,  // failed as on a full disk
  kIoError,  // failed as on a failing disk
  kBusy,     // a lock refused as another program's lock is
};

// True in a build with fault injection.
bool Built();

// The name of `kind` as MOTREK_FAULT spells it ("write"), in both builds.
inline std::string_view KindName(Kind kind) {
  constexpr std::string_view kNames[kKinds] = {"write",  "sync",   "truncate", "rename",
                                               "create", "remove", "lock"};
  return kNames[static_cast<int>(kind)];
}

// Reads the environment, once; At() does it on its first call. Call it at the process's
// start so that a run that passes no point still writes its counts.
void Start();

// Passes a point of `kind` on the file `path`: counts it, and does what MOTREK_FAULT says
// there. Kills, interruptions and holds happen inside; a failure is returned for the
// caller to raise as its system would.
Outcome At(Kind kind, std::string_view path);

// The system's own error code for an injected failure (ENOSPC or EIO, or their Windows
// counterparts), as its calls report it; 0 for kPass.
int SystemCode(Outcome outcome);

// Ends this process at once, as a kill from outside does, with no handler or exit function
// run (SIGKILL, or TerminateProcess with the exit code a kill from outside gives).
[[noreturn]] void KillThisProcess();

// The statements after which every batch commits, from MOTREK_FAULT_BATCH; none (the
// batch's own limits hold) when it is not set, and always in a build for use.
std::optional<int64_t> BatchSteps();

// For the framework's own tests, in one process: forgets the counts and reads the
// environment anew.
void ResetForTest();

// Makes the file `path` holding `where`, whole (a test that sees it reads all of it), and
// waits until the test removes it or the process is asked to stop. For the holds of the
// test builds.
void Hold(const std::string& path, std::string_view where);

// The points of `kind` passed so far.
int64_t Passed(Kind kind);

}  // namespace sys::fault
