/*
 * Records what a directory tree holds, brings the tree back to such a record, and turns the record
 * into JSON text and back. Recording and restoring walk the tree through one listing, which puts a
 * directory before its contents; the restore depends on that order. A restore checks first, then
 * removes or cuts entries, then settles "units.txt", and last syncs the directories it removed
 * something from. The units file is kept by content, other regular files by length.
 */
#include "cmd/motrek/backup/storage_state.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/storage/file.h"
#include "pkg/storage/unit.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

namespace fs = std::filesystem;

constexpr char kUnitsFile[] = "units.txt";

// Every entry under `root` with its relative path, links not followed.
struct Entry {
  std::string rel;
  fs::file_status status;
  int64_t size = -1;
};

std::vector<Entry> listTree(const std::string& root) {
  std::vector<Entry> out;
  std::error_code ec;
  const fs::path top = sys::FsPath(root);
  if (!fs::exists(fs::symlink_status(top, ec))) return out;
  fs::recursive_directory_iterator it(top, ec), end;
  if (ec) sys::FailCode("open", root, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) sys::FailCode("read", root, ec);
    Entry e;
    e.rel = sys::Utf8Path(it->path().lexically_relative(top));
    e.status = it->symlink_status(ec);
    if (ec) sys::FailCode("stat", sys::Utf8Path(it->path()), ec);
    if (fs::is_regular_file(e.status)) {
      e.size = static_cast<int64_t>(it->file_size(ec));
      if (ec) sys::FailCode("stat", sys::Utf8Path(it->path()), ec);
    }
    out.push_back(std::move(e));
  }
  // A failed increment turns the iterator into the end one, so the loop stops without reaching its
  // own check and the error shows up here.
  if (ec) sys::FailCode("read", root, ec);
  return out;
}

void truncateTo(const std::string& path, int64_t size) {
  sys::File file(path, sys::File::Mode::kWrite);
  file.Truncate(size);
  file.Sync();
  file.Close();
}

}  // namespace

StorageState RecordStorage(const std::string& root) {
  StorageState state;
  for (const Entry& e : listTree(root)) {
    if (e.rel == kUnitsFile) continue;
    if (fs::is_directory(e.status)) {
      state.dirs.insert(e.rel);
    } else {
      state.files[e.rel] = e.size;
    }
  }
  std::string units = file::JoinPath(root, kUnitsFile);
  if (file::Exists(units)) state.units = storage::ReadWholeFile(units);
  return state;
}

void CheckStorage(const std::string& root, const StorageState& state) {
  // Checked before anything changes: a storage that lost recorded bytes cannot be brought
  // back by cutting, and cutting the rest would only add to the loss.
  for (const auto& [rel, size] : state.files) {
    // An entry that was no regular file has no length to compare, and its absence is not treated
    // as a loss.
    if (size < 0) continue;
    std::string path = file::JoinPath(root, rel);
    std::error_code ec;
    fs::file_status status = fs::symlink_status(sys::FsPath(path), ec);
    if (ec || !fs::is_regular_file(status)) {
      sys::Fail("в хранилище %s нет файла %s, который был в нём при создании резервной копии", root,
                rel);
    }
    int64_t now = static_cast<int64_t>(fs::file_size(sys::FsPath(path), ec));
    if (!ec && now < size) {
      sys::Fail("файл %s хранилища %s короче, чем при создании резервной копии: %d байт вместо %d",
                rel, root, now, size);
    }
  }
}

