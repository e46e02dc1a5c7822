// Prints how long Resize takes per photo for the work the record writer gives it: a camera
// photo bounded to 2000 pixels, then the 100-pixel preview of the bounded image. Beside it,
// on the same photos and in the same run, the floor that resizing cannot go below: decoding
// and encoding the same images without resampling.
//
//   img_bench                  synthetic camera photos; also times the resampler alone
//   img_bench --db FILE        every JPEG in the tables cars_ph, rbm_ph and drivers_ph of a
//                              photo database
//   img_bench FILE...          JPEG files
//   img_bench --floor-db FILE  the floor alone, once, on the photos of a photo database: a
//                              whole process to time beside a run of the import's -i
//
// Everything runs on one thread. Seconds of the wall clock and of processor time (which a busy
// machine disturbs less); only figures of one run compare.

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/img/resample.h"
#include "pkg/img/resize.h"
#include "pkg/sys/error.h"

namespace {

using Clock = std::chrono::steady_clock;

// The sizes the record writer asks for, and the bounded length above which it makes no
// preview.
constexpr int kImageSide = 2000;
constexpr int kPreviewSide = 100;
constexpr size_t kPreviewLimit = 6000000;
constexpr int kQuality = 85;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of processor time this thread has used: unlike the wall clock, it leaves out
// the time other programs on a busy machine take.
double cpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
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

// The size Resize gives an image of `src`'s size bounded to `size`.
img::Image bounded(const img::Image& src, int size) {
  auto proportional = [&](int side, int longer) {
    int64_t scaled = (2 * int64_t{side} * size + longer) / (2 * int64_t{longer});
    return static_cast<int>(std::max<int64_t>(scaled, 1));
  };
  img::Image dst{.width = size, .height = size, .channels = src.channels};
  if (src.width >= src.height) {
    dst.height = proportional(src.height, src.width);
  } else {
    dst.width = proportional(src.width, src.height);
  }
  return dst;
}

// What Resize does to `data` but the resampling: the image is decoded as Resize decodes it,
// and its top left corner of the bounded size is encoded in place of the resampled image.
struct Floor {
  img::Buffer<uint8_t> decoded, corner;
  std::string work;

  std::string operator()(const std::string& data, int size) {
    img::Image src = img::DecodeJpeg(data, size, decoded);
    if (src.pixels == nullptr) return data;
    img::Image dst = bounded(src, size);
    dst.pixels = corner.Get(dst.Size());
    for (int y = 0; y < dst.height; ++y) {
      std::memcpy(dst.pixels + y * dst.RowSize(), src.pixels + y * src.RowSize(), dst.RowSize());
    }
    return img::EncodeJpeg(dst, kQuality, work);
  }
};

// The record writer's work on one photo with `resize`: the bounded image, then the preview
// of it unless the bounded image is too long.
template <typename ResizeFn>
void store(const std::string& photo, ResizeFn&& resize) {
  std::string image = resize(photo, kImageSide);
  if (image.size() < kPreviewLimit) resize(image, kPreviewSide);
}

// Times the floor and Resize on every photo, one after the other per photo, so that a load
// from elsewhere on the machine weighs on both alike. Photos that are no JPEG the decoder
// accepts are left out of both.
int compare(const std::vector<std::string>& photos) {
  Floor floor;
  // As the record writer does: the bounded image by Resize, its preview by Preview.
  auto resize = [](const std::string& data, int size) {
    return size == kPreviewSide ? img::Preview(data, size) : img::Resize(data, size);
  };
  double floor_ms = 0, resize_ms = 0, floor_cpu = 0, resize_cpu = 0;
  size_t used = 0, bytes = 0, large = 0;
  bool warm = false;
  for (const std::string& photo : photos) {
    try {
      if (!warm) {  // the first photo also pays for the first touch of the reused buffers
        store(photo, floor);
        store(photo, resize);
        warm = true;
      }
      auto start = Clock::now();
      double cpu = cpuMs();
      store(photo, floor);
      double floor_time = msSince(start), floor_cpu_time = cpuMs() - cpu;
      start = Clock::now();
      cpu = cpuMs();
      store(photo, resize);
      resize_ms += msSince(start);
      resize_cpu += cpuMs() - cpu;
      floor_ms += floor_time;
      floor_cpu += floor_cpu_time;
    } catch (const sys::Failure&) {
      continue;
    }
    ++used;
    bytes += photo.size();
    img::Buffer<uint8_t> none;
    img::Image header = img::DecodeJpeg(photo, 1 << 30, none);
    large += header.width > kImageSide || header.height > kImageSide;
  }
  std::printf("photos: %zu, %.1f MB, %zu of them larger than %d pixels\n", used, bytes / 1e6, large,
              kImageSide);
  std::printf("floor: %.3f s, %.3f s of processor (decode and encode without resampling)\n",
              floor_ms / 1000, floor_cpu / 1000);
  std::printf("resize: %.3f s, %.3f s of processor (Resize to %d and its preview of %d)\n",
              resize_ms / 1000, resize_cpu / 1000, kImageSide, kPreviewSide);
  std::printf("resize/floor: %.2f, %.2f of processor\n", floor_ms > 0 ? resize_ms / floor_ms : 0,
              floor_cpu > 0 ? resize_cpu / floor_cpu : 0);
  return used > 0 ? 0 : 1;
}

// The least time of `runs` resamplings of `src` to the size of `dst`.
double resampleMs(const img::Image& src, const img::Image& dst, img::Vectors vectors, int runs) {
  img::ResampleSpace space;
  space.vectors = vectors;
  img::Resample(src, dst, space);
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    double start = cpuMs();
    img::Resample(src, dst, space);
    best = std::min(best, cpuMs() - start);
  }
  return best;
}

