#include "cmd/motrek/attachments/kept.h"

#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/file/sniff.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// Short enough that the folder and the name fit well within the path lengths of both systems
// beside any old database an office keeps.
constexpr size_t kNameBytes = 120;

// How many files of one name with other bytes are passed by before giving up.
constexpr int kVariants = 100;

// `name` with "~n" before its extension.
std::string variant(const std::string& name, int n) {
  if (n == 1) return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) dot = name.size();
  return name.substr(0, dot) + "~" + std::to_string(n) + name.substr(dot);
}

bool holds(const std::string& path, std::string_view content) {
  sys::File file(path, sys::File::Mode::kRead);
  if (file.Size() != static_cast<int64_t>(content.size())) return false;
  return file.ReadAll() == content;
}

}  // namespace

std::string KeptDir(const std::string& old_db_path) {
  return file::JoinPath(file::DirPath(old_db_path), std::string(kKeptDir));
}

std::string KeptName(const KeptAttachment& a) {
  std::string_view ext = file::ExtByContent(a.content);
  if (ext.empty()) ext = ".bin";
  std::string name = std::string(a.photo_table) + "-" + std::string(a.id);
  if (!a.title.empty()) name += "-" + std::string(a.title);
  return file::SafeFileName(name + std::string(ext), kNameBytes);
}

std::string KeepAttachment(const std::string& old_db_path, const KeptAttachment& a) {
  std::string dir = KeptDir(old_db_path);
  if (sys::MakeDir(dir)) file::SyncDir(file::DirPath(dir));
  std::string name = KeptName(a);
  for (int n = 1; n <= kVariants; ++n) {
    std::string path = file::JoinPath(dir, variant(name, n));
    file::RemoveStaleTemps(path);
    if (sys::PathExists(path)) {
      if (holds(path, a.content)) return std::string(kKeptDir) + "/" + variant(name, n);
      continue;
    }
    file::DurableFile out(path, file::Umasked(0644));
    out.Write(a.content);
    out.Commit();
    return std::string(kKeptDir) + "/" + variant(name, n);
  }
  sys::Fail("%s: %d files of this name hold other bytes", file::JoinPath(dir, name), kVariants);
}

}  // namespace motrek
