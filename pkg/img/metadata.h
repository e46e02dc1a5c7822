#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/img/jpeg.h"

namespace img {

// The metadata of `meta`'s image for a copy of it made upright at `width` x `height` pixels:
// each block as it was, byte for byte, except what the copy makes untrue. The EXIF block as
// UprightExif gives it; the ICC profile; the XMP segments, the standard one as UprightXmp
// gives it and the extended ones unchanged; the Photoshop segments (IPTC) as
// PhotoshopWithoutThumbnail gives them.
JpegMetadata KeptMetadata(JpegMetadata meta, int width, int height);

// The standard XMP segment `segment` (header included) with the orientation it states, as
// an attribute or an element of the TIFF namespace, set to 1. Anything else, an extended
// segment included, comes back as it is.
std::string UprightXmp(std::string_view segment);

// The Photoshop segments `segments` (headers included; their data continue from one to the
// next) without the thumbnail resources (0x0409, 0x040C), which show the picture as it was.
// Unchanged when they hold none; empty when their resources cannot be read, so that nothing
// damaged is written.
std::vector<std::string> PhotoshopWithoutThumbnail(const std::vector<std::string>& segments);

}  // namespace img
