#include "pkg/img/jpeg.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <new>

#include "pkg/sys/error.h"

namespace img {

namespace {

// Rows handed to the codec per call.
constexpr int kRowBatch = 16;

// Turns the codec's fatal errors into a jump back to the guarded call, keeping the codec's
// own message, instead of its default of ending the process. The warnings that mean image
// data is missing (a file cut short, a damaged segment) are failures too: the codec would
// fill the gap with grey and the stored photo would be silently mangled. Other warnings,
// such as stray bytes between segments, leave the picture intact and are dropped.
struct ErrorTrap {
  jpeg_error_mgr mgr;  // first, so the codec's pointer to it leads back to the trap
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];

  jpeg_error_mgr* Install() {
    jpeg_std_error(&mgr);
    mgr.error_exit = fail;
    mgr.output_message = [](j_common_ptr) {};
    mgr.emit_message = [](j_common_ptr cinfo, int level) {
      int code = cinfo->err->msg_code;
      if (level < 0 &&
          (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC)) {
        fail(cinfo);
      }
    };
    message[0] = '\0';
    return &mgr;
  }

  static void fail(j_common_ptr cinfo) {
    auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    cinfo->err->format_message(cinfo, trap->message);
    std::longjmp(trap->jump, 1);
  }
};

// The codec structs start zeroed, which makes destroying them safe also when their creation
// failed or never ran.
struct Decoder {
  jpeg_decompress_struct cinfo{};
  ErrorTrap trap;

  Decoder() { cinfo.err = trap.Install(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { jpeg_destroy_decompress(&cinfo); }
};

// Builds the file in a string that is kept for reuse. The string only grows, so all of it is
// usable space; the file is its first `used` bytes.
struct StringDest {
  jpeg_destination_mgr mgr;  // first, so the codec's pointer to it leads back here
  std::string* out = nullptr;
  size_t used = 0;

  static StringDest* of(j_compress_ptr cinfo) { return reinterpret_cast<StringDest*>(cinfo->dest); }

  static void init(j_compress_ptr cinfo) {
    StringDest* dest = of(cinfo);
    dest->mgr.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data());
    dest->mgr.free_in_buffer = dest->out->size();
  }

  static boolean grow(j_compress_ptr cinfo) {
    StringDest* dest = of(cinfo);
    size_t old_size = dest->out->size();
    bool grown = true;
    try {
      dest->out->resize(old_size * 2);
    } catch (const std::bad_alloc&) {
      grown = false;
    }
    if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    dest->mgr.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data() + old_size);
    dest->mgr.free_in_buffer = dest->out->size() - old_size;
    return TRUE;
  }

  static void term(j_compress_ptr cinfo) {
    StringDest* dest = of(cinfo);
    dest->used = dest->out->size() - dest->mgr.free_in_buffer;
  }
};

struct Encoder {
  jpeg_compress_struct cinfo{};
  ErrorTrap trap;
  StringDest dest;

  Encoder() { cinfo.err = trap.Install(); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() { jpeg_destroy_compress(&cinfo); }
};

void checkColourSpace(const jpeg_decompress_struct& cinfo) {
  J_COLOR_SPACE space = cinfo.out_color_space;
  if (space == JCS_GRAYSCALE || space == JCS_RGB || space == JCS_CMYK) return;
  sys::Fail("Unsupported JPEG color space with %d components", cinfo.num_components);
}

// The codec's calls of one decode. A codec error jumps out of this frame, so it holds
// nothing that needs a destructor.
void readPixels(jpeg_decompress_struct& cinfo, std::string_view data, int fit,
                Buffer<uint8_t>& pixels, Image& image) {
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  checkColourSpace(cinfo);
  image.width = static_cast<int>(cinfo.image_width);
  image.height = static_cast<int>(cinfo.image_height);
  bool check_only = image.width <= fit && image.height <= fit;
  if (check_only) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
  }
  jpeg_start_decompress(&cinfo);
  image.channels = cinfo.output_components;
  size_t row_size = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  uint8_t* out = pixels.Get(row_size * cinfo.output_height);
  JSAMPROW rows[kRowBatch];
  while (cinfo.output_scanline < cinfo.output_height) {
    JDIMENSION n = std::min<JDIMENSION>(kRowBatch, cinfo.output_height - cinfo.output_scanline);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = out + (cinfo.output_scanline + i) * row_size;
    jpeg_read_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_decompress(&cinfo);
  if (!check_only) image.pixels = out;
}

J_COLOR_SPACE colourSpace(int channels) {
  if (channels == 1) return JCS_GRAYSCALE;
  if (channels == 4) return JCS_CMYK;
  return JCS_RGB;
}

// The codec's calls of one encode; like readPixels, nothing here needs a destructor.
void writePixels(jpeg_compress_struct& cinfo, StringDest& dest, const Image& image, int quality) {
  jpeg_create_compress(&cinfo);
  dest.mgr.init_destination = StringDest::init;
  dest.mgr.empty_output_buffer = StringDest::grow;
  dest.mgr.term_destination = StringDest::term;
  cinfo.dest = &dest.mgr;
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = image.channels;
  cinfo.in_color_space = colourSpace(image.channels);
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[kRowBatch];
  while (cinfo.next_scanline < cinfo.image_height) {
    JDIMENSION n = std::min<JDIMENSION>(kRowBatch, cinfo.image_height - cinfo.next_scanline);
    for (JDIMENSION i = 0; i < n; ++i) {
      rows[i] = image.pixels + (cinfo.next_scanline + i) * image.RowSize();
    }
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
}

bool decodeGuarded(Decoder& decoder, std::string_view data, int fit, Buffer<uint8_t>& pixels,
                   Image& image) {
  if (setjmp(decoder.trap.jump) != 0) return false;
  readPixels(decoder.cinfo, data, fit, pixels, image);
  return true;
}

bool encodeGuarded(Encoder& encoder, const Image& image, int quality) {
  if (setjmp(encoder.trap.jump) != 0) return false;
  writePixels(encoder.cinfo, encoder.dest, image, quality);
  return true;
}

}  // namespace

Image DecodeJpeg(std::string_view data, int fit, Buffer<uint8_t>& pixels) {
  Decoder decoder;
  Image image;
  if (!decodeGuarded(decoder, data, fit, pixels, image)) sys::Fail("%s", decoder.trap.message);
  return image;
}

std::string EncodeJpeg(const Image& image, int quality, std::string& work) {
  // A start of an eighth of the raw size holds most results without growing.
  work.resize(std::max(work.size(), image.Size() / 8 + 4096));
  Encoder encoder;
  encoder.dest.out = &work;
  if (!encodeGuarded(encoder, image, quality)) sys::Fail("%s", encoder.trap.message);
  return work.substr(0, encoder.dest.used);
}

}  // namespace img
