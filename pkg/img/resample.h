#pragma once

#include <cstdint>

#include "pkg/img/image.h"
#include "pkg/img/lanczos.h"

namespace img {

// Working memory of Resample, kept between calls so that its buffers are reused.
struct ResampleSpace {
  Taps across;
  Taps down;
  Buffer<uint8_t> rows;  // the image after the pass along the rows
  Buffer<int32_t> sums;  // one output row of sums of the pass along the columns
};

// Resamples `src` to the size of `dst` with the Lanczos-3 kernel, first along the rows, then
// along the columns, writing 8-bit samples clamped to 0..255 into `dst.pixels`, which must
// hold dst.Size() bytes. Both images have the same number of channels: 1, 3 or 4.
void Resample(const Image& src, const Image& dst, ResampleSpace& space);

}  // namespace img
