#include "pkg/img/resize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace img {
namespace {

using testing::MakeFlatJpeg;
using testing::MakeJpeg;
using testing::Scan;
using testing::WithDamagedData;
using testing::WithDeclaredSize;

// A decoded file with its own pixel storage.
struct Decoded {
  Buffer<uint8_t> buffer;
  Image image;

  explicit Decoded(const std::string& jpeg) : image(DecodeJpeg(jpeg, 0, buffer)) {}
  int at(int x, int y, int c = 0) const {
    return image.pixels[y * image.RowSize() + x * image.channels + c];
  }
};

std::string size(const std::string& jpeg) {
  Decoded d(jpeg);
  return std::to_string(d.image.width) + "x" + std::to_string(d.image.height) + "x" +
         std::to_string(d.image.channels);
}

std::string resizeFailure(const std::string& data, int size) {
  try {
    Resize(data, size);
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "no failure";
}

// A smooth colour picture, cheap to encode, kept per size since several cases share one.
const std::string& photo(int width, int height) {
  static std::map<std::pair<int, int>, std::string> cache;
  std::string& jpeg = cache[{width, height}];
  if (jpeg.empty()) {
    jpeg = MakeJpeg(width, height, 3, [&](int y, uint8_t* row) {
      for (int x = 0; x < width; ++x) {
        row[3 * x] = static_cast<uint8_t>(x * 255 / width);
        row[3 * x + 1] = static_cast<uint8_t>(y * 255 / height);
        row[3 * x + 2] = 128;
      }
    });
  }
  return jpeg;
}

TEST(Resize, BoundsTheLongerSide) {
  struct Case {
    int width, height, size;
    const char* result;
  };
  const Case cases[] = {
      {4000, 3000, 2000, "2000x1500x3"}, {4000, 3000, 100, "100x75x3"},
      {3000, 3000, 2000, "2000x2000x3"},  // equal sides take the width branch
      {1000, 3000, 100, "33x100x3"},      // 33.33 rounds down
      {1000, 1600, 100, "63x100x3"},      // 62.5 rounds up
      {400, 101, 200, "200x51x3"},        // 50.5 rounds up
      {3000, 1, 100, "100x1x3"},          // 0.03 is raised to 1
      {1, 3000, 100, "1x100x3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size(Resize(photo(c.width, c.height), c.size)), c.result)
        << c.width << "x" << c.height << " to " << c.size;
  }
}

TEST(Resize, ImageThatFitsComesBackUnchanged) {
  const std::pair<int, int> sizes[] = {{1600, 1200}, {2000, 1500}, {2000, 2000}, {7, 5}};
  for (auto [width, height] : sizes) {
    const std::string& jpeg = photo(width, height);
    EXPECT_EQ(Resize(jpeg, 2000), jpeg) << width << "x" << height;
  }
}

TEST(Resize, ProgressiveFiles) {
  std::string big = MakeFlatJpeg(300, 200, {10, 200, 30}, Scan::Progressive);
  EXPECT_EQ(size(Resize(big, 100)), "100x67x3");
  std::string small = MakeFlatJpeg(90, 60, {10, 200, 30}, Scan::Progressive);
  EXPECT_EQ(Resize(small, 100), small);
}

TEST(Resize, NotAJpegFailsWithTheDecoderText) {
  std::string jpeg = photo(300, 200);
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "Not a JPEG file: starts with 0x89 0x50"},
      {"random bytes, not an image", "Not a JPEG file: starts with 0x72 0x61"},
      {"", "Empty input file"},
      // Cut inside the headers, before any image data.
      {jpeg.substr(0, 30), "Premature end of JPEG file"},
  };
  for (const auto& [data, text] : cases) {
    EXPECT_EQ(resizeFailure(data, 100), text) << "data of " << data.size() << " bytes";
    // An image that would fit is checked just the same.
    EXPECT_EQ(resizeFailure(data, 5000), text) << "data of " << data.size() << " bytes";
  }
}

// A file cut short would decode with its missing part filled in grey: it fails with the
// decoder's text instead, so the photo is reported rather than stored mangled. Bytes after
// the end of the image change nothing.
TEST(Resize, TruncatedDataFailsAndTrailingBytesAreIgnored) {
  const std::string& jpeg = photo(300, 200);
  try {
    Resize(jpeg.substr(0, jpeg.size() * 2 / 3), 100);
    FAIL() << "a truncated JPEG was accepted";
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "Premature end of JPEG file");
  }
  EXPECT_EQ(size(Resize(jpeg + "trailing bytes", 100)), "100x67x3");
}

// A few hundred bytes can declare an image of gigabytes; it fails before any pixel memory is
// taken. One within the limit is decoded (and fails only for its missing data).
TEST(Resize, DeclaredSizeBeyondTheLimitFails) {
  std::string tiny = MakeFlatJpeg(16, 16, {90, 90, 90});
  std::string huge = WithDeclaredSize(tiny, 65000, 65000);
  ASSERT_LT(huge.size(), 1000u);
  EXPECT_EQ(resizeFailure(huge, 2000),
            "JPEG image of 65000x65000 pixels exceeds the limit of 200 million pixels");
  EXPECT_EQ(resizeFailure(WithDeclaredSize(tiny, 20000, 10001), 2000),
            "JPEG image of 20000x10001 pixels exceeds the limit of 200 million pixels");
  EXPECT_EQ(resizeFailure(WithDeclaredSize(tiny, 1000, 1000), 100),
            "Corrupt JPEG data: premature end of data segment");
}

