// The passes of Resample for AVX2, compiled with its instructions (CMakeLists.txt); used
// only where the processor has them.
#include "pkg/img/resample_passes.h"

namespace img {

#if defined(__AVX2__)
namespace {

using Avx2 = Passes<32>;

template <int kChannels>
void rowsAvx2(const Image& src, int y, const Taps& taps, int out_width, uint8_t* side,
              uint8_t* flat, uint8_t* const* out) {
  Avx2::rows<kChannels>(src, y, taps, out_width, side, flat, out);
}

void columnsAvx2(const int16_t* w, int count, const uint8_t* const* lines, size_t size,
                 uint8_t* out) {
  Avx2::columns(w, count, lines, size, out);
}

constexpr ResampleKernels kAvx2 = {Avx2::kRows, rowsAvx2<1>, rowsAvx2<3>, rowsAvx2<4>, columnsAvx2};

}  // namespace

const ResampleKernels* Avx2Kernels() { return &kAvx2; }
#else
const ResampleKernels* Avx2Kernels() { return nullptr; }
#endif

}  // namespace img
