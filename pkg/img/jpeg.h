#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/img/image.h"

namespace img {

// Decodes the JPEG file `data` (baseline or progressive) into `pixels`. Grey images keep one
// channel, colour images come out as RGB and CMYK ones (YCCK included) as CMYK. When the
// image is at most `fit` pixels on both sides its pixels are not wanted: it is decoded at one
// eighth of its size, which still reads every coefficient, so damaged data fails alike, and
// the result has no pixels. Width and height are always those of the full image. Throws
// sys::Failure with the decoder's message, also for the warnings that mean image data is
// missing (a file cut short, a damaged segment); other warnings are ignored.
Image DecodeJpeg(std::string_view data, int fit, Buffer<uint8_t>& pixels);

// Encodes `image` (1, 3 or 4 channels: grey, RGB, CMYK) as a baseline JPEG file of `quality`
// (1 to 100) and returns its bytes. The file is built in `work`, whose memory is kept for the
// next call. Throws sys::Failure with the encoder's message.
std::string EncodeJpeg(const Image& image, int quality, std::string& work);

}  // namespace img
