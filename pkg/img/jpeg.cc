#include "pkg/img/jpeg.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "pkg/sys/error.h"

namespace img {

namespace {

// Rows handed to the codec per call.
constexpr int kRowBatch = 16;

// Turns the codec's fatal errors into a jump back to the guarded call, keeping the codec's
// own message, instead of its default of ending the process. The warnings that mean image
// data is missing or damaged are failures too: the codec would fill the gap with grey or
// carry on with garbage, and the stored photo would be silently mangled. They are a file cut
// short, a damaged segment, a code that decodes to nothing and, once the image data is being
// read, bytes left over between the end of a scan's data and the next marker: the decoder
// reached the end of the scan off step with its data. (Most damage shows only that way: the
// codec's fast path takes a bad code for a valid one without a word.) Other warnings, such
// as stray bytes between the segments before the image or a malformed ICC marker, leave the
// picture intact and are dropped.
struct ErrorTrap {
  jpeg_error_mgr mgr;  // first, so the codec's pointer to it leads back to the trap
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool in_image = false;  // the headers are read: what follows is image data and its scans
  bool out_of_memory = false;

  jpeg_error_mgr* Install() {
    jpeg_std_error(&mgr);
    mgr.error_exit = fail;
    mgr.output_message = [](j_common_ptr) {};
    mgr.emit_message = [](j_common_ptr cinfo, int level) {
      if (level < 0 && damaged(cinfo)) fail(cinfo);
    };
    message[0] = '\0';
    return &mgr;
  }

  static bool damaged(j_common_ptr cinfo) {
    switch (cinfo->err->msg_code) {
      case JWRN_JPEG_EOF:
      case JWRN_HIT_MARKER:
      case JWRN_MUST_RESYNC:
      case JWRN_HUFF_BAD_CODE:
      case JWRN_ARITH_BAD_CODE:
        return true;
      case JWRN_EXTRANEOUS_DATA:
        return reinterpret_cast<ErrorTrap*>(cinfo->err)->in_image;
      default:
        return false;
    }
  }

