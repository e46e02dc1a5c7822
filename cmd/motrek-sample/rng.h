#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sample {

// A small deterministic generator (splitmix64): the same seed gives the same sample data on
// every machine and compiler, which the standard distributions do not promise.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from 0 to n-1; 0 when n is 0.
  int64_t Below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(Next() % n); }
  int64_t Between(int64_t lo, int64_t hi) { return lo + Below(hi - lo + 1); }
  // `width` random decimal digits, leading zeros included.
  std::string Digits(int width) {
    std::string out(static_cast<size_t>(width), '0');
    for (char& c : out) c = static_cast<char>('0' + Below(10));
    return out;
  }

  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(Below(static_cast<int64_t>(items.size())))];
  }

 private:
  uint64_t state_;
};

}  // namespace sample
