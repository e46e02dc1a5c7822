#include "pkg/img/resize.h"

#include <algorithm>
#include <cstdint>

#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/resample.h"

namespace img {

namespace {

constexpr int kQuality = 85;

struct Workspace {
  Buffer<uint8_t> decoded;
  Buffer<uint8_t> resized;
  ResampleSpace resample;
  std::string jpeg;
};

// Reused from one image to the next: touching fresh memory costs more than the resampling.
Workspace& workspace() {
  thread_local Workspace space;
  return space;
}

// The side scaled in proportion: round(side * size / longer), halves up, at least 1.
int proportional(int side, int size, int longer) {
  int64_t scaled = (2 * int64_t{side} * size + longer) / (2 * int64_t{longer});
  return static_cast<int>(std::max<int64_t>(scaled, 1));
}

}  // namespace

std::string Resize(std::string_view data, int size) {
  size = std::max(size, 1);
  Workspace& space = workspace();
  Image src = DecodeJpeg(data, size, space.decoded);
  if (src.pixels == nullptr) return std::string(data);

  Image dst{.width = size, .height = size, .channels = src.channels};
  if (src.width >= src.height) {
    dst.height = proportional(src.height, size, src.width);
  } else {
    dst.width = proportional(src.width, size, src.height);
  }
  dst.pixels = space.resized.Get(dst.Size());
  Resample(src, dst, space.resample);
  return EncodeJpeg(dst, kQuality, space.jpeg);
}

}  // namespace img
