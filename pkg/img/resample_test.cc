#include "pkg/img/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace img {
namespace {

// A picture that exercises every part of the resampler: a smooth gradient, noise, and blocks
// and one-pixel lines of black and white whose ringing goes beyond 0..255 and is clamped.
std::vector<uint8_t> picture(int width, int height, int channels, uint32_t seed) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
  uint32_t state = 2463534242u ^ seed;
  size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        int value = (x * 255 / width + y * 255 / height) / 2 + static_cast<int>(state % 41) - 20;
        if ((x / 9 + y / 7 + c) % 5 == 0) value = ((x / 9 + y / 7) / 5 + c) % 2 ? 255 : 0;
        if (x % 31 == 3 || y % 23 == 5) value = c == 1 ? 0 : 255;
        pixels[at++] = static_cast<uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
  return pixels;
}

struct Case {
  int src_width, src_height, dst_width, dst_height, channels;
  // Only every n-th row and column of a large result is kept (the last ones too), so that the
  // reference stays small.
  int row_step = 1, column_step = 1;
};

// clang-format off
const Case kCases[] = {
    {4000, 3000, 2000, 1500, 3, 75, 13},  // a camera photo bounded for storage
    {2000, 1500, 100, 75, 3, 2},          // its preview
    {1500, 2000, 75, 100, 1},
    {173, 111, 35, 22, 1},
    {61, 47, 29, 23, 4},
    {90, 70, 67, 52, 3},                 // a scale that is not a whole number
    {19, 13, 41, 29, 3},                 // enlarging
    {13, 19, 5, 40, 4},                  // shrinking one way and enlarging the other
    {3000, 1, 100, 1, 3},
    {1, 300, 1, 10, 3},
    {1000, 10, 3, 1, 1},                 // a kernel far wider than the result
    {7, 5, 7, 5, 3},                     // the same size
    {2, 2, 1, 1, 3},
    {1, 1, 1, 1, 4},
    {1, 1, 5, 3, 1},
};
// clang-format on

std::vector<int> kept(int size, int step) {
  std::vector<int> at;
  for (int i = 0; i < size; i += step) at.push_back(i);
  if (at.back() != size - 1) at.push_back(size - 1);
  return at;
}

// The kept samples of every case, resampled in order with one shared workspace, so that a
// result that depends on what an earlier, larger image left behind shows up as well.
std::vector<uint8_t> resampleAll(Vectors vectors = Vectors::kWidest) {
  std::vector<uint8_t> out;
  ResampleSpace space;
  space.vectors = vectors;
  uint32_t seed = 0;
  for (const Case& c : kCases) {
    std::vector<uint8_t> in = picture(c.src_width, c.src_height, c.channels, ++seed);
    std::vector<uint8_t> result(static_cast<size_t>(c.dst_width) * c.dst_height * c.channels);
    Image src{
        .width = c.src_width, .height = c.src_height, .channels = c.channels, .pixels = in.data()};
    Image dst{.width = c.dst_width,
              .height = c.dst_height,
              .channels = c.channels,
              .pixels = result.data()};
    Resample(src, dst, space);
    for (int y : kept(c.dst_height, c.row_step)) {
      for (int x : kept(c.dst_width, c.column_step)) {
        const uint8_t* pixel = &result[(static_cast<size_t>(y) * c.dst_width + x) * c.channels];
        out.insert(out.end(), pixel, pixel + c.channels);
      }
    }
  }
  return out;
}

// The samples that the resampler made before it was rewritten for speed.
const char kReference[] = MOTREK_IMG_TESTDATA "/resample_reference.bin";

// Both the widest vectors of this processor and those of the baseline.
TEST(Resample, MatchesTheReferenceWithinOne) {
  std::ifstream file(kReference, std::ios::binary);
  ASSERT_TRUE(file) << kReference;
  std::vector<uint8_t> reference{std::istreambuf_iterator<char>(file), {}};
  for (Vectors vectors : {Vectors::kWidest, Vectors::kBaseline}) {
    std::vector<uint8_t> now = resampleAll(vectors);
    ASSERT_EQ(now.size(), reference.size());
    int worst = 0;
    size_t differing = 0;
    for (size_t i = 0; i < now.size(); ++i) {
      int diff = std::abs(now[i] - reference[i]);
      worst = std::max(worst, diff);
      differing += diff != 0;
    }
    EXPECT_LE(worst, 1) << differing << " of " << now.size() << " samples differ with "
                        << (vectors == Vectors::kWidest ? "the widest" : "the baseline")
                        << " vectors";
  }
}

// Writes the reference file from the resampler as it is. Rewriting it after changing the
// resampler would hide the change: it is run by hand, once, on the code the reference is
// meant to keep (--gtest_also_run_disabled_tests).
TEST(Resample, DISABLED_WriteReference) {
  std::vector<uint8_t> now = resampleAll();
  std::ofstream file(kReference, std::ios::binary);
  file.write(reinterpret_cast<const char*>(now.data()), static_cast<std::streamsize>(now.size()));
  ASSERT_TRUE(file) << kReference;
}

}  // namespace
}  // namespace img
