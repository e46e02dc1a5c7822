#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/motrek-sample/counts.h"

namespace sample {

struct OldOptions {
  int vehicles = 20;
  int photos = 0;        // 0: no photo database unless there are large photos
  int large_photos = 0;  // camera-sized photos added to the photo database
};

struct OldSummary {
  std::string path;
  std::vector<TableCount> tables;
  OldIds ids;
  std::string photo_path;  // empty without photos
  std::vector<TableCount> photo_tables;
};

// Makes an old fleet database at `path` with every table and column that the import reads,
// filled deterministically: `vehicles` rows of cars and the other tables in proportion, texts
// in Windows-1251. With photos or large photos, also the photo database beside it (see
// MakePhotos). Makes the missing directories above either file. Refuses when either file
// already exists. Throws sys::Failure with a text that names the file or directory it is
// about; files begun by a failed call are removed again (directories stay).
OldSummary MakeOld(const std::string& path, const OldOptions& options);

}  // namespace sample
