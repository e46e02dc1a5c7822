/*
 * Takes a snapshot of a storage tree (its directories, its files and their sizes) and later brings
 * the tree back to it by removing what was added and cutting what grew. RecordStorage makes the
 * snapshot, EncodeBackupRecord and DecodeBackupRecord carry it through JSON text, and
 * RestoreStorage runs CheckStorage before its first change. Contents are kept for units.txt alone;
 * for other files only the size is known, so the restore relies on them having grown at the end.
 */
#include "cmd/motrek/storage_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/storage/file.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

namespace fs = std::filesystem;

// Restored by content rather than by size, so both walks over the tree skip it and handle it
// separately.
constexpr char kUnitsFile[] = "units.txt";

[[noreturn]] void failFs(const char* op, const std::string& path, const std::error_code& ec) {
  sys::FailErrno(op, path, ec.value());
}

// Every entry under `root` with its relative path, links not followed.
struct Entry {
  std::string rel;
  fs::file_status status;
  // Stays -1 for whatever is not a regular file, such as a link; the check and the cut both pass
  // over negative sizes.
  int64_t size = -1;
};

// A root that does not exist gives an empty list. A directory comes before its own entries, which
// RestoreStorage needs to skip the contents of one it has removed.
std::vector<Entry> listTree(const std::string& root) {
  std::vector<Entry> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) failFs("open", root, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) failFs("read", root, ec);
    Entry e;
    e.rel = it->path().lexically_relative(root).string();
    e.status = it->symlink_status(ec);
    if (ec) failFs("stat", it->path().string(), ec);
    if (fs::is_regular_file(e.status)) {
      e.size = static_cast<int64_t>(it->file_size(ec));
      if (ec) failFs("stat", it->path().string(), ec);
    }
    out.push_back(std::move(e));
  }
  // A failed increment makes the iterator equal to `end`, so the loop stops before its own check;
  // the error is caught here.
  if (ec) failFs("read", root, ec);
  return out;
}

void truncateTo(const std::string& path, int64_t size) {
  // O_NOFOLLOW makes the open fail on a link, so a file outside the storage is not cut through
  // one.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) sys::FailErrno("open", path, errno);
  int rc = ::ftruncate(fd, size);
  if (rc == 0) rc = ::fsync(fd);
  // Saved first, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) sys::FailErrno("truncate", path, err);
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
    if (size < 0) continue;
    std::string path = file::JoinPath(root, rel);
    struct stat st;
    // lstat, so a link now standing in the file's place counts as a missing file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      sys::Fail("в хранилище %s нет файла %s, который был в нём при создании резервной копии", root,
                rel);
    }
    // Growth is accepted: a file recorded at 100 bytes passes at 130 and is cut later, but stops
    // the restore at 90.
    if (st.st_size < size) {
      sys::Fail("файл %s хранилища %s короче, чем при создании резервной копии: %d байт вместо %d",
                rel, root, static_cast<int64_t>(st.st_size), size);
    }
  }
}

void RestoreStorage(const std::string& root, const StorageState& state) {
  CheckStorage(root, state);

  std::set<std::string> touched_dirs;
  std::vector<Entry> now = listTree(root);
  std::string removed_dir;  // entries under a removed directory went with it
  for (const Entry& e : now) {
    if (e.rel == kUnitsFile) continue;
    // The added "/" keeps siblings apart: removing "a" skips "a/x" but not "ab".
    if (!removed_dir.empty() && e.rel.starts_with(removed_dir + "/")) continue;
    bool dir = fs::is_directory(e.status);
    // The kind must match too: a file that now stands where a directory was recorded is removed.
    bool keep = dir ? state.dirs.contains(e.rel)
                    : state.files.contains(e.rel) && !state.dirs.contains(e.rel);
    std::string path = file::JoinPath(root, e.rel);
    if (keep) {
      auto recorded = state.files.find(e.rel);
      if (!dir && recorded != state.files.end() && recorded->second >= 0 &&
          e.size > recorded->second) {
        truncateTo(path, recorded->second);
      }
      continue;
    }
    std::error_code ec;
    fs::remove_all(path, ec);  // a link is removed itself, never what it points to
    if (ec) failFs("remove", path, ec);
    if (dir) removed_dir = e.rel;
    touched_dirs.insert(file::DirPath(path));
  }

  std::string units = file::JoinPath(root, kUnitsFile);
  bool has_units = file::Exists(units);
  if (state.units) {
    if (!has_units || storage::ReadWholeFile(units) != *state.units) {
      struct stat st;
      // An existing file keeps its permission bits; one that has to be created gets 0755 less the
      // umask.
      mode_t mode = ::stat(units.c_str(), &st) == 0 ? st.st_mode & 07777 : file::Umasked(0755);
      file::DurableFile out(units, mode);
      out.Write(*state.units);
      out.Commit();
    }
  } else if (has_units) {
    // No recorded units means the file did not exist at the snapshot, so it goes.
    if (::unlink(units.c_str()) != 0) sys::FailErrno("remove", units, errno);
    touched_dirs.insert(root);
  }
  // Done once per directory after all removals, so that the removed names stay gone after a power
  // loss.
  for (const std::string& dir : touched_dirs) file::SyncDir(dir);
}

std::string EncodeBackupRecord(const BackupRecord& record) {
  // Made an object explicitly: with no files it is written as {}, where a default value would be
  // null.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [rel, size] : record.storage.files) files[rel] = size;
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
    // null stands for a missing units.txt, which differs from an empty string, the record of an
    // empty file.
    if (!storage.at("units").is_null())
      record.storage.units = storage.at("units").get<std::string>();
    record.storage.dirs = storage.at("dirs").get<std::set<std::string>>();
    record.storage.files = storage.at("files").get<std::map<std::string, int64_t>>();
    // Every path must lie under the root: the restore cuts and removes by them.
    auto inside = [](const std::string& rel) {
      if (rel.empty() || rel.starts_with("/") || file::CleanPath(rel) != rel ||
          rel.starts_with("..")) {
        sys::Fail("путь %s вне хранилища", rel);
      }
    };
    for (const std::string& rel : record.storage.dirs) inside(rel);
    for (const auto& [rel, _] : record.storage.files) inside(rel);
    return record;
  } catch (const nlohmann::json::exception& e) {
    sys::Fail("%s", e.what());
  }
}

}  // namespace motrek
