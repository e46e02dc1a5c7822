/*
 * Hashes the whole input through a nettle context local to each call.
 */
#include "pkg/sys/md5.h"

#include <nettle/md5.h>

#include <cstdint>

namespace sys {

std::string Md5(std::string_view data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  // The length is explicit because a digest may hold zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace sys
