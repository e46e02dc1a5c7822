#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// The file storage of the target application: short files packed one after another into
// unit files, long ones in files of their own, under one root directory. The layout is
// described in storage_format.md beside this file.
class Storage {
 public:
  std::string Path;            // the storage root
  std::vector<int64_t> Units;  // open units as in "units.txt"; the last one is current
  std::set<int64_t> Dirs;      // directory numbers made or found by this handle
  std::shared_mutex Mutex;     // taken by callers around AddFile, never by the storage

  // Opens the storage at `path`, reading the open units from "units.txt" when it exists.
  // Throws sys::Failure when "units.txt" exists but cannot be read.
  static std::unique_ptr<Storage> Open(const std::string& path);

  struct Place {
    int64_t unit = 0;    // 0: the file lies alone in a file named by its id
    int64_t offset = 0;  // where its bytes begin in the unit file
  };

  // Stores `data` as the file `id`; `preview` is the length of the preview at its end (0
  // when none). Throws sys::Failure with the file system's text; what was written before
  // the failure stays on disk.
  Place AddFile(int64_t id, std::string_view data, int64_t preview);

  // Forces every file and directory that AddFile changed since the last Sync to the disk, so
  // that rows committed after it never point at bytes a power loss could take away. Throws
  // sys::Failure with the file system's text.
  void Sync();

  // The file of unit `unit`.
  std::string UnitFile(int64_t unit) const { return filename(unit, 0); }

 private:
  std::string filename(int64_t unit, int64_t id) const;
  void writeFile(const std::string& name, int64_t id, std::string_view data);
  void saveUnits();

  std::set<std::string> unsynced_;  // files and directories changed since the last Sync
};

}  // namespace storage
