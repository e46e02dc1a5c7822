#include "pkg/img/resample.h"

#include <algorithm>
#include <cstring>

#include "pkg/img/resample_passes.h"

namespace img {

namespace {

// The baseline's kernels here; those for AVX2 in resample_avx2.cc, used where the processor
// has it (registers of twice the width).
constexpr const ResampleKernels& kBaseline = Passes<16>::kKernels;

const ResampleKernels& kernels(Vectors vectors) {
#if defined(__x86_64__)
  static const ResampleKernels* avx2 = __builtin_cpu_supports("avx2") ? Avx2Kernels() : nullptr;
  if (vectors == Vectors::kWidest && avx2 != nullptr) return *avx2;
#else
  (void)vectors;
#endif
  return kBaseline;
}

// Brings the taps of `space` to the sizes of this call. A run resizes photo after photo of
// the same size, so they are only computed when a size changes.
void prepare(const Image& src, const Image& dst, ResampleSpace& space, double extent_width,
             double extent_height) {
  ResampleSpace::Sizes sizes{src.width,  src.height,   dst.width,
                             dst.height, extent_width, extent_height};
  if (sizes == space.sizes) return;
  ComputeTaps(src.width, dst.width, space.across, extent_width);
  ComputeTaps(src.height, dst.height, space.down, extent_height);
  space.sizes = sizes;
}

}  // namespace

void Resample(const Image& src, const Image& dst, ResampleSpace& space, double extent_width,
              double extent_height) {
  prepare(src, dst, space, extent_width, extent_height);
  const ResampleKernels& k = kernels(space.vectors);
  RowsPass rows_pass = src.channels == 1 ? k.rows1 : src.channels == 3 ? k.rows3 : k.rows4;
  int at_once = k.rows_at_once;

  // The rows of the pass along the rows that the pass along the columns needs at once, each
  // in the slot of its number modulo `ring`: a few rows, so they stay in the cache.
  const Taps& down = space.down;
  size_t ring = static_cast<size_t>(down.stride + at_once);
  size_t out_row = dst.RowSize();
  size_t pitch = out_row + kSlack;
  uint8_t* rows = space.rows.Get(ring * pitch);
  const uint8_t** lines = space.lines.Get(ring);
  uint8_t* out[32];
  size_t line = static_cast<size_t>(at_once) * src.channels;
  uint8_t* side = space.side.Get(src.width * (line + kSlack));
  uint8_t* flat = space.flat.Get(dst.width * line + kSlack);

  int done = 0;  // source rows through the pass along the rows
  for (int y = 0; y < dst.height; ++y) {
    int first = down.first[y], count = down.count[y];
    for (; done < first + count; done += at_once) {
      for (int r = 0; r < at_once; ++r) out[r] = rows + ((done + r) % ring) * pitch;
      rows_pass(src, done, space.across, dst.width, side, flat, out);
    }
    for (int i = 0; i < count; ++i) lines[i] = rows + ((first + i) % ring) * pitch;
    k.columns(&down.weights[static_cast<size_t>(y) * down.stride], count, lines, out_row,
              dst.pixels + y * out_row);
  }
}

}  // namespace img
