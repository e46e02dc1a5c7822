// Prints how long Resize and Preview take per photo for the work the record writer gives
// them: a camera photo bounded to 2000 pixels, then the 100-pixel preview of the bounded
// image. Plain photos first, then the same photos as cameras tag them: EXIF data with a
// thumbnail, an ICC profile and, for every other photo, orientation 6 (held upright). The
// floor beside them is the decoding of the same photos alone. Times are the thread's CPU
// time, which waiting for a core on a shared machine does not inflate, and wall time.

#include <lcms2.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/img/resize.h"

namespace {

// A point in time of both clocks, in milliseconds.
struct Stamp {
  double cpu, wall;

  static Stamp Now() {
    timespec cpu_time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_time);
    auto wall_time = std::chrono::steady_clock::now().time_since_epoch();
    return {cpu_time.tv_sec * 1e3 + cpu_time.tv_nsec / 1e6,
            std::chrono::duration<double, std::milli>(wall_time).count()};
  }
  Stamp operator-(const Stamp& o) const { return {cpu - o.cpu, wall - o.wall}; }
  Stamp& operator+=(const Stamp& o) {
    cpu += o.cpu;
    wall += o.wall;
    return *this;
  }
};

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

// Bounds and previews each photo `rounds` times over; the first photo is left out of the
// figures, since it also pays for the first touch of the reused buffers.
void measure(const char* title, const std::vector<std::string>& photos, int rounds) {
  Stamp bound{}, preview{};
  size_t stored = 0;
  int timed = 0;
  for (int i = 0; i < rounds * static_cast<int>(photos.size()); ++i) {
    Stamp start = Stamp::Now();
    std::string bounded = img::Resize(photos[i % photos.size()], 2000);
    Stamp middle = Stamp::Now();
    std::string small = img::Preview(bounded, 100);
    Stamp end = Stamp::Now();
    if (i == 0) continue;
    bound += middle - start;
    preview += end - middle;
    stored += bounded.size() + small.size();
    ++timed;
  }
  std::printf(
      "%-7s per photo: CPU %6.1f ms (bound %6.1f, preview %5.1f), wall %6.1f ms; "
      "%.0f bytes stored\n",
      title, (bound.cpu + preview.cpu) / timed, bound.cpu / timed, preview.cpu / timed,
      (bound.wall + preview.wall) / timed, static_cast<double>(stored) / timed);
}

// The floor: decoding the same photos in full, and nothing else.
void measureDecoding(const std::vector<std::string>& photos, int rounds) {
  img::Buffer<uint8_t> pixels;
  Stamp total{};
  int timed = 0;
  for (int i = 0; i < rounds * static_cast<int>(photos.size()); ++i) {
    Stamp start = Stamp::Now();
    img::DecodeJpeg(photos[i % photos.size()], 0, pixels);
    if (i == 0) continue;
    total += Stamp::Now() - start;
    ++timed;
  }
  std::printf("%-7s per photo: CPU %6.1f ms, wall %6.1f ms\n", "decode", total.cpu / timed,
              total.wall / timed);
}

}  // namespace

int main() {
  const int kRounds = 5;
  const int kWidth = 4000;
  const int kHeight = 3000;
  std::string thumbnail = makePhoto(160, 120, 99);
  std::string icc = std::string("ICC_PROFILE\0\1\1", 14) + srgbProfile();
  std::vector<std::string> plain, tagged;
  size_t total_bytes = 0;
  for (int i = 0; i < 4; ++i) {
    plain.push_back(makePhoto(kWidth, kHeight, i));
    total_bytes += plain.back().size();
    tagged.push_back(
        makePhoto(kWidth, kHeight, i,
                  {{JPEG_APP0 + 1, makeExif(i % 2 ? 6 : 1, thumbnail)}, {JPEG_APP0 + 2, icc}}));
  }
  std::printf("4 photos of %dx%d, %.1f MB each on average, %d rounds\n", kWidth, kHeight,
              total_bytes / 4.0 / 1e6, kRounds);
  measureDecoding(plain, kRounds);
  measure("plain", plain, kRounds);
  measure("tagged", tagged, kRounds);
}
