#include "pkg/sys/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace sys {
namespace {

std::string hex(const std::string& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) out += std::string{kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// The test suite of RFC 1321 (appendix A.5), and lengths around the padding's boundaries.
TEST(Md5Test, KnownDigests) {
  EXPECT_EQ(hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(Md5("a")), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(hex(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(Md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(hex(Md5("abcdefghijklmnopqrstuvwxyz")), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(hex(Md5("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")),
            "d174ab98d277d9f5a5611c2c9f419d9f");
  EXPECT_EQ(hex(Md5("1234567890123456789012345678901234567890123456789012345678901234567890123456"
                    "7890")),
            "57edf4a22be3c955ac49da2e2107b67a");
  // 55, 56 and 64 bytes: the length fits the last block, needs a block of its own, or
  // follows a whole block (digests of md5sum on the same bytes).
  EXPECT_EQ(hex(Md5(std::string(55, 'a'))), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(hex(Md5(std::string(56, 'a'))), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(hex(Md5(std::string(64, 'a'))), "014842d480b571495a4a0363793f7367");
}

}  // namespace
}  // namespace sys
