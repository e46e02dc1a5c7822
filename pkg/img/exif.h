#pragma once

#include <string>
#include <string_view>

namespace img {

// The EXIF orientation of the block `exif` (as JpegMetadata holds it): 1 to 8, how the stored
// pixels are to be turned and mirrored to be shown upright. 1 when the block has no valid one.
int ExifOrientation(std::string_view exif);

// Whether orientation `orientation` shows the stored rows as columns (5 to 8), so that the
// image shown is as wide as the stored one is high.
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The block `exif` for a copy of its image that was made upright and re-encoded at `width` x
// `height` pixels, edited in place: orientation 1, the pixel dimensions of the copy where the
// block states them (in the field's own type), and the thumbnail's directory unlinked (it
// would show the old picture), its bytes dropped when they are all the block holds at its
// end. Nothing else moves, so that maker notes, which point into the block by absolute
// offsets, stay readable. Empty when the block's structure cannot be read safely.
std::string UprightExif(std::string_view exif, int width, int height);

}  // namespace img
