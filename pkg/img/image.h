#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkg/sys/error.h"

namespace img {

// A failure for memory that could not be had: the same work may succeed with less else
// running beside it.
class OutOfMemory : public sys::Failure {
 public:
  using Failure::Failure;
};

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
