#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkg/img/image.h"
#include "pkg/img/lanczos.h"

namespace img {

// Which vector instructions Resample may use. Both give the same pixels.
enum class Vectors {
  kWidest,    // the widest the processor has (AVX2 on x86-64 when present)
  kBaseline,  // those every processor of the architecture has
};

// Working memory of Resample, kept between calls so that its buffers and weights are reused.
// Each thread resamples with a space of its own.
struct ResampleSpace {
  Vectors vectors = Vectors::kWidest;

  // The sizes the taps were computed for.
  struct Sizes {
    int src_width = 0, src_height = 0, dst_width = 0, dst_height = 0;
    double extent_width = 0, extent_height = 0;
    bool operator==(const Sizes&) const = default;
  };
  Sizes sizes;
  Taps across;
  Taps down;

  Buffer<uint8_t> rows;          // the last rows of the pass along the rows
  Buffer<const uint8_t*> lines;  // those that one output row is made of
  Buffer<uint8_t> side;          // a few source rows turned on their side
  Buffer<uint8_t> flat;          // their pass along the rows, likewise
};

// Resamples `src` to the size of `dst` with the Lanczos-3 kernel, first along the rows, then
// along the columns, writing 8-bit samples clamped to 0..255 into `dst.pixels`, which must
// hold dst.Size() bytes. Both images have the same number of channels: 1, 3 or 4. When
// `extent_width` and `extent_height` are above 0, the result spans that much of `src` from its
// top left corner instead of all of it (see ComputeTaps).
void Resample(const Image& src, const Image& dst, ResampleSpace& space, double extent_width = 0,
              double extent_height = 0);

}  // namespace img
