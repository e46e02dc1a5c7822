#include "pkg/file/durable.h"

#include <cctype>
#include <filesystem>
#include <random>
#include <vector>

#include "pkg/file/path.h"
#include "pkg/sys/error.h"

namespace file {
namespace {

// Temporary names are the file's own name followed by this and six random characters.
constexpr char kTempMark[] = ".motrek-";
constexpr size_t kTempRandom = 6;

std::string baseName(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !sys::IsPathSeparator(path[end - 1])) --end;
  return path.substr(end);
}

void note(std::string_view step, const std::string& path) {
  if (DurableFile::trace) DurableFile::trace(step, path);
}

// A new file under a name nobody chose before: never an existing file, never a link.
std::unique_ptr<sys::File> createTemp(const std::string& path, std::string* temp) {
  static std::mt19937 random{std::random_device{}()};
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 1;; ++attempt) {
    std::string name = path + kTempMark;
    for (size_t i = 0; i < kTempRandom; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    try {
      auto file = std::make_unique<sys::File>(name, sys::File::Mode::kCreateNew);
      *temp = name;
      return file;
    } catch (const sys::Failure&) {
      // A name taken already is tried anew; any other failure would only repeat.
      if (!sys::PathExists(name) || attempt == 100) throw;
    }
  }
}

}  // namespace

std::function<void(std::string_view, const std::string&)> DurableFile::trace;

DurableFile::DurableFile(const std::string& path, int mode) : path_(path) {
  try {
    file_ = createTemp(path, &temp_);
  } catch (const sys::Failure& e) {
    // As the creation is named: the pattern of the temporary file.
    std::string text = e.what();
    if (text.starts_with("open ")) text.replace(0, 4, "create");
    // The cause goes on with it, for the remedy the run's last line gives.
    if (const auto* system = dynamic_cast<const sys::SystemFailure*>(&e)) {
      throw sys::SystemFailure(text, system->err(), system->path());
    }
    sys::Fail("%s", text);
  }
  try {
    file_->SetModeBits(mode);
  } catch (...) {
    file_.reset();
    std::error_code ignored;
    std::filesystem::remove(sys::FsPath(temp_), ignored);
    throw;
  }
}

DurableFile::~DurableFile() {
  file_.reset();
  if (!temp_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(sys::FsPath(temp_), ignored);
  }
}

void DurableFile::Write(std::string_view data) { file_->WriteAll(data); }

void DurableFile::Commit() {
  // A rename the system refused may be tried again: the file is closed by then.
  if (file_) {
    file_->Sync();
    note("fsync", temp_);
    std::unique_ptr<sys::File> file = std::move(file_);
    file->Close();
  }
  sys::RenameReplacing(temp_, path_);
  temp_.clear();
  note("rename", path_);
  SyncDir(DirPath(path_));
}

int Umasked(int mode) { return mode & ~sys::CreationMask(); }

void SyncDir(const std::string& dir) {
  sys::SyncPath(dir);
  note("fsync-dir", dir);
}

std::string RealNames(std::string text) {
  const std::string mark = kTempMark;
  for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) {
    size_t end = at + mark.size();
    size_t letters = 0;
    while (end + letters < text.size() && letters < kTempRandom &&
           std::isalnum(static_cast<unsigned char>(text[end + letters]))) {
      ++letters;
    }
    if (letters == kTempRandom) {
      text.erase(at, mark.size() + kTempRandom);
    } else {
      at = end;
    }
  }
  return text;
}

void RemoveStaleTemps(const std::string& path) {
  std::string dir = DirPath(path), prefix = baseName(path) + kTempMark;
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(sys::FsPath(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = sys::Utf8Path(it->path().filename());
    if (name.size() == prefix.size() + kTempRandom && name.starts_with(prefix)) {
      stale.push_back(it->path());
    }
  }
  for (const auto& p : stale) std::filesystem::remove(p, ec);
}

}  // namespace file