// The resampler alone on a decoded camera photo and on its bounded image, beside decoding
// and encoding them.
void timeResampler(const std::string& photo) {
  const int kRuns = 5;
  img::Buffer<uint8_t> decoded, resized, small;
  std::string work;
  double start = cpuMs();
  img::Image src = img::DecodeJpeg(photo, kImageSide, decoded);
  double decode_ms = cpuMs() - start;
  img::Image dst = bounded(src, kImageSide);
  dst.pixels = resized.Get(dst.Size());
  img::Image preview = bounded(dst, kPreviewSide);
  preview.pixels = small.Get(preview.Size());
  std::printf("resampler alone, least processor time of %d runs:\n", kRuns);
  for (auto [from, to] : {std::pair{&src, &dst}, std::pair{&dst, &preview}}) {
    double widest = resampleMs(*from, *to, img::Vectors::kWidest, kRuns);
    double baseline = resampleMs(*from, *to, img::Vectors::kBaseline, kRuns);
    std::printf("  %dx%d to %dx%d: %.1f ms with the widest vectors, %.1f ms with the baseline\n",
                from->width, from->height, to->width, to->height, widest, baseline);
  }
  start = cpuMs();
  std::string encoded = img::EncodeJpeg(dst, kQuality, work);
  double encode_ms = cpuMs() - start;
  std::printf("  beside: decoding the photo %.1f ms, encoding the bounded image %.1f ms\n",
              decode_ms, encode_ms);
}

int synthetic() {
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
    std::string bounded = img::Resize(photos[i % photos.size()], kImageSide);
    double bound = msSince(start);
    start = Clock::now();
    std::string preview = img::Resize(bounded, kPreviewSide);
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
  timeResampler(photos[0]);
  std::vector<std::string> repeated;
  for (int i = 0; i < 8; ++i) repeated.push_back(photos[i % photos.size()]);
  return compare(repeated);
}

// The JPEG contents of the attachment tables of a photo database.
std::vector<std::string> readDatabase(const char* path) {
  std::vector<std::string> photos;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "img_bench: %s: %s\n", path, sqlite3_errmsg(db));
    sqlite3_close(db);
    return photos;
  }
  for (const char* table : {"cars_ph", "rbm_ph", "drivers_ph"}) {
    std::string sql = std::string("SELECT data FROM ") + table + " ORDER BY id";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "img_bench: %s: %s\n", path, sqlite3_errmsg(db));
      continue;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      int size = sqlite3_column_bytes(stmt, 0);
      if (size > 3 && std::memcmp(data, "\xFF\xD8\xFF", 3) == 0) photos.emplace_back(data, size);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return photos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return synthetic();
  std::vector<std::string> photos;
  bool floor_only = std::strcmp(argv[1], "--floor-db") == 0;
  if (floor_only || std::strcmp(argv[1], "--db") == 0) {
    if (argc != 3) {
      std::fprintf(stderr,
                   "usage: img_bench [--db PHOTO_DATABASE | --floor-db PHOTO_DATABASE | "
                   "JPEG_FILE...]\n");
      return 2;
    }
    if (floor_only) {
      Floor floor;
      for (const std::string& photo : readDatabase(argv[2])) {
        try {
          store(photo, floor);
        } catch (const sys::Failure&) {
        }
      }
      return 0;
    }
    photos = readDatabase(argv[2]);
  } else {
    for (int i = 1; i < argc; ++i) {
      std::ifstream file(argv[i], std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "img_bench: cannot read %s\n", argv[i]);
        return 1;
      }
      photos.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  return compare(photos);
}