  static void fail(j_common_ptr cinfo) {
    auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    trap->out_of_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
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

struct FreeDeleter {
  void operator()(JOCTET* p) const { std::free(p); }
};

void readMetadata(jpeg_decompress_struct& cinfo, JpegMetadata& meta) {
  static constexpr char kExifHeader[] = "Exif\0";  // with the terminator: "Exif\0\0"
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    meta.tagged = true;
    std::string_view payload(reinterpret_cast<const char*>(m->data), m->data_length);
    if (m->marker == JPEG_APP0 + 1 && meta.exif.empty() && m->data_length >= 6 &&
        std::memcmp(m->data, kExifHeader, 6) == 0) {
      meta.exif.assign(payload);
    } else if (m->marker == JPEG_APP0 + 1 &&
               (payload.starts_with(kXmpHeader) || payload.starts_with(kExtendedXmpHeader))) {
      meta.xmp.emplace_back(payload);
    } else if (m->marker == JPEG_APP0 + 13 && payload.starts_with(kPhotoshopHeader)) {
      meta.photoshop.emplace_back(payload);
    }
  }
  JOCTET* icc = nullptr;
  unsigned int icc_size = 0;
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
    std::unique_ptr<JOCTET, FreeDeleter> owned(icc);
    meta.icc.assign(reinterpret_cast<const char*>(icc), icc_size);
  }
  meta.adobe = cinfo.saw_Adobe_marker;
  if (cinfo.saw_JFIF_marker) {
    meta.jfif = true;
    meta.density_unit = cinfo.density_unit;
    meta.x_density = cinfo.X_density;
    meta.y_density = cinfo.Y_density;
  }
}

// Sets the smallest scale of eighths at which the image still comes out at least `size`,
// and returns it.
int chooseScale(jpeg_decompress_struct& cinfo, std::pair<int, int> size) {
  auto [width, height] = size;
  cinfo.scale_denom = 8;
  for (unsigned int eighths = 1; eighths <= 8; ++eighths) {
    cinfo.scale_num = eighths;
    jpeg_calc_output_dimensions(&cinfo);
    if (static_cast<int64_t>(cinfo.output_width) >= width &&
        static_cast<int64_t>(cinfo.output_height) >= height) {
      return static_cast<int>(eighths);
    }
  }
  return 8;
}

// The codec's calls of one decode. A codec error jumps out of this frame, so it holds
// nothing that needs a destructor.
void readPixels(jpeg_decompress_struct& cinfo, std::string_view data, int fit,
                Buffer<uint8_t>& pixels, Image& image, JpegMetadata* meta, bool pixels_wanted,
                Reduction* reduce) {
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (meta != nullptr) {
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 13, 0xFFFF);
  }
  jpeg_read_header(&cinfo, TRUE);
  reinterpret_cast<ErrorTrap*>(cinfo.err)->in_image = true;
  checkColourSpace(cinfo);
  image.width = static_cast<int>(cinfo.image_width);
  image.height = static_cast<int>(cinfo.image_height);
  if (meta != nullptr) readMetadata(cinfo, *meta);
  bool fits = image.width <= fit && image.height <= fit;
  if (!fits && int64_t{image.width} * image.height > kMaxJpegPixels) {
    sys::Fail("JPEG image of %dx%d pixels exceeds the limit of %d million pixels", image.width,
              image.height, kMaxJpegPixels / 1'000'000);
  }
  bool check_only = fits || !pixels_wanted;
  if (check_only) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
  } else if (reduce != nullptr && reduce->least) {
    reduce->eighths = chooseScale(cinfo, reduce->least(image.width, image.height));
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
  if (check_only) return;
  image.width = static_cast<int>(cinfo.output_width);
  image.height = static_cast<int>(cinfo.output_height);
  image.pixels = out;
}

J_COLOR_SPACE colourSpace(int channels) {
  if (channels == 1) return JCS_GRAYSCALE;
  if (channels == 4) return JCS_CMYK;
  return JCS_RGB;
}

// The codec's calls of one encode; like readPixels, nothing here needs a destructor.
void writePixels(jpeg_compress_struct& cinfo, StringDest& dest, const Image& image, int quality,
                 const JpegMetadata* meta) {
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
  bool exif = meta != nullptr && !meta->exif.empty();
  // Readers look for the EXIF block right after the start of the file; one that came after a
  // JFIF header, as editors write it, was read there and stays there, behind the density.
  if (exif && !meta->jfif) cinfo.write_JFIF_header = FALSE;
  if (meta != nullptr && meta->jfif) {
    cinfo.density_unit = static_cast<UINT8>(meta->density_unit);
    cinfo.X_density = static_cast<UINT16>(meta->x_density);
    cinfo.Y_density = static_cast<UINT16>(meta->y_density);
  }
  jpeg_start_compress(&cinfo, TRUE);
  if (exif) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(meta->exif.data()),
                      static_cast<unsigned int>(meta->exif.size()));
  }
  if (meta != nullptr) {
    auto write = [&](int marker, const std::vector<std::string>& segments) {
      for (const std::string& segment : segments) {
        jpeg_write_marker(&cinfo, marker, reinterpret_cast<const JOCTET*>(segment.data()),
                          static_cast<unsigned int>(segment.size()));
      }
    };
    write(JPEG_APP0 + 1, meta->xmp);
    write(JPEG_APP0 + 13, meta->photoshop);
  }
  if (meta != nullptr && !meta->icc.empty()) {
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(meta->icc.data()),
                           static_cast<unsigned int>(meta->icc.size()));
  }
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
                   Image& image, JpegMetadata* meta, bool pixels_wanted, Reduction* reduce) {
  if (setjmp(decoder.trap.jump) != 0) return false;
  readPixels(decoder.cinfo, data, fit, pixels, image, meta, pixels_wanted, reduce);
  return true;
}

bool encodeGuarded(Encoder& encoder, const Image& image, int quality, const JpegMetadata* meta) {
  if (setjmp(encoder.trap.jump) != 0) return false;
  writePixels(encoder.cinfo, encoder.dest, image, quality, meta);
  return true;
}

[[noreturn]] void fail(const ErrorTrap& trap) {
  if (trap.out_of_memory) throw OutOfMemory(trap.message);
  sys::Fail("%s", trap.message);
}

Image decode(std::string_view data, int fit, Buffer<uint8_t>& pixels, JpegMetadata* meta,
             bool pixels_wanted, Reduction* reduce) {
  Decoder decoder;
  Image image;
  bool decoded = false;
  try {
    decoded = decodeGuarded(decoder, data, fit, pixels, image, meta, pixels_wanted, reduce);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(sys::Sprintf("Insufficient memory for a JPEG image of %dx%d pixels",
                                   image.width, image.height));
  }
  if (!decoded) fail(decoder.trap);
  return image;
}

}  // namespace

Image DecodeJpeg(std::string_view data, int fit, Buffer<uint8_t>& pixels, JpegMetadata* meta,
                 Reduction* reduce) {
  return decode(data, fit, pixels, meta, true, reduce);
}

Image CheckJpeg(std::string_view data, int fit) {
  Buffer<uint8_t> pixels;
  JpegMetadata meta;  // read as the decode of the import reads it
  return decode(data, fit, pixels, &meta, false, nullptr);
}

std::string EncodeJpeg(const Image& image, int quality, std::string& work,
                       const JpegMetadata* meta) {
  // A start of an eighth of the raw size holds most results without growing.
  work.resize(std::max(work.size(), image.Size() / 8 + 4096));
  Encoder encoder;
  encoder.dest.out = &work;
  if (!encodeGuarded(encoder, image, quality, meta)) fail(encoder.trap);
  return work.substr(0, encoder.dest.used);
}

}  // namespace img
