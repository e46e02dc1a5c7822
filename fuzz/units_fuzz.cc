// "units.txt" of the file storage, as read when a storage is opened: any text parses, and
// the list it gives is written and read back unchanged.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/storage/unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::vector<int64_t> units = storage::ParseUnits(text);
  size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  fuzz::Check(units.size() <= pieces, "at most one unit a line");
  std::string again = storage::FormatUnits(units);
  fuzz::Check(storage::ParseUnits(again) == units, "written units read back");
  fuzz::Check(again.size() <= text.size(), "no number written longer than read");
  return 0;
}
