/*
 * Reads, replaces and appends whole files through a sys::File local to each call, while FileWriter
 * holds one open across calls.
 */
#include "pkg/storage/file.h"

#include "pkg/sys/os.h"

namespace storage {

std::string ReadWholeFile(const std::string& path) {
  sys::File file(path, sys::File::Mode::kRead);
  return file.ReadAll();
}

void WriteWholeFile(const std::string& path, std::string_view data) {
  sys::File file(path, sys::File::Mode::kCreate);
  file.WriteAll(data);
  file.Close();
}

FileWriter::FileWriter(const std::string& path, int mode)
    : file_(std::make_unique<sys::File>(path, sys::File::Mode::kCreateNoFollow, mode)) {}

// Defined here because the header only forward-declares sys::File, and unique_ptr needs the
// complete type to delete it.
FileWriter::~FileWriter() = default;

void FileWriter::Write(std::string_view data) { file_->WriteAll(data); }

void FileWriter::Close() { file_->Close(); }

int64_t AppendToFile(const std::string& path, std::string_view data) {
  sys::File file(path, sys::File::Mode::kAppend);
  // Must precede the write: adding 50 bytes to 100 returns 100, where they begin.
  int64_t offset = file.Size();
  file.WriteAll(data);
  file.Close();
  return offset;
}

}  // namespace storage
