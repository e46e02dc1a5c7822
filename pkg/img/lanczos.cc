#include "pkg/img/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace img {

namespace {

constexpr double kLobes = 3;

double sinc(double x) {
  if (x == 0) return 1;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Rounds the normalised weights of one output pixel to fixed point. The rounding leftover
// goes to the largest weight, so the sum is exactly kWeightOne.
void quantise(const std::vector<double>& w, int n, double sum, int16_t* out) {
  int total = 0;
  int largest = 0;
  for (int k = 0; k < n; ++k) {
    out[k] = static_cast<int16_t>(std::lround(w[k] / sum * Taps::kWeightOne));
    total += out[k];
    if (out[k] > out[largest]) largest = k;
  }
  out[largest] = static_cast<int16_t>(out[largest] + Taps::kWeightOne - total);
}

}  // namespace

double Lanczos3(double x) {
  if (std::abs(x) >= kLobes) return 0;
  return sinc(x) * sinc(x / kLobes);
}

void ComputeTaps(int in_size, int out_size, Taps& taps, double extent) {
  double scale = (extent > 0 ? extent : in_size) / out_size;
  double stretch = std::max(scale, 1.0);
  double radius = kLobes * stretch;
  taps.stride = static_cast<int>(std::ceil(radius)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<size_t>(out_size) * taps.stride, 0);

  std::vector<double> w(taps.stride);
  for (int i = 0; i < out_size; ++i) {
    // Pixel j covers [j, j + 1) and has its centre at j + 0.5, in source and output alike.
    double centre = (i + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::ceil(centre - radius - 0.5)));
    int hi = std::min(in_size - 1, static_cast<int>(std::floor(centre + radius - 0.5)));
    int n = hi - lo + 1;
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      w[k] = Lanczos3((lo + k + 0.5 - centre) / stretch);
      sum += w[k];
    }
    taps.first[i] = lo;
    taps.count[i] = n;
    quantise(w, n, sum, &taps.weights[static_cast<size_t>(i) * taps.stride]);
  }
}

}  // namespace img
