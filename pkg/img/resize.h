#pragma once

#include <string>
#include <string_view>

#include "pkg/img/image.h"

namespace img {

// Scales the JPEG image `data` down so that neither side exceeds `size` pixels (size >= 1),
// for storing in place of the original. An image that already fits comes back as the very
// same bytes. Otherwise the image is turned upright as its EXIF orientation says, its longer
// side as shown becomes `size` and the other keeps the proportion, rounded to the nearest
// pixel (halves up) and at least 1; it is resampled with the Lanczos-3 kernel and encoded as a
// baseline JPEG of quality 85. The result keeps the input's metadata byte for byte except
// what the new image makes untrue (KeptMetadata): the ICC profile; the EXIF block edited in
// place to orientation 1, the new pixel dimensions and no thumbnail; the XMP segments with
// orientation 1; the Photoshop (IPTC) segments without thumbnail. Grey images stay grey
// and CMYK ones stay CMYK. Throws sys::Failure with the JPEG decoder's or encoder's message,
// e.g. for data that is not a JPEG file or damaged image data, and for an image beyond
// kMaxJpegPixels or one whose memory cannot be had.
//
// Working memory is kept between calls, one set for each call that ran at the same time, so a
// process that has resized a large image holds on to a few times its decoded size until
// ReleaseMemory. Memory that cannot be had fails with OutOfMemory.
std::string Resize(std::string_view data, int size);

// The preview of the JPEG image `data`: as Resize, but made to show right in any viewer and to
// carry nothing else. It is upright with no EXIF data, and converted from the input's ICC
// profile, if any, to sRGB (a CMYK image with a profile becomes RGB, grey stays grey) with no
// profile. An image that already fits comes back as the same bytes only when it has no EXIF,
// ICC, IPTC or other APP1, APP2 and APP13 markers; otherwise it is encoded afresh at its own
// size. The Lanczos step starts from the image decoded at the smallest of the codec's scales
// (1/8 to 8/8) that is still twice the preview's size on both sides, which takes a fraction of
// the work and differs from resampling every pixel by a fraction of a level on camera photos.
std::string Preview(std::string_view data, int size);

// Gives back the working memory that Resize and Preview keep between calls and that no call
// is using now.
void ReleaseMemory();

}  // namespace img
