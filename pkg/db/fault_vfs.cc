// SQLite's file operations as points of the fault injection, compiled into the builds made
// for tests only (MOTREK_FAULTS=ON).
#include "pkg/db/fault_vfs.h"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>

#include "pkg/sys/fault.h"

namespace db {
namespace {

using sys::fault::Kind;
using sys::fault::Outcome;

sqlite3_vfs* base = nullptr;  // the system's default VFS, which does the work
sqlite3_vfs vfs{};

// What the engine allocates for a file of this VFS: this header, then the base VFS's own
// file at kRealOffset.
struct FaultFile {
  sqlite3_file file;  // its methods: this VFS's, or null when the open failed
  const char* path;   // the engine keeps the name alive until the file is closed
  bool counted;       // a database, a journal or a WAL file: its operations are points
};
constexpr size_t kRealOffset = (sizeof(FaultFile) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

FaultFile* of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }
sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
}
const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

// The system's code of the last injected failure on this thread, for sqlite3_system_errno.
thread_local int injected = 0;

Outcome point(Kind kind, const char* path) {
  Outcome outcome = sys::fault::At(kind, path);
  // Kept until the engine asks: it may roll back (more points) before it does.
  if (outcome != Outcome::kPass) injected = sys::fault::SystemCode(outcome);
  return outcome;
}

Outcome point(sqlite3_file* f, Kind kind) {
  if (!of(f)->counted) return Outcome::kPass;
  return point(kind, of(f)->path);
}

// A failure of the operation whose I/O error code is `ioerr`, as the default VFS gives it.
int failed(Outcome outcome, int ioerr) {
  if (outcome == Outcome::kBusy) return SQLITE_BUSY;
  return ioerr;
}

int xClose(sqlite3_file* f) { return methods(f)->xClose(real(f)); }

int xRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return methods(f)->xRead(real(f), buf, amount, offset);
}

int xWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  Outcome outcome = point(f, Kind::kWrite);
  if (outcome == Outcome::kPass) return methods(f)->xWrite(real(f), buf, amount, offset);
  if (outcome == Outcome::kNoSpace) {
    // A disk that fills takes part of a write before it refuses the rest.
    methods(f)->xWrite(real(f), buf, amount / 2, offset);
    return SQLITE_FULL;
  }
  return failed(outcome, SQLITE_IOERR_WRITE);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  Outcome outcome = point(f, Kind::kTruncate);
  if (outcome != Outcome::kPass) return failed(outcome, SQLITE_IOERR_TRUNCATE);
  return methods(f)->xTruncate(real(f), size);
}

int xSync(sqlite3_file* f, int flags) {
  Outcome outcome = point(f, Kind::kSync);
  if (outcome != Outcome::kPass) return failed(outcome, SQLITE_IOERR_FSYNC);
  return methods(f)->xSync(real(f), flags);
}

int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return methods(f)->xFileSize(real(f), size); }

int xLock(sqlite3_file* f, int level) {
  Outcome outcome = point(f, Kind::kLock);
  if (outcome != Outcome::kPass) return failed(outcome, SQLITE_IOERR_LOCK);
  return methods(f)->xLock(real(f), level);
}

int xUnlock(sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); }

int xCheckReservedLock(sqlite3_file* f, int* out) {
  return methods(f)->xCheckReservedLock(real(f), out);
}

int xFileControl(sqlite3_file* f, int op, void* arg) {
  return methods(f)->xFileControl(real(f), op, arg);
}

int xSectorSize(sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); }

int xDeviceCharacteristics(sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(real(f)); }

int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return methods(f)->xShmMap(real(f), region, size, extend, out);
}

int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return methods(f)->xShmLock(real(f), offset, n, flags);
}

void xShmBarrier(sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); }

int xShmUnmap(sqlite3_file* f, int remove) { return methods(f)->xShmUnmap(real(f), remove); }

int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return methods(f)->xFetch(real(f), offset, amount, out);
}

int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return methods(f)->xUnfetch(real(f), offset, p);
}

// One table for each version a base VFS's files may have, so that the engine asks this
// file for no method the base one lacks.
const sqlite3_io_methods kMethods[3] = {
    {1, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock,
     xFileControl, xSectorSize, xDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {2, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock,
     xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap,
     nullptr, nullptr},
    {3, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock,
     xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap,
     xFetch, xUnfetch},
};

constexpr int kCounted =
    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  FaultFile* file = of(f);
  file->file.pMethods = nullptr;
  file->path = name;
  file->counted = name != nullptr && (flags & kCounted) != 0;
  if (file->counted && (flags & SQLITE_OPEN_CREATE) != 0) {
    int exists = 0;
    if (base->xAccess(base, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && !exists &&
        point(Kind::kCreate, name) != Outcome::kPass) {
      return SQLITE_CANTOPEN;
    }
  }
  int rc = base->xOpen(base, name, real(f), flags, out_flags);
  const sqlite3_io_methods* m = real(f)->pMethods;
  if (m != nullptr) {
    int version = m->iVersion < 1 ? 1 : m->iVersion > 3 ? 3 : m->iVersion;
    file->file.pMethods = &kMethods[version - 1];
  }
  return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (point(Kind::kRemove, name) != Outcome::kPass) return SQLITE_IOERR_DELETE;
  return base->xDelete(base, name, sync_dir);
}

int xGetLastError(sqlite3_vfs*, int size, char* out) {
  if (int code = injected) {
    injected = 0;
    return code;
  }
  return base->xGetLastError(base, size, out);
}

void install() {
  sqlite3_initialize();
  base = sqlite3_vfs_find(nullptr);
  // A copy of the default VFS with the methods that hold points replaced, the way SQLite's
  // own shims are made: the default's other methods read nothing of the VFS they are handed
  // but what the copy holds too (its longest path).
  vfs = *base;
  vfs.iVersion = base->iVersion < 3 ? base->iVersion : 3;
  vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
  vfs.pNext = nullptr;
  vfs.zName = "motrek-fault";
  vfs.xOpen = xOpen;
  vfs.xDelete = xDelete;
  vfs.xGetLastError = xGetLastError;
  sqlite3_vfs_register(&vfs, 1);
}

}  // namespace

void StartFaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    sys::fault::Start();
    install();
  });
}

}  // namespace db
