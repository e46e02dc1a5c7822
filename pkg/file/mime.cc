#include "pkg/file/mime.h"

#include <array>

namespace file {

namespace {

struct MimeRow {
  std::string_view ext;
  std::string_view mime;
};

// clang-format off
constexpr std::array<MimeRow, 8> kMimeTable = {{
    {.ext = "pdf",  .mime = "application/pdf"},
    {.ext = "png",  .mime = "image/png"},
    {.ext = "jpg",  .mime = "image/jpeg"},
    {.ext = "jpeg", .mime = "image/jpeg"},
    {.ext = "ods",  .mime = "application/vnd.oasis.opendocument.spreadsheet"},
    {.ext = "odt",  .mime = "application/vnd.oasis.opendocument.text"},
    {.ext = "docx", .mime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {.ext = "xlsx", .mime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
}};
// clang-format on

constexpr std::string_view kDefaultMime = "application/octet-stream";

// Extensions in the table are plain ASCII, so an ASCII fold is all the matching needs and
// keeps the result independent of the locale.
std::string normalise(std::string_view ext) {
  size_t start = ext.find_first_not_of('.');
  if (start == std::string_view::npos) return "";
  std::string out(ext.substr(start));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string MimeByExt(std::string_view ext) {
  std::string key = normalise(ext);
  for (const MimeRow& row : kMimeTable) {
    if (row.ext == key) return std::string(row.mime);
  }
  return std::string(kDefaultMime);
}

}  // namespace file
