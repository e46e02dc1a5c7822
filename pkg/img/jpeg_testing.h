#pragma once

// Synthetic JPEG files for the tests and the benchmark of this folder.

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace img::testing {

enum class Scan { Baseline, Progressive };

// Encodes a width x height image of 1, 3 or 4 channels (grey, RGB, CMYK) whose samples
// `fill(y, row)` writes row by row: `row` receives the width * channels samples of row y. The
// codec's default error handling ends the process, which is acceptable for test data.
template <typename Fill>
std::string MakeJpeg(int width, int height, int channels, Fill fill, Scan scan = Scan::Baseline,
                     int quality = 95) {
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

}  // namespace img::testing
