// A photo as the record writer stores it: bounded to 2000 pixels, then, when that is small
// enough, followed by its 100-pixel preview. Any file may fail with the decoder's message;
// what the first step accepted must go through the second.

#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/resize.h"
#include "pkg/sys/error.h"

namespace {

constexpr int kImageSide = 2000;
constexpr int kPreviewSide = 100;
constexpr size_t kPreviewLimit = 6000000;

// The size of a JPEG file that must decode: its pixels are not wanted, so it is read at one
// eighth.
img::Image measure(const std::string& jpeg) {
  static img::Buffer<uint8_t> unused;
  return img::DecodeJpeg(jpeg, 1 << 30, unused);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file = fuzz::Text(data, size);
  std::string bounded;
  try {
    bounded = img::Resize(file, kImageSide);
  } catch (const sys::Failure&) {
    return 0;
  }
  try {
    img::Image image = measure(bounded);
    fuzz::Check(image.width <= kImageSide && image.height <= kImageSide, "bounded within 2000");
    if (bounded.size() < kPreviewLimit) {
      std::string preview = img::Preview(bounded, kPreviewSide);
      img::Image small = measure(preview);
      fuzz::Check(small.width <= kPreviewSide && small.height <= kPreviewSide,
                  "preview within 100");
      fuzz::Check(small.width >= 1 && small.height >= 1, "preview not empty");
    }
  } catch (const sys::Failure& e) {
    // Either our own encoding or a file the first step read in full: both must read again.
    std::fprintf(stderr, "%s\n", e.what());
    fuzz::Check(false, "a bounded photo makes its preview");
  }
  return 0;
}
