#include "pkg/img/resize.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "pkg/img/exif.h"
#include "pkg/img/icc.h"
#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/metadata.h"
#include "pkg/img/orient.h"
#include "pkg/img/resample.h"
#include "pkg/sys/error.h"

namespace img {

namespace {

constexpr int kQuality = 85;

enum class Output { Bounded, Preview };

struct Workspace {
  Buffer<uint8_t> decoded;
  Buffer<uint8_t> resized;
  Buffer<uint8_t> upright;
  Buffer<uint8_t> converted;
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

// The size of the result as shown: the longer side becomes `size`, unless the image fits.
std::pair<int, int> shownSize(int width, int height, int size) {
  if (width <= size && height <= size) return {width, height};
  if (width >= height) return {size, proportional(height, size, width)};
  return {proportional(width, size, height), size};
}

// The image is resampled as stored and turned upright afterwards, when it is small: turning
// the full image would cost a second copy of it. The passes then run along the rows and
// columns as stored, which for a turned image differs from the order as shown only in the
// rounding between them.
std::string scale(std::string_view data, int size, Output output) {
  Workspace& space = workspace();
  JpegMetadata meta;
  Image src = DecodeJpeg(data, size, space.decoded, &meta);
  if (src.pixels == nullptr) {
    if (output == Output::Bounded || !meta.tagged) return std::string(data);
    src = DecodeJpeg(data, 0, space.decoded);
  }
  int orientation = meta.exif.empty() ? 1 : ExifOrientation(meta.exif);
  bool swap = SwapsSides(orientation);
  auto [width, height] =
      swap ? shownSize(src.height, src.width, size) : shownSize(src.width, src.height, size);

  Image stored{
      .width = swap ? height : width, .height = swap ? width : height, .channels = src.channels};
  if (stored.width == src.width && stored.height == src.height) {
    stored = src;
  } else {
    stored.pixels = space.resized.Get(stored.Size());
    Resample(src, stored, space.resample);
  }
  Image shown = stored;
  if (orientation != 1) {
    shown = Image{.width = width, .height = height, .channels = src.channels};
    shown.pixels = space.upright.Get(shown.Size());
    Orient(stored, orientation, shown);
  }

  if (output == Output::Preview) {
    if (!meta.icc.empty()) ToSrgb(shown, meta.icc, meta.adobe, space.converted, shown);
    return EncodeJpeg(shown, kQuality, space.jpeg);
  }
  JpegMetadata kept = KeptMetadata(std::move(meta), width, height);
  return EncodeJpeg(shown, kQuality, space.jpeg, &kept);
}

// The codec's own allocations fail with its message; the buffers kept here fail alike.
std::string guarded(std::string_view data, int size, Output output) {
  try {
    return scale(data, std::max(size, 1), output);
  } catch (const std::bad_alloc&) {
    sys::Fail("Insufficient memory to scale a JPEG image");
  }
}

}  // namespace

std::string Resize(std::string_view data, int size) { return guarded(data, size, Output::Bounded); }

std::string Preview(std::string_view data, int size) {
  return guarded(data, size, Output::Preview);
}

}  // namespace img
