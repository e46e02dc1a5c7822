#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// The name of a stored file relative to the storage root, joined with the system's
// separator: the file of unit `unit` ("1/5.unit"), or for a `unit` of 0 or less the file
// `id` stored alone ("1/7"); number n lies in directory n / 1000 + 1.
std::string RelativeName(int64_t unit, int64_t id);

// The file storage of the target application: short files packed one after another into
// unit files, long ones in files of their own, under one root directory. The layout is
// described in storage_format.md beside this file.
class Storage {
 public:
  std::string Path;            // the storage root
  std::vector<int64_t> Units;  // open units as in "units.txt"; the last one is current
  std::set<int64_t> Dirs;      // directory numbers made or found by this handle
  std::shared_mutex Mutex;     // taken by callers around AddFile, never by the storage

  // Told before AddFile first changes a file of the storage: its path and its length then,
  // -1 when it does not exist yet. A caller that must be able to take its writes back notes
  // this durably here; the storage itself never cuts a file.
  std::function<void(const std::string& path, int64_t length)> BeforeChange;

  // Opens the storage at `path`, reading the open units from "units.txt" when it exists.
  // Throws sys::Failure when "units.txt" exists but cannot be read.
  static std::unique_ptr<Storage> Open(const std::string& path);

  struct Place {
    int64_t unit = 0;    // 0: the file lies alone in a file named by its id
    int64_t offset = 0;  // where its bytes begin in the unit file

    bool operator==(const Place&) const = default;
  };

  // Stores `data` as the file `id`; `preview` is the length of the preview at its end (0
  // when none). Bytes already on disk are never replaced: a new unit whose file exists
  // (bytes no row points at, a unit the application closed and forgot) takes the new file
  // after them. Throws sys::Failure with the file system's text, and when `id` would have
  // to replace a file stored alone under that id (see Occupied); what was written before
  // the failure stays on disk.
  Place AddFile(int64_t id, std::string_view data, int64_t preview);

  // Whether storing `data` as the file `id` would need a file that already exists with
  // other content: one stored alone under that id, such as a file the application deleted
  // but kept. A caller gives such a file another id.
  bool Occupied(int64_t id, std::string_view data, int64_t preview) const;

  // The list of open units after AddFile stored a file `length` bytes long, preview
  // included, as the file `id` at `place`, given the list `units` before: the change AddFile
  // made to it. Lets a caller work out the list that rows of the database imply.
  static std::vector<int64_t> UnitsAfter(std::vector<int64_t> units, int64_t id, Place place,
                                         int64_t length);

  // Puts the list of open units back to `units` and rewrites "units.txt" to match.
  void RestoreUnits(std::vector<int64_t> units);

  // Forces every file and directory that AddFile changed since the last Sync to the disk, so
  // that rows committed after it never point at bytes a power loss could take away. Throws
  // sys::Failure with the file system's text.
  void Sync();

  // The file of unit `unit`.
  std::string UnitFile(int64_t unit) const { return filename(unit, 0); }
  // The file of the file `id` stored alone.
  std::string AloneFile(int64_t id) const { return filename(0, id); }

 private:
  std::string filename(int64_t unit, int64_t id) const;
  void makeDir(int64_t id);
  void beforeChange(const std::string& name);
  void writeFile(const std::string& name, int64_t id, std::string_view data);
  void saveUnits();

  std::set<std::string> unsynced_;  // files and directories changed since the last Sync
};

}  // namespace storage
