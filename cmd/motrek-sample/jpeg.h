#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sample {

enum class JpegScan { kBaseline, kProgressive };

// Encodes a synthetic picture of `width` × `height` pixels (a colour gradient with a disc
// and a bar whose places and colours follow `seed`) as a JPEG. With `noise` above 0 every
// sample is moved by up to that much at random (from `seed` too), as a camera's sensor
// does, so that the file is of a camera's size. Throws sys::Failure with the codec's text.
std::string MakeJpeg(int width, int height, JpegScan scan, uint32_t seed, int noise = 0);

struct JpegInfo {
  int width = 0;
  int height = 0;
  bool progressive = false;
};

// Reads the header of a JPEG. Throws sys::Failure with the codec's text when the bytes are
// no JPEG.
JpegInfo ReadJpegInfo(std::string_view bytes);

}  // namespace sample
