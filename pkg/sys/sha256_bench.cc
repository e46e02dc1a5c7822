// The fingerprint's speed beside the system's own tools: prints the SHA-256 of the file given,
// read in pieces of a megabyte as the import's fingerprint of the old database reads it, in
// the form "HEX  PATH", so that a benchmark can time it against `openssl dgst -sha256` or
// `sha256sum` on the same file and compare the digests.
//   sys_sha256 PATH

#include <cstdio>
#include <exception>
#include <string>

#include "pkg/sys/os.h"
#include "pkg/sys/sha256.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sys_sha256 PATH\n");
    return 2;
  }
  try {
    sys::File file(argv[1], sys::File::Mode::kRead);
    sys::Sha256 hash;
    std::string buf(1 << 20, '\0');
    while (size_t n = file.Read(buf.data(), buf.size()))
      hash.Update(std::string_view(buf.data(), n));
    std::printf("%s  %s\n", hash.Hex().c_str(), argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
