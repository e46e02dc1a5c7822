#include "pkg/storage/storage.h"

#include "pkg/file/file.h"
#include "pkg/storage/file.h"
#include "pkg/storage/unit.h"
#include "pkg/sys/os.h"

namespace storage {

namespace {

// Both limits are part of the on-disk contract shared with the application that reads the
// storage: files this long without a preview lie alone, and a unit that has grown past the
// second limit takes no more files.
constexpr int64_t kAloneSize = 6000000;
constexpr int64_t kUnitLimit = 16000000;

constexpr char kUnitsFile[] = "units.txt";

std::string join(const std::string& dir, const std::string& name) {
  return sys::JoinPath(dir, name);
}

int64_t dirNumber(int64_t n) { return n / 1000 + 1; }

}  // namespace

std::unique_ptr<Storage> Storage::Open(const std::string& path) {
  auto storage = std::make_unique<Storage>();
  storage->Path = path;
  std::string units_path = join(path, kUnitsFile);
  if (!sys::PathExists(units_path)) return storage;
  storage->Units = ParseUnits(ReadWholeFile(units_path));
  return storage;
}

Storage::Place Storage::AddFile(int64_t id, std::string_view data, int64_t preview) {
  auto size = static_cast<int64_t>(data.size());
  if (size >= kAloneSize && preview <= 0) {
    writeFile(filename(0, id), id, data);
    return {};
  }
  if (Units.empty()) {
    writeFile(filename(id, id), id, data);
    Units.push_back(id);
    saveUnits();
    return {.unit = id, .offset = 0};
  }
  int64_t unit = Units.back();
  unsynced_.insert(filename(unit, 0));
  int64_t offset = AppendToFile(filename(unit, 0), data);
  if (offset + size > kUnitLimit) {
    Units.pop_back();
    saveUnits();
  }
  return {.unit = unit, .offset = offset};
}

std::string Storage::filename(int64_t unit, int64_t id) const {
  int64_t n = unit > 0 ? unit : id;
  std::string name = std::to_string(n);
  if (unit > 0) name += ".unit";
  return join(join(Path, std::to_string(dirNumber(n))), name);
}

void Storage::writeFile(const std::string& name, int64_t id, std::string_view data) {
  int64_t dir = dirNumber(id);
  if (!Dirs.contains(dir)) {
    file::CreateDir(join(Path, std::to_string(dir)));
    Dirs.insert(dir);
    unsynced_.insert(Path);
  }
  // The directory too: a new file's name lives in it.
  unsynced_.insert(join(Path, std::to_string(dir)));
  unsynced_.insert(name);
  WriteWholeFile(name, data);
}

void Storage::saveUnits() {
  unsynced_.insert(Path);  // "units.txt" may be new
  unsynced_.insert(join(Path, kUnitsFile));
  WriteWholeFile(join(Path, kUnitsFile), FormatUnits(Units));
}

void Storage::Sync() {
  for (auto it = unsynced_.begin(); it != unsynced_.end(); it = unsynced_.erase(it)) {
    sys::SyncPath(*it);
  }
}

}  // namespace storage
