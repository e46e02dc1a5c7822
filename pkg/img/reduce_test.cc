// Reduced decodes: the codec's scaled inverse transforms give a smaller image for less work,
// but only where the result stays what the full-resolution Lanczos-3 gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/img/resample.h"
#include "pkg/img/resize.h"

namespace img {
namespace {

using testing::MakeVariedJpeg;

struct Pixels {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> samples;
};

Pixels copy(const Image& image) {
  return {image.width, image.height, image.channels,
          std::vector<uint8_t>(image.pixels, image.pixels + image.Size())};
}

Pixels decode(const std::string& jpeg) {
  Buffer<uint8_t> buffer;
  return copy(DecodeJpeg(jpeg, 0, buffer));
}

// `jpeg` decoded at `eighths` of its size (8: in full) and resampled to width x height with
// Lanczos-3 over the whole image, then encoded as Resize encodes. With `whole_pixels` the
// last pixel of a reduced image is taken for a whole one even where it stands for less.
std::string resampled(const std::string& jpeg, int eighths, int width, int height,
                      bool whole_pixels = false) {
  Buffer<uint8_t> buffer, out;
  Reduction reduction;
  int full_width = 0, full_height = 0;
  reduction.least = [&](int w, int h) {
    full_width = w, full_height = h;
    return std::pair((w * eighths + 7) / 8, (h * eighths + 7) / 8);
  };
  Image src = DecodeJpeg(jpeg, 0, buffer, nullptr, &reduction);
  EXPECT_EQ(reduction.eighths, eighths);
  Image dst{.width = width, .height = height, .channels = src.channels};
  dst.pixels = out.Get(dst.Size());
  ResampleSpace space;
  if (whole_pixels) {
    Resample(src, dst, space);
  } else {
    Resample(src, dst, space, full_width * eighths / 8.0, full_height * eighths / 8.0);
  }
  std::string work;
  return EncodeJpeg(dst, 85, work);
}

// How far apart two images of one size are: the mean absolute difference of their samples,
// and the largest such mean over one block of 8 x 8 pixels, where a local fault shows.
struct Difference {
  double mean = 0, worst_block = 0;
};

Difference compare(const Pixels& a, const Pixels& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  Difference d;
  if (a.samples.size() != b.samples.size()) return {255, 255};
  auto at = [&](int x, int y, int c) {
    size_t i = (static_cast<size_t>(y) * a.width + x) * a.channels + c;
    return std::abs(a.samples[i] - b.samples[i]);
  };
  double total = 0;
  for (int by = 0; by < a.height; by += 8) {
    for (int bx = 0; bx < a.width; bx += 8) {
      double block = 0;
      int n = 0;
      for (int y = by; y < std::min(by + 8, a.height); ++y) {
        for (int x = bx; x < std::min(bx + 8, a.width); ++x) {
          for (int c = 0; c < a.channels; ++c, ++n) block += at(x, y, c);
        }
      }
      total += block;
      d.worst_block = std::max(d.worst_block, block / n);
    }
  }
  d.mean = total / static_cast<double>(a.samples.size());
  return d;
}

TEST(DecodeJpeg, ReducesToTheSmallestScaleThatIsLargeEnough) {
  struct Case {
    int width, height, least_width, least_height;
    int eighths;
    const char* result;
  };
  const Case cases[] = {
      {2000, 1500, 200, 150, 1, "250x188"},  // the last row stands for half a block
      {2000, 1500, 251, 150, 2, "500x375"},  // one pixel more than an eighth gives
      {4000, 3000, 2000, 1500, 4, "2000x1500"},
      {1000, 1600, 126, 200, 2, "250x400"},  // the narrower side decides
      {300, 200, 300, 200, 8, "300x200"},
      {300, 200, 301, 200, 8, "300x200"},  // never larger than the image
  };
  for (const Case& c : cases) {
    std::string jpeg = testing::MakeFlatJpeg(c.width, c.height, {90, 120, 200});
    Buffer<uint8_t> buffer;
    Reduction reduction;
    reduction.least = [&](int w, int h) {
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
      return std::pair(c.least_width, c.least_height);
    };
    Image image = DecodeJpeg(jpeg, 0, buffer, nullptr, &reduction);
    EXPECT_EQ(std::to_string(image.width) + "x" + std::to_string(image.height), c.result)
        << c.width << "x" << c.height;
    EXPECT_EQ(reduction.eighths, c.eighths) << c.width << "x" << c.height;
  }
}

// The preview is decoded at an eighth here (250 x 188 for 100 x 75) and stays within a few
// levels of the preview resampled from every pixel, on content that shows any fault of the
// reduction: text, fine textures, edges and noise.
TEST(Preview, FromAReducedDecodeStaysCloseToTheFullResolution) {
  std::string bounded = MakeVariedJpeg(2000, 1500, 85);
  std::string preview = Preview(bounded, 100);
  EXPECT_EQ(preview, resampled(bounded, 1, 100, 75));
  Difference d = compare(decode(preview), decode(resampled(bounded, 8, 100, 75)));
  EXPECT_LT(d.mean, 2.5) << "worst block " << d.worst_block;
  EXPECT_LT(d.worst_block, 6) << "mean " << d.mean;
}

// 1500 rows are 187.5 blocks: were the half block at the end taken for a whole one, every
// edge would move by up to a fifth of a pixel, which squares of 50 pixels show plainly.
TEST(Preview, ReducedImageSpansItsPartialBlockExactly) {
  std::string squares = testing::MakeJpeg(
      2000, 1500, 1,
      [](int y, uint8_t* row) {
        for (int x = 0; x < 2000; ++x) row[x] = (x / 50 + y / 50) % 2 ? 230 : 20;
      },
      testing::Scan::Baseline, 85);
  Pixels full = decode(resampled(squares, 8, 100, 75));
  Difference exact = compare(decode(Preview(squares, 100)), full);
  Difference shifted = compare(decode(resampled(squares, 1, 100, 75, true)), full);
  // Encoded at 85 both, sharp edges differ by a few levels even when they lie alike.
  EXPECT_LT(exact.worst_block, 10) << "mean " << exact.mean;
  EXPECT_GT(shifted.worst_block, 14) << "mean " << shifted.mean;
}

// The bounded image is decoded in full. A reduced decode followed by Lanczos-3 to the exact
// size is invisible only while it keeps a mean difference under 1 level and no 8 x 8 block
// over 4 from the full-resolution result; on a camera-sized photo of varied content the
// decode at half the size (which is then already the bounded size) misses both by far, as it
// does on real photos, since the DCT reduction takes each block on its own.
TEST(Resize, BoundedImageIsResampledFromEveryPixel) {
  std::string photo = MakeVariedJpeg(4000, 3000);
  Pixels bounded = decode(Resize(photo, 2000));
  Difference exact = compare(bounded, decode(resampled(photo, 8, 2000, 1500)));
  EXPECT_LT(exact.mean, 1);
  EXPECT_LT(exact.worst_block, 4);
  Difference reduced =
      compare(decode(resampled(photo, 4, 2000, 1500)), decode(resampled(photo, 8, 2000, 1500)));
  EXPECT_GT(reduced.mean, 1);
  EXPECT_GT(reduced.worst_block, 4);
}

// Memory kept between calls can be given back at any time; the next call takes it afresh.
TEST(Resize, WorksOnAfterItsMemoryIsReleased) {
  std::string photo = MakeVariedJpeg(400, 300);
  std::string before = Resize(photo, 100);
  ReleaseMemory();
  EXPECT_EQ(Resize(photo, 100), before);
  ReleaseMemory();
  ReleaseMemory();
  EXPECT_EQ(Preview(photo, 50), Preview(photo, 50));
}

}  // namespace
}  // namespace img
