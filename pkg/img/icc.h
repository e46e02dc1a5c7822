#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/img/image.h"

namespace img {

// Converts `src`, whose samples are in the colour space of the ICC profile `profile`, to what
// a viewer shows right without reading any profile: colour images (CMYK ones too) become sRGB,
// grey ones stay grey on the sRGB tone curve. `inverted` says CMYK samples are stored inverted,
// as files with an Adobe marker have them. On success `dst` gets the result, its pixels in
// `out`, and true is returned. A profile that cannot be read or that does not describe src's
// kind of samples returns false and leaves dst alone: the image is then taken as it is.
bool ToSrgb(const Image& src, std::string_view profile, bool inverted, Buffer<uint8_t>& out,
            Image& dst);

}  // namespace img
