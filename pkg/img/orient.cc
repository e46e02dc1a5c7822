#include "pkg/img/orient.h"

#include <cstddef>
#include <cstring>

namespace img {

namespace {

// Where the pixel shown at (x, y) is stored: at column x0 + x * dx_x + y * dx_y, row y0 + x *
// dy_x + y * dy_y, the starting point being a corner of the stored image.
struct Walk {
  int x0, y0, dx_x, dx_y, dy_x, dy_y;
};

// The stored corners and directions follow the EXIF definitions of the eight values, e.g. 6:
// the stored first row is the right-hand column shown, the stored first column the top row.
Walk walkFor(int orientation, int w, int h) {
  switch (orientation) {
    case 2:
      return {w - 1, 0, -1, 0, 0, 1};  // mirrored left to right
    case 3:
      return {w - 1, h - 1, -1, 0, 0, -1};  // turned half round
    case 4:
      return {0, h - 1, 1, 0, 0, -1};  // mirrored top to bottom
    case 5:
      return {0, 0, 0, 1, 1, 0};  // mirrored along the main diagonal
    case 6:
      return {0, h - 1, 0, 1, -1, 0};  // to be turned a quarter clockwise
    case 7:
      return {w - 1, h - 1, 0, -1, -1, 0};  // mirrored along the other diagonal
    case 8:
      return {w - 1, 0, 0, -1, 1, 0};  // to be turned a quarter anticlockwise
    default:
      return {0, 0, 1, 0, 0, 1};
  }
}

}  // namespace

void Orient(const Image& src, int orientation, const Image& dst) {
  const int channels = src.channels;
  Walk walk = walkFor(orientation, src.width, src.height);
  const ptrdiff_t step_x = static_cast<ptrdiff_t>(walk.dx_x) * channels +
                           static_cast<ptrdiff_t>(walk.dy_x) * src.RowSize();
  const ptrdiff_t step_y = static_cast<ptrdiff_t>(walk.dx_y) * channels +
                           static_cast<ptrdiff_t>(walk.dy_y) * src.RowSize();
  const uint8_t* row_start =
      src.pixels + static_cast<ptrdiff_t>(walk.y0) * src.RowSize() + walk.x0 * channels;
  for (int y = 0; y < dst.height; ++y, row_start += step_y) {
    uint8_t* out = dst.pixels + y * dst.RowSize();
    const uint8_t* in = row_start;
    for (int x = 0; x < dst.width; ++x, in += step_x, out += channels) {
      std::memcpy(out, in, channels);
    }
  }
}

}  // namespace img
