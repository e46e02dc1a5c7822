#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace img {

// The EXIF orientation of the block `exif` (as JpegMetadata holds it): 1 to 8, how the stored
// pixels are to be turned and mirrored to be shown upright. 1 when the block has no valid one.
// The tag is read in whatever integer type it was written (SHORT as the standard says, or
// BYTE, LONG and the signed ones, as some cameras write it), as viewers read it.
int ExifOrientation(std::string_view exif);

// Whether orientation `orientation` shows the stored rows as columns (5 to 8), so that the
// image shown is as wide as the stored one is high.
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// A copy of an image made upright and scaled: its size as shown, and the size of the original
// as stored. What the copy states about its size on paper follows from the two.
struct UprightCopy {
  int width = 0, height = 0;  // the copy, as shown
  // The original, as stored; 0 when the copy's pixels are the original's at the same scale.
  int from_width = 0, from_height = 0;
};

// The block `exif` for a copy of its image that was made upright and re-encoded as `copy`
// says, edited in place: orientation 1 (in the tag's own type), the pixel dimensions of the
// copy where the block states them (in the field's own type), the resolution (XResolution and
// YResolution, and the focal plane's) scaled as the copy's pixels are to the original's, so
// that the copy prints and measures as large as the original, and the thumbnail's directory
// unlinked (it would show the old picture), its bytes dropped when they are all the block
// holds at its end. The resolutions of a copy that was turned on its side change places.
// Nothing else moves, so that maker notes, which point into the block by absolute offsets,
// stay readable. Empty when the block's structure cannot be read safely.
std::string UprightExif(std::string_view exif, const UprightCopy& copy);

// `value` per unit of length of an original's side, for a copy whose `copy` pixels stand for
// `original` pixels of it: `value` * copy / original, as a fraction num/den of 32-bit terms,
// exact when it fits and the nearest that does otherwise. Unchanged when a term is 0.
struct Fraction {
  uint32_t num = 0, den = 0;
};
Fraction ScaledDensity(Fraction value, int64_t copy, int64_t original);

}  // namespace img
