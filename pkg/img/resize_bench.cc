// Prints how long Resize and Preview take per photo for the work the record writer gives
// them: a camera photo bounded to 2000 pixels, then the 100-pixel preview of the bounded
// image. Plain photos first, then the same photos as cameras tag them: EXIF data with a
// thumbnail, an ICC profile and, for every other photo, orientation 6 (held upright).

#include <lcms2.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
std::string makePhoto(int width, int height, int seed, const img::testing::Markers& markers = {}) {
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
      img::testing::Scan::Baseline, 92, markers);
}

// A camera's EXIF block: orientation, date taken and a thumbnail of `thumbnail` bytes.
std::string makeExif(int orientation, const std::string& thumbnail) {
  ExifData* data = exif_data_new();
  ExifEntry* e = exif_entry_new();
  exif_content_add_entry(data->ifd[EXIF_IFD_0], e);
  exif_entry_initialize(e, EXIF_TAG_ORIENTATION);
  exif_set_short(e->data, exif_data_get_byte_order(data), static_cast<ExifShort>(orientation));
  exif_entry_unref(e);
  e = exif_entry_new();
  exif_content_add_entry(data->ifd[EXIF_IFD_EXIF], e);
  exif_entry_initialize(e, EXIF_TAG_DATE_TIME_ORIGINAL);
  exif_entry_unref(e);
  data->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
  std::memcpy(data->data, thumbnail.data(), thumbnail.size());
  data->size = static_cast<unsigned int>(thumbnail.size());
  unsigned char* out = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &out, &size);
  std::string block(reinterpret_cast<char*>(out), size);
  std::free(out);
  exif_data_unref(data);
  return block;
}

std::string srgbProfile() {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

void measure(const char* title, const std::vector<std::string>& photos, int count) {
  double bound_ms = 0;
  double preview_ms = 0;
  double first_ms = 0;
  size_t stored = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    std::string bounded = img::Resize(photos[i % photos.size()], 2000);
    double bound = msSince(start);
    start = Clock::now();
    std::string preview = img::Preview(bounded, 100);
    double preview_time = msSince(start);
    if (i == 0) {
      first_ms = bound + preview_time;
      continue;  // the first photo also pays for the first touch of the reused buffers
    }
    bound_ms += bound;
    preview_ms += preview_time;
    stored += bounded.size() + preview.size();
  }
  int timed = count - 1;
  std::printf(
      "%s: first photo %.1f ms; per photo after it: %.1f ms (bound to 2000: %.1f ms, "
      "preview of 100: %.1f ms); stored bytes per photo: %.0f\n",
      title, first_ms, (bound_ms + preview_ms) / timed, bound_ms / timed, preview_ms / timed,
      static_cast<double>(stored) / timed);
}

}  // namespace

int main() {
  const int kPhotos = 20;
  const int kWidth = 4000;
  const int kHeight = 3000;
  std::string thumbnail = makePhoto(160, 120, 99);
  std::string profile = srgbProfile();
  std::vector<std::string> plain, tagged;
  size_t total_bytes = 0;
  for (int i = 0; i < 4; ++i) {
    plain.push_back(makePhoto(kWidth, kHeight, i));
    total_bytes += plain.back().size();
    std::string icc = std::string("ICC_PROFILE\0\1\1", 14) + profile;
    tagged.push_back(
        makePhoto(kWidth, kHeight, i,
                  {{JPEG_APP0 + 1, makeExif(i % 2 ? 6 : 1, thumbnail)}, {JPEG_APP0 + 2, icc}}));
  }
  std::printf("%d photos of %dx%d, %.1f MB each on average\n", kPhotos, kWidth, kHeight,
              total_bytes / 4.0 / 1e6);
  measure("plain", plain, kPhotos);
  measure("tagged", tagged, kPhotos);
}
