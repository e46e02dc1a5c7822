#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace img {

// A view of 8-bit pixels: `height` rows of `width` pixels of `channels` samples each, packed
// without padding. It owns nothing.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  uint8_t* pixels = nullptr;

  size_t RowSize() const { return static_cast<size_t>(width) * channels; }
  size_t Size() const { return RowSize() * height; }
};

// Storage that is handed out again from one image to the next. Fresh memory is costly to
// touch for the first time, so the area is kept and only replaced when a larger one is asked
// for; its content is left uninitialised.
template <typename T>
class Buffer {
 public:
  T* Get(size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<T[]>(n);
      capacity_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

}  // namespace img
