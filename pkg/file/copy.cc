#include "pkg/file/copy.h"

#include "pkg/sys/error.h"

namespace file {
namespace {

std::unique_ptr<sys::File> openSource(const std::string& path) {
  try {
    return std::make_unique<sys::File>(path, sys::File::Mode::kRead);
  } catch (const sys::Failure& e) {
    sys::Fail("не удалось открыть файл %s: %v", path, e.what());
  }
}

// A failure of the copy in the words the copy's callers know, keeping the system's error
// number and the file it was about, by which the failure is worded and waited on.
[[noreturn]] void failCopy(const sys::Failure& e) {
  std::string text = "ошибка копирования: " + std::string(e.what());
  if (auto* system = dynamic_cast<const sys::SystemFailure*>(&e)) {
    throw sys::SystemFailure(text, system->err(), system->path());
  }
  throw sys::Failure(text);
}

}  // namespace

CopySource::CopySource(const std::string& path)
    : path_(path), file_(openSource(path)), mode_(file_->ModeBits()) {}

CopySource::~CopySource() = default;

DurableFile CreateCopy(const std::string& dst, const CopySource& src) {
  try {
    return DurableFile(dst, src.mode());
  } catch (const sys::Failure& e) {
    sys::Fail("не удалось создать файл %s: %v", dst, e.what());
  }
}

int64_t CopyInto(const CopySource& src, DurableFile& out) {
  char buf[1 << 16];
  int64_t total = 0;
  try {
    while (size_t n = src.file().Read(buf, sizeof buf)) {
      out.Write(std::string_view(buf, n));
      total += static_cast<int64_t>(n);
    }
    out.file().Sync();
  } catch (const sys::Failure& e) {
    failCopy(e);
  }
  return total;
}

void CommitCopy(DurableFile& out) {
  try {
    out.Commit();
  } catch (const sys::Failure& e) {
    failCopy(e);
  }
}

int64_t CopyFile(const std::string& src, const std::string& dst) {
  CopySource in(src);
  DurableFile out = CreateCopy(dst, in);
  int64_t copied = CopyInto(in, out);
  CommitCopy(out);
  return copied;
}

}  // namespace file
