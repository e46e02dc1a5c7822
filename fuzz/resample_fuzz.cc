// The Lanczos-3 resampler that bounding and previews go through, on images of any shape the
// input describes: its first byte picks the channels, the next four the source and target
// sizes (1 to 256 pixels a side), the rest are the samples, repeated to fill the source. An
// image of one value keeps that value exactly.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/img/image.h"
#include "pkg/img/resample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 5;
  if (size < kHeader) return 0;
  static constexpr int kChannels[] = {1, 3, 4};
  int channels = kChannels[data[0] % 3];
  img::Image src{.width = data[1] + 1, .height = data[2] + 1, .channels = channels};
  img::Image dst{.width = data[3] + 1, .height = data[4] + 1, .channels = channels};
  const uint8_t* samples = data + kHeader;
  size_t count = size - kHeader;

  std::vector<uint8_t> in(src.Size(), 0x80);
  if (count > 0) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = samples[i % count];
  }
  std::vector<uint8_t> out(dst.Size());
  src.pixels = in.data();
  dst.pixels = out.data();
  static img::ResampleSpace space;
  img::Resample(src, dst, space);

  bool flat = std::all_of(in.begin(), in.end(), [&](uint8_t v) { return v == in[0]; });
  if (flat) {
    fuzz::Check(std::all_of(out.begin(), out.end(), [&](uint8_t v) { return v == in[0]; }),
                "a flat image stays flat");
  }
  return 0;
}
