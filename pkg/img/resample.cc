#include "pkg/img/resample.h"

#include <algorithm>

namespace img {

namespace {

constexpr int32_t kHalf = Taps::kWeightOne / 2;

// Samples of a row handled together by the pass along the columns: a fixed count lets the
// compiler keep them in vector registers.
constexpr size_t kBlock = 16;

uint8_t clamp8(int32_t sum) {
  return static_cast<uint8_t>(std::clamp(sum >> Taps::kWeightBits, 0, 255));
}

// One output pixel of the pass along the rows: the channels are summed side by side, so that
// each weight is loaded once.
template <int kChannels>
void weighPixel(const int16_t* w, int count, const uint8_t* in, uint8_t* out) {
  int32_t s0 = kHalf, s1 = kHalf, s2 = kHalf, s3 = kHalf;
  for (int k = 0; k < count; ++k, in += kChannels) {
    s0 += w[k] * in[0];
    if constexpr (kChannels > 1) s1 += w[k] * in[1];
    if constexpr (kChannels > 2) s2 += w[k] * in[2];
    if constexpr (kChannels > 3) s3 += w[k] * in[3];
  }
  out[0] = clamp8(s0);
  if constexpr (kChannels > 1) out[1] = clamp8(s1);
  if constexpr (kChannels > 2) out[2] = clamp8(s2);
  if constexpr (kChannels > 3) out[3] = clamp8(s3);
}

template <int kChannels>
void resampleRows(const Image& src, uint8_t* out, int out_width, const Taps& taps) {
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* in_row = src.pixels + y * src.RowSize();
    uint8_t* out_row = out + static_cast<size_t>(y) * out_width * kChannels;
    for (int x = 0; x < out_width; ++x) {
      weighPixel<kChannels>(&taps.weights[static_cast<size_t>(x) * taps.stride], taps.count[x],
                            in_row + static_cast<size_t>(taps.first[x]) * kChannels,
                            out_row + static_cast<size_t>(x) * kChannels);
    }
  }
}

// `n` samples at `i` of one output row of the pass along the columns; rows of the input are
// `row_size` apart.
template <size_t n>
void weighColumns(const int16_t* w, int count, const uint8_t* in, size_t row_size, uint8_t* out) {
  int32_t sum[n];
  std::fill_n(sum, n, kHalf);
  for (int k = 0; k < count; ++k, in += row_size) {
    for (size_t i = 0; i < n; ++i) sum[i] += w[k] * in[i];
  }
  for (size_t i = 0; i < n; ++i) out[i] = clamp8(sum[i]);
}

void resampleColumns(const uint8_t* in, const Image& dst, const Taps& taps) {
  size_t row_size = dst.RowSize();
  for (int y = 0; y < dst.height; ++y) {
    const int16_t* w = &taps.weights[static_cast<size_t>(y) * taps.stride];
    const uint8_t* first = in + taps.first[y] * row_size;
    uint8_t* out_row = dst.pixels + y * row_size;
    size_t i = 0;
    for (; i + kBlock <= row_size; i += kBlock) {
      weighColumns<kBlock>(w, taps.count[y], first + i, row_size, out_row + i);
    }
    for (; i < row_size; ++i) weighColumns<1>(w, taps.count[y], first + i, row_size, out_row + i);
  }
}

}  // namespace

void Resample(const Image& src, const Image& dst, ResampleSpace& space) {
  ComputeTaps(src.width, dst.width, space.across);
  ComputeTaps(src.height, dst.height, space.down);
  uint8_t* rows = space.rows.Get(dst.RowSize() * src.height);
  switch (src.channels) {
    case 1:
      resampleRows<1>(src, rows, dst.width, space.across);
      break;
    case 3:
      resampleRows<3>(src, rows, dst.width, space.across);
      break;
    case 4:
      resampleRows<4>(src, rows, dst.width, space.across);
      break;
  }
  resampleColumns(rows, dst, space.down);
}

}  // namespace img
