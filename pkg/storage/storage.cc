#include "pkg/storage/storage.h"

#include "pkg/file/file.h"
#include "pkg/storage/file.h"
#include "pkg/storage/unit.h"
#include "pkg/sys/error.h"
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

namespace {

bool alone(int64_t size, int64_t preview) { return size >= kAloneSize && preview <= 0; }

}  // namespace

bool Storage::Occupied(int64_t id, std::string_view data, int64_t preview) const {
  if (!alone(static_cast<int64_t>(data.size()), preview)) return false;
  std::string name = filename(0, id);
  return sys::PathExists(name) && ReadWholeFile(name) != data;
}

Storage::Place Storage::AddFile(int64_t id, std::string_view data, int64_t preview) {
  auto size = static_cast<int64_t>(data.size());
  if (alone(size, preview)) {
    std::string name = filename(0, id);
    if (sys::PathExists(name)) {
      // Other bytes are never replaced (see Occupied). The same bytes under the same name: a
      // file an interrupted run stored before its row was taken back. Nothing to write.
      if (ReadWholeFile(name) != data) sys::Fail("файл %s уже есть в хранилище", name);
      return {};
    }
    makeDir(id);
    beforeChange(name);
    writeFile(name, id, data);
    return {};
  }
  std::string unit_file = filename(Units.empty() ? id : Units.back(), 0);
  if (Units.empty()) {
    makeDir(id);
    beforeChange(unit_file);
    // Bytes a file of this name already holds stay where they are.
    if (!sys::PathExists(unit_file)) writeFile(unit_file, id, {});
    unsynced_.insert(unit_file);
    int64_t offset = AppendToFile(unit_file, data);
    Units.push_back(id);
    saveUnits();
    return {.unit = id, .offset = offset};
  }
  int64_t unit = Units.back();
  beforeChange(unit_file);
  unsynced_.insert(unit_file);
  int64_t offset = AppendToFile(unit_file, data);
  if (offset + size > kUnitLimit) {
    Units.pop_back();
    saveUnits();
  }
  return {.unit = unit, .offset = offset};
}

std::string RelativeName(int64_t unit, int64_t id) {
  int64_t n = unit > 0 ? unit : id;
  std::string name = std::to_string(n);
  if (unit > 0) name += ".unit";
  return join(std::to_string(dirNumber(n)), name);
}

std::string Storage::filename(int64_t unit, int64_t id) const {
  return join(Path, RelativeName(unit, id));
}

void Storage::makeDir(int64_t id) {
  int64_t dir = dirNumber(id);
  if (Dirs.contains(dir)) return;
  file::CreateDir(join(Path, std::to_string(dir)));
  Dirs.insert(dir);
  unsynced_.insert(Path);
}

void Storage::beforeChange(const std::string& name) {
  if (!BeforeChange) return;
  BeforeChange(name, sys::PathExists(name) ? sys::File(name, sys::File::Mode::kRead).Size() : -1);
}

void Storage::writeFile(const std::string& name, int64_t id, std::string_view data) {
  // The directory too: a new file's name lives in it.
  unsynced_.insert(join(Path, std::to_string(dirNumber(id))));
  unsynced_.insert(name);
  WriteWholeFile(name, data);
}

std::vector<int64_t> Storage::UnitsAfter(std::vector<int64_t> units, int64_t id, Place place,
                                         int64_t length) {
  if (place.unit <= 0) return units;
  if (units.empty() || units.back() != place.unit) {
    units.push_back(id);
  } else if (place.offset + length > kUnitLimit) {
    units.pop_back();
  }
  return units;
}

void Storage::RestoreUnits(std::vector<int64_t> units) {
  Units = std::move(units);
  saveUnits();
}

void Storage::saveUnits() { WriteUnitsFile(join(Path, kUnitsFile), FormatUnits(Units)); }

void Storage::Sync() {
  for (auto it = unsynced_.begin(); it != unsynced_.end(); it = unsynced_.erase(it)) {
    sys::SyncPath(*it);
  }
}

}  // namespace storage
