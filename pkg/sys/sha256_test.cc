#include "pkg/sys/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace sys {
namespace {

// `piece` must be above 0, or the loop never advances. Empty data makes no Update call, so Hex()
// then runs on a fresh object.
std::string digest(const std::string& data, size_t piece) {
  Sha256 h;
  for (size_t i = 0; i < data.size(); i += piece) h.Update(std::string_view(data).substr(i, piece));
  return h.Hex();
}

// The published test vectors, each handed in whole and in pieces that straddle the blocks
// and the padding boundary.
TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    for (size_t piece :
         {size_t{1000000}, size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}}) {
      // Spares a million one-byte Update calls.
      if (piece == 1 && c.data.size() > 1000) continue;
      EXPECT_EQ(digest(c.data, piece), c.hex) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

// Past the first megabytes the pieces go to a thread of their own (where a second processor
// may be used): the digest is the same whatever the pieces, and whether it is asked for or
// the hash is dropped half way.
TEST(Sha256Test, LongInputInPiecesOfAnySize) {
  std::string data(24 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  const std::string want = "08becab33ebec8977ed062029ad8d2d3c8e19b1c564912347bf50ee153bd8190";
  for (size_t piece : {size_t{1} << 20, size_t{4097}, size_t{3} << 20, data.size()}) {
    EXPECT_EQ(digest(data, piece), want) << "pieces of " << piece;
  }
  Sha256 dropped;
  for (size_t i = 0; i < data.size() / 2; i += 1 << 20) {
    dropped.Update(std::string_view(data).substr(i, 1 << 20));
  }
}

}  // namespace
}  // namespace sys
