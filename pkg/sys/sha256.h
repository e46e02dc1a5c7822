#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

// SHA-256 over data handed in pieces; Hex() ends it and gives the digest as 64 lower-case
// hexadecimal digits. The compression is the packaged library's, which uses the processor's
// SHA instructions where it has them: a database of gigabytes is read at the speed of the
// disk rather than of the hash.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::string Hex();

 private:
  // The library's context, kept here so that its header stays out of every user's build.
  alignas(8) unsigned char state_[128];
};

}  // namespace sys
