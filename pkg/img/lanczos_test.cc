/*
 * Checks the kernel at its zeros, beyond its edge and at values worked out by hand, then the taps
 * built from it: the integer weights must sum exactly to Taps::kWeightOne and no source pixel may
 * go unused.
 */
#include "pkg/img/lanczos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>
#include <utility>
#include <vector>

namespace img {
namespace {

TEST(Lanczos3, Kernel) {
  EXPECT_DOUBLE_EQ(Lanczos3(0), 1);
  EXPECT_NEAR(Lanczos3(1), 0, 1e-15);
  EXPECT_NEAR(Lanczos3(-2), 0, 1e-15);
  EXPECT_EQ(Lanczos3(3), 0);
  EXPECT_EQ(Lanczos3(-3.5), 0);
  // sinc(0.5) * sinc(1/6) = (2 / pi) * (3 / pi)
  EXPECT_NEAR(Lanczos3(0.5), 6 / (std::numbers::pi * std::numbers::pi), 1e-12);
  EXPECT_LT(Lanczos3(1.5), 0);  // the negative lobe
}

TEST(Lanczos3, TapsCoverEverySourceAndAddUpToOne) {
  const std::pair<int, int> sizes[] = {{4000, 2000}, {3000, 100}, {10, 3}, {7, 7}, {1, 1}};
  for (auto [in, out] : sizes) {
    Taps taps;
    ComputeTaps(in, out, taps);
    std::vector<int> used(in);
    for (int i = 0; i < out; ++i) {
      int sum = 0;
      for (int k = 0; k < taps.count[i]; ++k) {
        sum += taps.weights[i * taps.stride + k];
        used[taps.first[i] + k] = 1;
      }
      EXPECT_EQ(sum, Taps::kWeightOne) << in << " to " << out << ", output " << i;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0) << in << " to " << out;
  }
  // Same size: each output pixel is its source pixel.
  Taps same;
  ComputeTaps(7, 7, same);
  // Output 3 has its centre at 3.5 and starts at source pixel 0, so entry 3 weighs source pixel 3
  // at distance 0. The others lie at whole distances, where the kernel is zero.
  EXPECT_EQ(same.weights[3 * same.stride + 3 - same.first[3]], Taps::kWeightOne);
}

}  // namespace
}  // namespace img
