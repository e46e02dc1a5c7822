#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/img/exif.h"
#include "pkg/img/jpeg.h"

namespace img {

// The metadata of `meta`'s image for a copy of it made upright as `copy` says: each block as
// it was, byte for byte, except what the copy makes untrue. The EXIF block as UprightExif
// gives it; the JFIF density scaled as the copy's pixels are to the original's (in its own
// unit; an aspect ratio alone only changes places when the copy was turned on its side),
// so that the copy prints as large as the original; the ICC profile; the XMP segments, the
// standard one as UprightXmp gives it and the extended ones unchanged; the Photoshop segments
// (IPTC) as PhotoshopForCopy gives them.
JpegMetadata KeptMetadata(JpegMetadata meta, const UprightCopy& copy);

// The standard XMP segment `segment` (header included) with the orientation it states, as
// an attribute or an element of the TIFF namespace, set to 1. Anything else, an extended
// segment included, comes back as it is.
std::string UprightXmp(std::string_view segment);

// The Photoshop segments `segments` (headers included; their data continue from one to the
// next) for a copy of their image made as `copy` says (its orientation `orientation`):
// without the thumbnail resources (0x0409, 0x040C), which show the picture as it was; the
// resolution (0x03ED) scaled as the EXIF one is (UprightExif); and the IPTC digest (0x0425)
// made the MD5 of the IPTC-NAA resource (0x0404) written beside it, so that a reader that
// checks it finds it true, or left out when there is no single IPTC-NAA resource for it to
// be the digest of. Every other resource, the IPTC data included, stays byte for byte.
// Unchanged when nothing of this applies; split as they came when nothing was taken out;
// empty when their resources cannot be read, so that nothing damaged is written.
std::vector<std::string> PhotoshopForCopy(const std::vector<std::string>& segments,
                                          const UprightCopy& copy = {}, int orientation = 1);

}  // namespace img