// Memory that cannot be had is a failure of this photo, not the end of the program. The
// address space of a child process is capped below what a 14000 x 14000 image needs (588 MB
// of pixels), which the address sanitizer's own reservations do not survive.
TEST(Resize, MemoryThatCannotBeHadFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run with a capped address space";
#else
  if (!sys::IsPosix()) GTEST_SKIP() << "a process caps its address space with a POSIX limit";
  std::string big = WithDeclaredSize(MakeFlatJpeg(16, 16, {90, 90, 90}), 14000, 14000);
  EXPECT_EXIT(
      {
        if (!sys::CapAddressSpace(int64_t{400} << 20)) std::exit(2);
        std::string text = resizeFailure(big, 2000);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::exit(text == "Insufficient memory for a JPEG image of 14000x14000 pixels" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Insufficient memory");
#endif
}

// Damaged image data would decode to a garbled picture: it fails with the decoder's text,
// also when the image fits and is only checked. A bad code is reported as such where the
// codec looks closely (near the end of the data); elsewhere the damage shows as data left
// over when the scan is complete.
TEST(Resize, DamagedImageDataFails) {
  uint32_t state = 1;
  std::string jpeg = MakeJpeg(300, 200, 3, [&](int y, uint8_t* row) {
    for (int x = 0; x < 900; ++x) {
      state = state * 1103515245 + 12345;
      row[x] = static_cast<uint8_t>(x / 3 + y + (state >> 27));
    }
  });
  std::string garbled = jpeg;  // 8 bytes in the middle of the data, none 0xFF
  for (size_t i = 0; i < 8; ++i) garbled[jpeg.size() / 2 + i] = static_cast<char>(0x35 * (i + 1));
  for (int size : {100, 2000}) {
    EXPECT_EQ(resizeFailure(WithDamagedData(jpeg), size), "Corrupt JPEG data: bad Huffman code");
    std::string text = resizeFailure(garbled, size);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Corrupt JPEG data: [0-9]+ extraneous bytes before marker 0xd9")))
        << text;
  }
  EXPECT_EQ(resizeFailure(jpeg, 100), "no failure");
}

TEST(Resize, GreyStaysGreyAndCmykStaysCmyk) {
  std::string grey = MakeFlatJpeg(400, 300, {77});
  EXPECT_EQ(size(Resize(grey, 100)), "100x75x1");

  std::string cmyk = MakeFlatJpeg(400, 300, {10, 120, 200, 40});
  std::string out = Resize(cmyk, 100);
  Decoded d(out);
  EXPECT_EQ(size(out), "100x75x4");
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(d.at(50, 40, c), Decoded(cmyk).at(0, 0, c), 2);
}

// The tolerance of 2 covers the re-encoding alone: quality 85 quantises each block's mean in
// steps that move a sample by up to about 0.5 per colour component, and the RGB to YCbCr and
// back conversion at 8 bits rounds once more each way. The resampling itself keeps a flat
// colour exactly, since its weights add up to exactly one.
TEST(Resize, OneColourKeepsItsColour) {
  std::string jpeg = MakeFlatJpeg(640, 480, {200, 100, 50});
  Decoded in(jpeg);
  Decoded out(Resize(jpeg, 100));
  for (int y = 0; y < out.image.height; ++y) {
    for (int x = 0; x < out.image.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(out.at(x, y, c), in.at(x, y, c), 2) << x << "," << y << " channel " << c;
      }
    }
  }
}

TEST(Resize, GradientStaysMonotonic) {
  const int width = 800;
  std::string jpeg = MakeJpeg(width, 200, 1, [&](int, uint8_t* row) {
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(x * 255 / (width - 1));
  });
  Decoded out(Resize(jpeg, 100));
  ASSERT_EQ(out.image.width, 100);
  for (int y = 0; y < out.image.height; ++y) {
    for (int x = 1; x < out.image.width; ++x) {
      ASSERT_LE(out.at(x - 1, y), out.at(x, y)) << x << "," << y;
    }
  }
  EXPECT_LE(out.at(0, 10), 4);
  EXPECT_GE(out.at(99, 10), 251);
}

// Every source pixel contributes, so the finest pattern averages out instead of aliasing;
// 127.5 is the exact mean.
TEST(Resize, FineCheckerboardTurnsMidGrey) {
  std::string jpeg = MakeJpeg(
      600, 400, 1,
      [](int y, uint8_t* row) {
        for (int x = 0; x < 600; ++x) row[x] = (x + y) % 2 ? 255 : 0;
      },
      Scan::Baseline, 100);
  Decoded out(Resize(jpeg, 60));
  ASSERT_EQ(size(Resize(jpeg, 60)), "60x40x1");
  for (int y = 0; y < out.image.height; ++y) {
    for (int x = 0; x < out.image.width; ++x) ASSERT_NEAR(out.at(x, y), 128, 3) << x << "," << y;
  }
}

}  // namespace
}  // namespace img
