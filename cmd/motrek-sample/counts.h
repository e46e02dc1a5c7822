#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sample {

struct TableCount {
  std::string table;
  int64_t rows = 0;
};

// The old identifiers of the records that attachments can belong to.
struct OldIds {
  std::vector<int64_t> cars, rbm, drivers;
};

}  // namespace sample
