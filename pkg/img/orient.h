#pragma once

#include "pkg/img/image.h"

namespace img {

// Writes `src`, stored as the EXIF orientation `orientation` (1 to 8) says, upright into
// `dst`: dst has the channels of src and its sides, swapped when SwapsSides(orientation), and
// its pixels must hold dst.Size() bytes.
void Orient(const Image& src, int orientation, const Image& dst);

}  // namespace img
