#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sys {

// SHA-256 over data handed in pieces; Hex() ends it and gives the digest as 64 lower-case
// hexadecimal digits. The compression is the packaged library's, which uses the processor's
// SHA instructions where it has them. Past the first megabytes, where the process may use a
// second processor, the pieces are hashed on a thread of their own while the caller reads
// the next ones: a file is then taken at the speed of the hash alone, not of its reading and
// its hash one after the other.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  std::string Hex();

 private:
  struct Pipe;
  void hash(std::string_view data);

  // The library's context, kept here so that its header stays out of every user's build.
  alignas(8) unsigned char state_[128];
  uint64_t hashed_ = 0;         // bytes handed in before the pipe
  std::unique_ptr<Pipe> pipe_;  // the thread that hashes, once started
  bool pipe_tried_ = false;
};

}  // namespace sys