void RestoreStorage(const std::string& root, const StorageState& state,
                    const std::map<std::string, int64_t>& needed) {
  CheckStorage(root, state);
  // The directories of the files the rows need are kept with them.
  std::set<std::string> needed_dirs;
  for (const auto& [rel, _] : needed) {
    // Walks up from each file: "a/b/c" adds "a/b", then "a". A directory already in the set ends
    // the walk early, because its parents were added with it.
    for (std::string dir = file::DirPath(rel); !dir.empty() && dir != "." && dir != rel;
         dir = file::DirPath(dir)) {
      if (!needed_dirs.insert(dir).second) break;
    }
  }

  std::set<std::string> touched_dirs;
  std::vector<Entry> now = listTree(root);
  std::string removed_dir;  // entries under a removed directory went with it
  for (const Entry& e : now) {
    if (e.rel == kUnitsFile) continue;
    // The separator keeps a removed "unit" from also hiding "unit2/x". One remembered name is
    // enough, because the listing gives a directory's contents straight after it.
    if (!removed_dir.empty() && e.rel.starts_with(removed_dir + sys::PathSeparator())) continue;
    bool dir = fs::is_directory(e.status);
    auto need = needed.find(e.rel);
    // A directory and a file of the same name are told apart: a recorded directory that is now a
    // file is removed, unless the rows need that file.
    bool keep =
        dir ? state.dirs.contains(e.rel) || needed_dirs.contains(e.rel)
            : (state.files.contains(e.rel) && !state.dirs.contains(e.rel)) || need != needed.end();
    std::string path = file::JoinPath(root, e.rel);
    if (keep) {
      auto recorded = state.files.find(e.rel);
      int64_t length = recorded != state.files.end() ? recorded->second : -1;
      if (need != needed.end()) {
        // The longer of the two lengths wins: recorded 100 and needed 150 cuts a file of 200 to
        // 150. With either length unknown nothing is cut, so a needed file that was not recorded
        // keeps all its bytes.
        length = length < 0 || need->second < 0 ? -1 : std::max(length, need->second);
      }
      if (!dir && length >= 0 && e.size > length) truncateTo(path, length);
      continue;
    }
    std::error_code ec;
    fs::remove_all(sys::FsPath(path), ec);  // a link is removed itself, never what it points to
    if (ec) sys::FailCode("remove", path, ec);
    if (dir) removed_dir = e.rel;
    // The parent was itself kept, or this entry would have been skipped, so it still exists when
    // it is synced below.
    touched_dirs.insert(file::DirPath(path));
  }

  std::string units = file::JoinPath(root, kUnitsFile);
  bool has_units = file::Exists(units);
  if (state.units) {
    if (!has_units || storage::ReadWholeFile(units) != *state.units) {
      storage::WriteUnitsFile(units, *state.units);
    }
  } else if (has_units) {
    sys::RemoveFile(units);
    touched_dirs.insert(root);
  }
  for (const std::string& dir : touched_dirs) file::SyncDir(dir);
}

std::string EncodeBackupRecord(const BackupRecord& record) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [rel, size] : record.storage.files) files[rel] = size;
  // A missing units file is written as null, which keeps it distinct from an empty one when
  // decoded.
  nlohmann::ordered_json json = {
      {"backup_size", record.backup_size},
      {"storage",
       {{"units", record.storage.units ? nlohmann::ordered_json(*record.storage.units) : nullptr},
        {"dirs", record.storage.dirs},
        {"files", files}}}};
  return json.dump(2) + "\n";
}

BackupRecord DecodeBackupRecord(const std::string& text) {
  try {
    nlohmann::json json = nlohmann::json::parse(text);
    BackupRecord record;
    record.backup_size = json.at("backup_size").get<int64_t>();
    const nlohmann::json& storage = json.at("storage");
    if (!storage.at("units").is_null())
      record.storage.units = storage.at("units").get<std::string>();
    record.storage.dirs = storage.at("dirs").get<std::set<std::string>>();
    record.storage.files = storage.at("files").get<std::map<std::string, int64_t>>();
    // Every path must lie under the root: the restore cuts and removes by them.
    auto inside = [](const std::string& rel) {
      // Requiring the path to equal its cleaned form refuses ".." steps hidden in the middle;
      // those at the front are caught by the prefix test.
      if (rel.empty() || sys::RootLength(rel) > 0 || file::CleanPath(rel) != rel ||
          rel.starts_with("..")) {
        sys::Fail("путь %s вне хранилища", rel);
      }
    };
    for (const std::string& rel : record.storage.dirs) inside(rel);
    for (const auto& [rel, _] : record.storage.files) inside(rel);
    return record;
  } catch (const nlohmann::json::exception& e) {
    // Bad syntax, a missing key and a wrong type all arrive here as the library's exceptions and
    // leave as sys::Failure.
    sys::Fail("%s", e.what());
  }
}

}  // namespace motrek
