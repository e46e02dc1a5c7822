#include "pkg/img/resample.h"

#include <algorithm>
#include <cstring>

namespace img {

namespace {

constexpr int32_t kHalf = Taps::kWeightOne / 2;

uint8_t clamp8(int32_t sum) {
  return static_cast<uint8_t>(std::clamp(sum >> Taps::kWeightBits, 0, 255));
}

// The heart of both passes: kLanes output samples, sample j the sum of w[k] times sample j
// of line k, for k below `count`. Line k begins at lines[k] + at when `lines` is given, else
// at in + k * stride. kLanes is the samples of one vector register, so that the compiler
// keeps the sums in registers and reads each line once with one vector load.
template <int kLanes>
[[gnu::always_inline]] inline void weighLanes(const int16_t* w, int count,
                                              const uint8_t* const* lines, size_t at,
                                              const uint8_t* in, size_t stride, uint8_t* out) {
  int32_t sum[kLanes];
  for (int j = 0; j < kLanes; ++j) sum[j] = kHalf;
  for (int k = 0; k < count; ++k) {
    const uint8_t* line = lines != nullptr ? lines[k] + at : in + k * stride;
    int32_t weight = w[k];
    for (int j = 0; j < kLanes; ++j) sum[j] += weight * line[j];
  }
  for (int j = 0; j < kLanes; ++j) out[j] = clamp8(sum[j]);
}

// Bytes that may be written after the end of a pixel, and read after the end of a row of
// the intermediate buffers: copyPixel moves whole words.
constexpr int kSlack = 4;

// Copies one pixel. Three bytes are moved as four, which is much faster and writes one byte
// beyond the pixel, which the next pixel overwrites or the buffer has to spare.
template <int kChannels>
[[gnu::always_inline]] inline void copyPixel(const uint8_t* from, uint8_t* to) {
  std::memcpy(to, from, kChannels == 3 ? 4 : kChannels);
}

// The passes for vector registers of kLanes bytes.
template <int kLanes>
struct Passes {
  // Source rows that the pass along the rows handles at once: as many as fill a register
  // with one channel of one pixel each.
  static constexpr int kRows = kLanes;

  // The pass along the rows for kRows rows of `src` from `y` (those beyond its height are
  // taken as zeros), into the rows `out[r]`. The rows are turned on their side first: `side`
  // holds, for each source column, its pixels of those rows side by side, so that the pass
  // along the rows becomes one along the columns, whose input lines are contiguous and as
  // long as a few registers. `flat` receives the result likewise, one output column after
  // the other, before it is turned back into rows.
  template <int kChannels>
  [[gnu::always_inline]] static void rows(const Image& src, int y, const Taps& taps, int out_width,
                                          uint8_t* side, uint8_t* flat, uint8_t* const* out) {
    constexpr int kLine = kRows * kChannels;
    constexpr int kSideLine = kLine + kSlack;
    int rows = std::min(kRows, src.height - y);
    for (int r = 0; r < kRows; ++r) {
      uint8_t* to = side + r * kChannels;
      if (r >= rows) {
        for (int x = 0; x < src.width; ++x, to += kSideLine) {
          std::fill_n(to, kChannels, uint8_t{0});
        }
        continue;
      }
      const uint8_t* from = src.pixels + static_cast<size_t>(y + r) * src.RowSize();
      for (int x = 0; x < src.width - 1; ++x, from += kChannels, to += kSideLine) {
        copyPixel<kChannels>(from, to);
      }
      std::copy_n(from, kChannels, to);  // the last pixel of the image has nothing after it
    }
    for (int x = 0; x < out_width; ++x) {
      const int16_t* w = &taps.weights[static_cast<size_t>(x) * taps.stride];
      const uint8_t* in = side + static_cast<size_t>(taps.first[x]) * kSideLine;
      for (int c = 0; c < kChannels; ++c) {
        weighLanes<kLanes>(w, taps.count[x], nullptr, 0, in + c * kLanes, kSideLine,
                           flat + x * kLine + c * kLanes);
      }
    }
    for (int r = 0; r < rows; ++r) {
      const uint8_t* from = flat + r * kChannels;
      uint8_t* to = out[r];
      for (int x = 0; x < out_width; ++x, from += kLine, to += kChannels) {
        copyPixel<kChannels>(from, to);
      }
    }
  }

  // One output row of the pass along the columns, from the rows `lines[k]` of the pass
  // along the rows, `size` samples each.
  [[gnu::always_inline]] static void columns(const int16_t* w, int count,
                                             const uint8_t* const* lines, size_t size,
                                             uint8_t* out) {
    if (size < kLanes) {
      for (size_t i = 0; i < size; ++i) {
        int32_t sum = kHalf;
        for (int k = 0; k < count; ++k) sum += w[k] * lines[k][i];
        out[i] = clamp8(sum);
      }
      return;
    }
    size_t i = 0;
    for (; i + kLanes <= size; i += kLanes) {
      weighLanes<kLanes>(w, count, lines, i, nullptr, 0, out + i);
    }
    // The last group overlaps the one before; its samples come out the same again.
    if (i < size)
      weighLanes<kLanes>(w, count, lines, size - kLanes, nullptr, 0, out + size - kLanes);
  }
};

// The passes compiled twice: for the baseline of the architecture, and for AVX2 where the
// processor has it (registers of twice the width).
using RowsPass = void (*)(const Image&, int, const Taps&, int, uint8_t*, uint8_t*, uint8_t* const*);
using ColumnsPass = void (*)(const int16_t*, int, const uint8_t* const*, size_t, uint8_t*);
struct Kernels {
  int rows_at_once;
  RowsPass rows1, rows3, rows4;
  ColumnsPass columns;
};

using Baseline = Passes<16>;

template <int kChannels>
void rowsBaseline(const Image& src, int y, const Taps& taps, int out_width, uint8_t* side,
                  uint8_t* flat, uint8_t* const* out) {
  Baseline::rows<kChannels>(src, y, taps, out_width, side, flat, out);
}

void columnsBaseline(const int16_t* w, int count, const uint8_t* const* lines, size_t size,
                     uint8_t* out) {
  Baseline::columns(w, count, lines, size, out);
}

constexpr Kernels kBaseline = {Baseline::kRows, rowsBaseline<1>, rowsBaseline<3>, rowsBaseline<4>,
                               columnsBaseline};

#if defined(__x86_64__)
using Avx2 = Passes<32>;

template <int kChannels>
[[gnu::target("avx2")]] void rowsAvx2(const Image& src, int y, const Taps& taps, int out_width,
                                      uint8_t* side, uint8_t* flat, uint8_t* const* out) {
  Avx2::rows<kChannels>(src, y, taps, out_width, side, flat, out);
}

[[gnu::target("avx2")]] void columnsAvx2(const int16_t* w, int count, const uint8_t* const* lines,
                                         size_t size, uint8_t* out) {
  Avx2::columns(w, count, lines, size, out);
}

constexpr Kernels kAvx2 = {Avx2::kRows, rowsAvx2<1>, rowsAvx2<3>, rowsAvx2<4>, columnsAvx2};
#endif

const Kernels& kernels(Vectors vectors) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (vectors == Vectors::kWidest && avx2) return kAvx2;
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
  const Kernels& k = kernels(space.vectors);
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
