#pragma once

// Synthetic JPEG files for the tests and the benchmark of this folder.

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace img::testing {

enum class Scan { Baseline, Progressive };

// Encodes a width x height image of 1, 3 or 4 channels (grey, RGB, CMYK) whose samples
// `fill(y, row)` writes row by row: `row` receives the width * channels samples of row y.
// `markers` are written after the file's headers, each as its marker code (such as
// JPEG_APP0 + 1) and payload. The codec's default error handling ends the process, which is
// acceptable for test data.
using Markers = std::vector<std::pair<int, std::string>>;
template <typename Fill>
std::string MakeJpeg(int width, int height, int channels, Fill fill, Scan scan = Scan::Baseline,
                     int quality = 95, const Markers& markers = {}) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (scan == Scan::Progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  for (const auto& [code, payload] : markers) {
    jpeg_write_marker(&cinfo, code, reinterpret_cast<const JOCTET*>(payload.data()),
                      static_cast<unsigned int>(payload.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * channels);
  while (cinfo.next_scanline < cinfo.image_height) {
    fill(static_cast<int>(cinfo.next_scanline), row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string file(reinterpret_cast<char*>(out), out_size);
  std::free(out);
  return file;
}

// A file of one colour: `colour` holds one sample per channel.
inline std::string MakeFlatJpeg(int width, int height, const std::vector<uint8_t>& colour,
                                Scan scan = Scan::Baseline) {
  int channels = static_cast<int>(colour.size());
  return MakeJpeg(
      width, height, channels,
      [&](int, uint8_t* row) {
        for (int x = 0; x < width; ++x) {
          for (int c = 0; c < channels; ++c) row[x * channels + c] = colour[c];
        }
      },
      scan);
}

// A colour photo of the content that resampling gets wrong first, a kind in each quarter:
// text (glyphs of 2-pixel strokes, dark on light), fine textures (gratings near the pixel
// pitch and a one-pixel checkerboard), hard edges (discs and diagonal bars) and noise over
// a shade.
inline std::string MakeVariedJpeg(int width, int height, int quality = 92) {
  // 5 x 7 glyphs, one bit a pixel, row by row from the lowest bit.
  static const uint64_t kGlyphs[] = {0x1F8C63F, 0x0E8C62E, 0x1E8FA3E, 0x1F0BC3F,
                                     0x11FC631, 0x0E4210E, 0x1F8CE31, 0x108423F};
  uint32_t state = 12345;
  auto draw = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  auto fill = [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      int r, g, b;
      bool right = x >= width / 2, bottom = y >= height / 2;
      if (!right && !bottom) {
        int gx = x % 12 / 2, gy = y % 20 / 2;
        uint64_t glyph = kGlyphs[(x / 12 * 7 + y / 20 * 3) % 8];
        bool ink = gx < 5 && gy < 7 && (glyph >> (gy * 5 + gx) & 1);
        r = g = b = ink ? 20 : 235;
      } else if (!bottom) {
        double frequency = 0.45 + 0.05 * std::sin(y * 0.01);
        r = static_cast<int>(128 + 100 * std::sin(x * frequency * 3.14159 + y * 0.3));
        g = (x + y) % 2 ? 200 : 60;
        b = static_cast<int>(128 + 100 * std::sin(y * 0.9));
      } else if (!right) {
        int cx = x % 160 - 80, cy = y % 160 - 80;
        bool disc = cx * cx + cy * cy < 50 * 50;
        bool bar = (x + 2 * y) / 9 % 4 == 0;
        r = disc ? 250 : bar ? 10 : 120;
        g = disc ? 30 : bar ? 10 : 160;
        b = disc ? 40 : bar ? 200 : 90;
      } else {
        uint32_t n = draw();
        r = 100 + x % 256 / 2 + static_cast<int>(n % 81) - 40;
        g = 90 + static_cast<int>(n >> 8 & 0xFF) % 81 - 40;
        b = 140 + static_cast<int>(n >> 16 & 0xFF) % 81 - 40;
      }
      row[3 * x] = static_cast<uint8_t>(std::clamp(r, 0, 255));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    }
  };
  return MakeJpeg(width, height, 3, fill, Scan::Baseline, quality);
}

// Where the payload of the first segment with marker `code` starts (its length field), or
// npos. Only the segments before the image data are walked.
inline size_t FindSegment(const std::string& jpeg, unsigned char code) {
  size_t pos = 2;  // after the start of image
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
    auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
    if (marker == code) return pos + 2;
    if (marker == 0xDA) break;  // image data follows
    pos += 2 + (static_cast<unsigned char>(jpeg[pos + 2]) << 8) +
           static_cast<unsigned char>(jpeg[pos + 3]);
  }
  return std::string::npos;
}

// `jpeg` (a baseline file) with its frame header changed to declare width x height pixels:
// a file of a few hundred bytes that asks a decoder for a huge image.
inline std::string WithDeclaredSize(std::string jpeg, int width, int height) {
  size_t frame = FindSegment(jpeg, 0xC0);  // length, precision, height, width
  jpeg[frame + 3] = static_cast<char>(height >> 8);
  jpeg[frame + 4] = static_cast<char>(height & 0xFF);
  jpeg[frame + 5] = static_cast<char>(width >> 8);
  jpeg[frame + 6] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// `jpeg` (made by MakeJpeg, so with the codec's default Huffman tables) with 32 bytes of its
// image data, near its end, turned into ones: 0xFF each, followed by the 0x00 that marks it
// as data. No code of those tables is all ones, so the decoder meets a bad code.
inline std::string WithDamagedData(std::string jpeg) {
  size_t at = jpeg.size() - 2 - 100;  // before the end of image marker
  for (size_t i = 0; i < 32; ++i) {
    jpeg[at + 2 * i] = static_cast<char>(0xFF);
    jpeg[at + 2 * i + 1] = 0;
  }
  return jpeg;
}

}  // namespace img::testing
