#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/img/image.h"

namespace img {

// The largest image DecodeJpeg decodes in full, in pixels. The largest photos cameras write
// are those of the 200-megapixel phone sensors, 16320 x 12240 (199.8 million pixels);
// medium-format backs reach 151 million (14204 x 10652). Such a photo still decodes; a file
// that declares more is taken for damaged or hostile, since a few hundred bytes can declare
// 65000 x 65000 pixels and ask for 12.7 GB. At the limit the decoded pixels take 600 MB (RGB)
// or 800 MB (CMYK), and a progressive file as much again for the codec's coefficients.
constexpr int64_t kMaxJpegPixels = 200'000'000;

// The payload headers of the segments a bounded image keeps besides EXIF and ICC.
inline constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kExtendedXmpHeader{"http://ns.adobe.com/xmp/extension/\0", 35};
inline constexpr std::string_view kPhotoshopHeader{"Photoshop 3.0\0", 14};

// What a JPEG file carries besides its pixels, as far as bounding and previews use it.
struct JpegMetadata {
  std::string exif;  // the first EXIF block, from its "Exif\0\0" header on; empty if none
  std::string icc;   // the ICC profile, joined from its APP2 markers; empty if none
  // The XMP segments (APP1, standard and extended) and the Photoshop segments (APP13, which
  // hold IPTC), each whole with its header, in file order.
  std::vector<std::string> xmp;
  std::vector<std::string> photoshop;
  // The JFIF header's density: `unit` 0 for an aspect ratio of the pixels alone, 1 for pixels
  // per inch, 2 per centimetre. `jfif` false when the file has no JFIF header.
  bool jfif = false;
  int density_unit = 0, x_density = 1, y_density = 1;
  bool tagged = false;  // the file has APP1, APP2 or APP13 markers (EXIF, XMP, ICC, IPTC, ...)
  bool adobe = false;   // an Adobe marker: CMYK samples are stored inverted
};

// How far DecodeJpeg may reduce an image while decoding it. `least` gives, for the image's
// full width and height, the least width and height the result must have; `eighths`
// receives the scale it was decoded at, in eighths (8 for the full size).
struct Reduction {
  std::function<std::pair<int, int>(int width, int height)> least;
  int eighths = 8;
};

// Decodes the JPEG file `data` (baseline or progressive) into `pixels`. Grey images keep one
// channel, colour images come out as RGB and CMYK ones (YCCK included) as CMYK. When the
// image is at most `fit` pixels on both sides its pixels are not wanted: it is decoded at one
// eighth of its size, which still reads every coefficient, so damaged data fails alike, and
// the result has no pixels; its width and height are those of the full image. Otherwise,
// when `reduce` is given, the image is reduced while it is decoded (in the DCT domain, by
// the codec's scaled inverse transforms) to the smallest of the scales 1/8, 2/8, ... 8/8
// whose result is at least reduce->least(width, height) on both sides, and the result has
// the reduced width and height: the full ones times the scale, rounded up. When `meta` is
// given it receives the file's metadata. Throws sys::Failure with the decoder's message,
// also for the warnings that mean image data is missing or damaged (a file cut short, a
// damaged segment, a bad Huffman code); other warnings are ignored. An image of more than
// kMaxJpegPixels pixels that is to be decoded in full fails before any pixel memory is taken;
// one whose memory cannot be had fails with OutOfMemory.
Image DecodeJpeg(std::string_view data, int fit, Buffer<uint8_t>& pixels,
                 JpegMetadata* meta = nullptr, Reduction* reduce = nullptr);

// Fails exactly as DecodeJpeg(data, fit, ...) does, but reads the image data at one eighth of
// its size whatever its size (every coefficient still read), and gives no pixels: for telling
// whether an image can be decoded at a fraction of the cost.
Image CheckJpeg(std::string_view data, int fit);

// Encodes `image` (1, 3 or 4 channels: grey, RGB, CMYK) as a baseline JPEG file of `quality`
// (1 to 100) and returns its bytes. The file is built in `work`, whose memory is kept for the
// next call. When `meta` is given, its EXIF block (right after the start of the file, in
// place of the JFIF header unless `meta` has one), its XMP and Photoshop segments and its
// ICC profile are written into the file, and a JFIF header states its density. Throws
// sys::Failure with the encoder's message.
std::string EncodeJpeg(const Image& image, int quality, std::string& work,
                       const JpegMetadata* meta = nullptr);

}  // namespace img
