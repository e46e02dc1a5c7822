#pragma once

#include <cstdint>
#include <vector>

namespace img {

// The Lanczos kernel of three lobes: sinc(x) * sinc(x / 3) for |x| < 3, 0 elsewhere, with
// sinc(x) = sin(pi x) / (pi x).
double Lanczos3(double x);

// How the source pixels along one axis contribute to each output pixel. Output pixel i is
// the weighted sum of `count[i]` consecutive source pixels from `first[i]`; its weights are
// `weights[i * stride]` onwards, in fixed point with kWeightBits fractional bits, and add up
// to exactly kWeightOne, so a flat area keeps its value exactly.
struct Taps {
  static constexpr int kWeightBits = 14;
  static constexpr int kWeightOne = 1 << kWeightBits;

  int stride = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int16_t> weights;
};

// Fills `taps` for resampling `in_size` pixels to `out_size` pixels (both at least 1) with
// the Lanczos-3 kernel. Pixel centres are aligned as in area mapping; when shrinking, the
// kernel is widened by the scale factor, so every source pixel contributes. Source pixels
// beyond the edges are left out and the remaining weights normalised. The vectors of `taps`
// are reused. `extent`, when above 0, is the length of source the output spans instead of
// `in_size`: an image reduced while decoding ends in a pixel that stands for less than one.
void ComputeTaps(int in_size, int out_size, Taps& taps, double extent = 0);

}  // namespace img
