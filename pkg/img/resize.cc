#include "pkg/img/resize.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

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

// Workspaces handed from one image to the next, whichever thread works on it: touching fresh
// memory costs more than the resampling. Kept in one pool rather than per thread, so that
// ReleaseMemory can give back what no image is using.
class Pool {
 public:
  std::unique_ptr<Workspace> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Workspace> space = std::move(idle_.back());
        idle_.pop_back();
        return space;
      }
    }
    return std::make_unique<Workspace>();
  }

  void Give(std::unique_ptr<Workspace> space) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(space));
  }

  void Release() {
    std::vector<std::unique_ptr<Workspace>> idle;
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Workspace>> idle_;
};

Pool& pool() {
  static Pool pool;
  return pool;
}

// A workspace of the pool for the length of one call.
class Lease {
 public:
  Lease() : space_(pool().Take()) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool().Give(std::move(space_)); }
  Workspace& operator*() { return *space_; }

 private:
  std::unique_ptr<Workspace> space_;
};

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
//
// A preview is decoded no larger than it needs: reduced in the DCT domain to the smallest
// scale that is still twice its size on both sides, from which the Lanczos step gives it
// nearly as from the full image. The bounded image is decoded in full: reduced to its own
// size or near it, a DCT reduction, which treats each block on its own, differs visibly
// from Lanczos-3 over every pixel on fine detail and edges (see the tests).
std::string scale(std::string_view data, int size, Output output, Workspace& space) {
  JpegMetadata meta;
  int full_width = 0, full_height = 0;
  Reduction reduction;
  if (output == Output::Preview) {
    reduction.least = [&](int w, int h) {
      full_width = w;
      full_height = h;
      // As stored: shownSize gives the same for the sides turned.
      auto [least_width, least_height] = shownSize(w, h, size);
      return std::pair(2 * least_width, 2 * least_height);
    };
  }
  Image src = DecodeJpeg(data, size, space.decoded, &meta, &reduction);
  if (src.pixels == nullptr) {
    if (output == Output::Bounded || !meta.tagged) return std::string(data);
    src = DecodeJpeg(data, 0, space.decoded);
  }
  if (full_width == 0) full_width = src.width, full_height = src.height;
  // A reduced image's last row and column may stand for part of a block only: the result
  // spans the full image as reduced, not the pixels that hold it.
  double extent_width = full_width * reduction.eighths / 8.0;
  double extent_height = full_height * reduction.eighths / 8.0;
  int orientation = meta.exif.empty() ? 1 : ExifOrientation(meta.exif);
  bool swap = SwapsSides(orientation);
  auto [width, height] =
      swap ? shownSize(full_height, full_width, size) : shownSize(full_width, full_height, size);

  Image stored{
      .width = swap ? height : width, .height = swap ? width : height, .channels = src.channels};
  if (stored.width == src.width && stored.height == src.height) {
    stored = src;
  } else {
    stored.pixels = space.resized.Get(stored.Size());
    Resample(src, stored, space.resample, extent_width, extent_height);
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
  JpegMetadata kept = KeptMetadata(
      std::move(meta),
      {.width = width, .height = height, .from_width = full_width, .from_height = full_height});
  return EncodeJpeg(shown, kQuality, space.jpeg, &kept);
}

// The codec's own allocations fail with its message; the buffers kept here fail alike.
std::string guarded(std::string_view data, int size, Output output) {
  try {
    Lease space;
    return scale(data, std::max(size, 1), output, *space);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("Insufficient memory to scale a JPEG image");
  }
}

}  // namespace

void ReleaseMemory() { pool().Release(); }

std::string Resize(std::string_view data, int size) { return guarded(data, size, Output::Bounded); }

std::string Preview(std::string_view data, int size) {
  return guarded(data, size, Output::Preview);
}

}  // namespace img
