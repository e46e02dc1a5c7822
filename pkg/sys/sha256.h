#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

// SHA-256 over data handed in pieces; Hex() ends it and gives the digest as 64 lower-case
// hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::string Hex();

 private:
  void block(const unsigned char* p);

  std::array<uint32_t, 8> h_;
  unsigned char buf_[64];
  size_t used_ = 0;
  uint64_t length_ = 0;  // bytes handed in
};

}  // namespace sys
