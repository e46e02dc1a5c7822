// Prints how long Resize takes per photo for the work the record writer gives it: a camera
// photo bounded to 2000 pixels, then the 100-pixel preview of the bounded image.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/img/jpeg_testing.h"
#include "pkg/img/resize.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A photo-like picture: smooth shading with fine detail, so that the file is of a camera's
// size rather than a flat one's.
std::string makePhoto(int width, int height, int seed) {
  uint32_t state = 2463534242u + seed;
  return img::testing::MakeJpeg(
      width, height, 3,
      [&](int y, uint8_t* row) {
        for (int x = 0; x < width; ++x) {
          state ^= state << 13;
          state ^= state >> 17;
          state ^= state << 5;
          int noise = static_cast<int>(state & 31) - 16;
          row[3 * x] = static_cast<uint8_t>(std::clamp(x * 255 / width + noise, 0, 255));
          row[3 * x + 1] = static_cast<uint8_t>(std::clamp(y * 255 / height + noise, 0, 255));
          row[3 * x + 2] = static_cast<uint8_t>(((x / 40 + y / 40) % 2) * 160 + 40 + noise);
        }
      },
      img::testing::Scan::Baseline, 92);
}

}  // namespace

int main() {
  const int kPhotos = 20;
  const int kWidth = 4000;
  const int kHeight = 3000;
  std::vector<std::string> photos;
  size_t total_bytes = 0;
  for (int i = 0; i < 4; ++i) {
    photos.push_back(makePhoto(kWidth, kHeight, i));
    total_bytes += photos.back().size();
  }
  std::printf("%d photos of %dx%d, %.1f MB each on average\n", kPhotos, kWidth, kHeight,
              total_bytes / 4.0 / 1e6);

  double bound_ms = 0;
  double preview_ms = 0;
  double first_ms = 0;
  size_t stored = 0;
  for (int i = 0; i < kPhotos; ++i) {
    auto start = Clock::now();
    std::string bounded = img::Resize(photos[i % photos.size()], 2000);
    double bound = msSince(start);
    start = Clock::now();
    std::string preview = img::Resize(bounded, 100);
    double preview_time = msSince(start);
    if (i == 0) {
      first_ms = bound + preview_time;
      continue;  // the first photo also pays for the first touch of the reused buffers
    }
    bound_ms += bound;
    preview_ms += preview_time;
    stored += bounded.size() + preview.size();
  }
  int timed = kPhotos - 1;
  std::printf("first photo: %.1f ms\n", first_ms);
  std::printf("per photo after it: %.1f ms (bound to 2000: %.1f ms, preview of 100: %.1f ms)\n",
              (bound_ms + preview_ms) / timed, bound_ms / timed, preview_ms / timed);
  std::printf("stored bytes per photo: %.0f\n", static_cast<double>(stored) / timed);
}
