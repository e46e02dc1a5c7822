#include "pkg/storage/unit.h"

#include <charconv>
#include <optional>

#include "pkg/file/durable.h"
#include "pkg/sys/os.h"

namespace storage {

namespace {

// "+-3" keeps its plus and is refused; stripped, it would pass as -3.
std::optional<int64_t> parseInt64(std::string_view piece) {
  // from_chars takes a minus sign but not a plus sign; both are valid signs here.
  if (piece.size() > 1 && piece[0] == '+' && piece[1] != '-') piece.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops at the first unfit character, so "12\r" gives 12 with end short of the piece;
  // overflow shows in ec.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<int64_t> ParseUnits(std::string_view text) {
  std::vector<int64_t> units;
  for (;;) {
    size_t end = text.find('\n');
    if (auto unit = parseInt64(text.substr(0, end))) units.push_back(*unit);
    if (end == std::string_view::npos) return units;
    text.remove_prefix(end + 1);
  }
}

std::string FormatUnits(const std::vector<int64_t>& units) {
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(units[i]);
  }
  return text;
}

void WriteUnitsFile(const std::string& path, std::string_view text) {
  int mode = sys::PathExists(path) ? sys::File(path, sys::File::Mode::kRead).ModeBits()
                                   : file::Umasked(0755);
  file::DurableFile out(path, mode);
  out.Write(text);
  out.Commit();
}

}  // namespace storage
