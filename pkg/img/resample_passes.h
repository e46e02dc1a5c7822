#pragma once

// The two passes of Resample as templates over the width of the vector registers, shared by
// resample.cc (the baseline of the architecture) and resample_avx2.cc (compiled for AVX2):
// each file instantiates them with what it is compiled for. Everything here has internal
// linkage, so that a function compiled for AVX2 never stands in for the baseline's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "pkg/img/image.h"
#include "pkg/img/lanczos.h"

namespace img {

// The kernels of one width of vector registers.
using RowsPass = void (*)(const Image&, int, const Taps&, int, uint8_t*, uint8_t*, uint8_t* const*);
using ColumnsPass = void (*)(const int16_t*, int, const uint8_t* const*, size_t, uint8_t*);
struct ResampleKernels {
  int rows_at_once;
  RowsPass rows1, rows3, rows4;
  ColumnsPass columns;
};

// The kernels compiled for AVX2 (resample_avx2.cc); none where the build has no such file's
// instructions. Only for a processor that has AVX2.
const ResampleKernels* Avx2Kernels();

namespace {

constexpr int32_t kHalf = Taps::kWeightOne / 2;

uint8_t clamp8(int32_t sum) {
  return static_cast<uint8_t>(std::clamp(sum >> Taps::kWeightBits, 0, 255));
}

// The heart of both passes: kLanes output samples, sample j the sum of w[k] times sample j
// of line k, for k below `count`. Line k begins at lines[k] + at when `lines` is given, else
// at in + k * stride. kLanes is the samples of one vector register, so that the sums stay in
// registers and each line is read once with one vector load.
inline const uint8_t* lineOf(int k, const uint8_t* const* lines, size_t at, const uint8_t* in,
                             size_t stride) {
  return lines != nullptr ? lines[k] + at : in + k * stride;
}

template <int kLanes>
[[gnu::always_inline]] inline void weighLanes(const int16_t* w, int count,
                                              const uint8_t* const* lines, size_t at,
                                              const uint8_t* in, size_t stride, uint8_t* out) {
#if defined(__AVX2__)
  if constexpr (kLanes == 32) {
    // Two lines at a time: their samples interleaved as 16-bit pairs, each pair multiplied
    // by the pair of weights and added in one instruction (vpmaddwd), where a sum of single
    // products takes several. The unpacking spreads the lanes over the four sums, and the
    // packing at the end puts them back in order; the sums are the same integers.
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum[4];
    for (__m256i& s : sum) s = _mm256_set1_epi32(kHalf);
    for (int k = 0; k < count; k += 2) {
      const uint8_t* a = lineOf(k, lines, at, in, stride);
      bool pair = k + 1 < count;
      const uint8_t* b = pair ? lineOf(k + 1, lines, at, in, stride) : a;
      uint32_t weights = static_cast<uint16_t>(w[k]) |
                         static_cast<uint32_t>(static_cast<uint16_t>(pair ? w[k + 1] : 0)) << 16;
      __m256i wp = _mm256_set1_epi32(static_cast<int32_t>(weights));
      __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
      __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
      __m256i lo = _mm256_unpacklo_epi8(va, vb), hi = _mm256_unpackhi_epi8(va, vb);
      sum[0] = _mm256_add_epi32(sum[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wp));
      sum[1] = _mm256_add_epi32(sum[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wp));
      sum[2] = _mm256_add_epi32(sum[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wp));
      sum[3] = _mm256_add_epi32(sum[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wp));
    }
    for (__m256i& s : sum) s = _mm256_srai_epi32(s, Taps::kWeightBits);
    __m256i low = _mm256_packs_epi32(sum[0], sum[1]), high = _mm256_packs_epi32(sum[2], sum[3]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(low, high));
    return;
  }
#endif
#if defined(__SSE2__)
  if constexpr (kLanes == 16) {
    // As above, with registers of half the width.
    const __m128i zero = _mm_setzero_si128();
    __m128i sum[4];
    for (__m128i& s : sum) s = _mm_set1_epi32(kHalf);
    for (int k = 0; k < count; k += 2) {
      const uint8_t* a = lineOf(k, lines, at, in, stride);
      bool pair = k + 1 < count;
      const uint8_t* b = pair ? lineOf(k + 1, lines, at, in, stride) : a;
      uint32_t weights = static_cast<uint16_t>(w[k]) |
                         static_cast<uint32_t>(static_cast<uint16_t>(pair ? w[k + 1] : 0)) << 16;
      __m128i wp = _mm_set1_epi32(static_cast<int32_t>(weights));
      __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      __m128i lo = _mm_unpacklo_epi8(va, vb), hi = _mm_unpackhi_epi8(va, vb);
      sum[0] = _mm_add_epi32(sum[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
      sum[1] = _mm_add_epi32(sum[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
      sum[2] = _mm_add_epi32(sum[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
      sum[3] = _mm_add_epi32(sum[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
    }
    for (__m128i& s : sum) s = _mm_srai_epi32(s, Taps::kWeightBits);
    __m128i low = _mm_packs_epi32(sum[0], sum[1]), high = _mm_packs_epi32(sum[2], sum[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
    return;
  }
#endif
  int32_t sum[kLanes];
  for (int j = 0; j < kLanes; ++j) sum[j] = kHalf;
  for (int k = 0; k < count; ++k) {
    const uint8_t* line = lineOf(k, lines, at, in, stride);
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
    // A block of columns of all the rows at a time: the block's part of `side` stays in the
    // nearest cache while the rows fill it, where whole rows would push it out again.
    constexpr int kBlock = 128;
    for (int x0 = 0; x0 < src.width; x0 += kBlock) {
      int x1 = std::min(src.width, x0 + kBlock);
      for (int r = 0; r < kRows; ++r) {
        uint8_t* to = side + static_cast<size_t>(x0) * kSideLine + r * kChannels;
        if (r >= rows) {
          for (int x = x0; x < x1; ++x, to += kSideLine) std::fill_n(to, kChannels, uint8_t{0});
          continue;
        }
        const uint8_t* from = src.pixels + static_cast<size_t>(y + r) * src.RowSize() +
                              static_cast<size_t>(x0) * kChannels;
        // The last pixel of the image has nothing after it: copied exactly.
        int whole = x1 == src.width ? x1 - 1 : x1;
        for (int x = x0; x < whole; ++x, from += kChannels, to += kSideLine) {
          copyPixel<kChannels>(from, to);
        }
        if (whole < x1) std::copy_n(from, kChannels, to);
      }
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

  // The passes as the kernels Resample calls, compiled in the file that asks for them.
  static constexpr ResampleKernels kKernels = {kRows, rows<1>, rows<3>, rows<4>, columns};
};

}  // namespace
}  // namespace img
