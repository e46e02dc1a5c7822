#include "cmd/motrek-sample/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "pkg/sys/error.h"

namespace sample {
namespace {

// The codec reports errors through error_exit, which must not return; it jumps back to the
// setjmp of the call that owns the codec, which then throws with the codec's text. Nothing
// with a destructor is made between the setjmp and the jump.
struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

// Warnings (a truncated file, for one) are not worth a line on the console of a generator.
void stayQuiet(j_common_ptr) {}

void jumpOnError(j_common_ptr codec) {
  auto* err = reinterpret_cast<ErrorJump*>(codec->err);
  codec->err->format_message(codec, err->text);
  std::longjmp(err->jump, 1);
}

struct Compressor {
  jpeg_compress_struct info{};
  ErrorJump err;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;

  Compressor() {
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jumpOnError;
    err.mgr.output_message = stayQuiet;
    jpeg_create_compress(&info);
  }
  ~Compressor() {
    jpeg_destroy_compress(&info);
    std::free(out);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

struct Decompressor {
  jpeg_decompress_struct info{};
  ErrorJump err;

  Decompressor() {
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jumpOnError;
    err.mgr.output_message = stayQuiet;
    jpeg_create_decompress(&info);
  }
  ~Decompressor() { jpeg_destroy_decompress(&info); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};

unsigned char clampByte(int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One row of the picture: a diagonal gradient, a disc and a horizontal bar, with noise of up
// to `noise` added to every sample, which `state` draws.
void paintRow(std::vector<unsigned char>& row, int y, int width, int height, uint32_t seed,
              int noise, uint32_t& state) {
  int cx = static_cast<int>(seed % 1000) * width / 1000;
  int cy = static_cast<int>(seed / 1000 % 1000) * height / 1000;
  int radius = (width < height ? width : height) / 4 + 1;
  int bar_top = static_cast<int>(seed / 7 % 100) * height / 100;
  int tint = static_cast<int>(seed % 97);
  for (int x = 0; x < width; ++x) {
    int r = 255 * x / (width > 1 ? width - 1 : 1);
    int g = 255 * y / (height > 1 ? height - 1 : 1);
    int b = 255 - (r + g) / 2 + tint;
    int64_t dx = x - cx, dy = y - cy;
    if (dx * dx + dy * dy < int64_t{radius} * radius) {
      r = 240 - tint, g = 60, b = 40 + tint;
    } else if (y >= bar_top && y < bar_top + height / 10 + 1) {
      r = 20, g = 20 + tint, b = 90;
    }
    if (noise > 0) {
      // One draw of xorshift32 gives the noise of all three samples.
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      uint32_t span = 2 * noise + 1;
      r += static_cast<int>(state % span) - noise;
      g += static_cast<int>(state / span % span) - noise;
      b += static_cast<int>(state / span / span % span) - noise;
    }
    row[3 * x] = clampByte(r);
    row[3 * x + 1] = clampByte(g);
    row[3 * x + 2] = clampByte(b);
  }
}

}  // namespace

std::string MakeJpeg(int width, int height, JpegScan scan, uint32_t seed, int noise) {
  Compressor c;
  uint32_t state = seed * 2654435761u | 1;  // xorshift must not start at 0
  std::vector<unsigned char> row(3 * static_cast<size_t>(width));
  if (setjmp(c.err.jump)) sys::Fail("jpeg: %s", c.err.text);
  jpeg_mem_dest(&c.info, &c.out, &c.out_size);
  c.info.image_width = width;
  c.info.image_height = height;
  c.info.input_components = 3;
  c.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c.info);
  jpeg_set_quality(&c.info, 88, TRUE);
  if (scan == JpegScan::kProgressive) jpeg_simple_progression(&c.info);
  jpeg_start_compress(&c.info, TRUE);
  while (c.info.next_scanline < c.info.image_height) {
    paintRow(row, static_cast<int>(c.info.next_scanline), width, height, seed, noise, state);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c.info, rows, 1);
  }
  jpeg_finish_compress(&c.info);
  return std::string(reinterpret_cast<const char*>(c.out), c.out_size);
}

JpegInfo ReadJpegInfo(std::string_view bytes) {
  Decompressor d;
  if (setjmp(d.err.jump)) sys::Fail("jpeg: %s", d.err.text);
  jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d.info, TRUE);
  return JpegInfo{.width = static_cast<int>(d.info.image_width),
                  .height = static_cast<int>(d.info.image_height),
                  .progressive = d.info.progressive_mode != 0};
}

}  // namespace sample
