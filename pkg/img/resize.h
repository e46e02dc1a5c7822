#pragma once

#include <string>
#include <string_view>

namespace img {

// Scales the JPEG image `data` down so that neither side exceeds `size` pixels (size >= 1).
// An image that already fits comes back as the very same bytes. Otherwise the longer side
// becomes `size` and the other keeps the proportion, rounded to the nearest pixel (halves up)
// and at least 1; the image is resampled with the Lanczos-3 kernel and encoded as a baseline
// JPEG of quality 85. Grey images stay grey and CMYK ones stay CMYK. Throws sys::Failure with
// the JPEG decoder's or encoder's message, e.g. for data that is not a JPEG file.
//
// Working memory is kept per thread between calls, so a thread that has resized a large image
// holds on to a few times its decoded size.
std::string Resize(std::string_view data, int size);

}  // namespace img
