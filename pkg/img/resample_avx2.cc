// The passes of Resample for AVX2, compiled with its instructions (CMakeLists.txt); used
// only where the processor has them.
#include "pkg/img/resample_passes.h"

namespace img {

#if defined(__AVX2__)
const ResampleKernels* Avx2Kernels() { return &Passes<32>::kKernels; }
#else
const ResampleKernels* Avx2Kernels() { return nullptr; }
#endif

}  // namespace img
