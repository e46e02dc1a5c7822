#pragma once

#include <string>
#include <vector>

#include "cmd/motrek-sample/counts.h"

namespace sample {

// The photo database beside an old database: the absolute path of `old_path` with every
// ".db" replaced by ".photo", as the import derives it. Throws sys::Failure when the path
// holds no ".db", since the photo database would then be the old database itself.
std::string PhotoPath(const std::string& old_path);

// Writes the photo database at `path` with the tables cars_ph, rbm_ph and drivers_ph:
// about `count` attachments spread over the owners in `owners` (never fewer than the fixed
// set of special rows: large, portrait, progressive and upper-case ".JPG" photos, PNG, PDF,
// DOCX and unknown documents, an empty and a NULL content, an empty source path, a broken
// JPEG, owners missing from the old tables, unparsable `changed` texts), and after them
// `large_count` vehicle photos of a camera's size (4000 × 3000, about 5 MB each, every one
// different). Makes the missing directories above `path`. Returns the row count of each
// table. Throws sys::Failure naming the file or directory; a file begun by a failed call is
// removed.
std::vector<TableCount> MakePhotos(const std::string& path, int count, int large_count,
                                   const OldIds& owners);

}  // namespace sample
