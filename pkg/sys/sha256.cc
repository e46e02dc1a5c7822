#include "pkg/sys/sha256.h"

#include <nettle/sha2.h>

namespace sys {
namespace {

static_assert(sizeof(sha256_ctx) <= 128 && alignof(sha256_ctx) <= 8);

sha256_ctx* context(unsigned char* state) { return reinterpret_cast<sha256_ctx*>(state); }

}  // namespace

Sha256::Sha256() { sha256_init(context(state_)); }

void Sha256::Update(std::string_view data) {
  sha256_update(context(state_), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

std::string Sha256::Hex() {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(context(state_), sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace sys
