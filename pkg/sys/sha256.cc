#include "pkg/sys/sha256.h"

#include <nettle/sha2.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/sys/cpus.h"

namespace sys {
namespace {

static_assert(sizeof(sha256_ctx) <= 128 && alignof(sha256_ctx) <= 8);

sha256_ctx* context(unsigned char* state) { return reinterpret_cast<sha256_ctx*>(state); }

// Bytes hashed on the caller's thread before a thread is worth starting: small inputs (a
// record, a test's texts) never start one.
constexpr uint64_t kPipeAfter = 8 << 20;

}  // namespace

// Two buffers in turn: the caller fills one while the thread hashes the other.
struct Sha256::Pipe {
  explicit Pipe(sha256_ctx* ctx) : ctx(ctx) {}

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return full[next] || done; });
      if (!full[next]) return;  // done, and nothing left
      std::vector<char>& piece = buffers[next];
      lock.unlock();
      sha256_update(ctx, piece.size(), reinterpret_cast<const uint8_t*>(piece.data()));
      lock.lock();
      full[next] = false;
      next = 1 - next;
      changed.notify_all();
    }
  }

  void put(std::string_view data) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !full[fill]; });
    lock.unlock();
    buffers[fill].assign(data.begin(), data.end());
    lock.lock();
    full[fill] = true;
    fill = 1 - fill;
    changed.notify_all();
  }

  // Waits for everything handed in to be hashed, and the thread to end.
  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  sha256_ctx* ctx;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> buffers[2];
  bool full[2] = {false, false};
  int fill = 0, next = 0;  // the buffer the caller fills next, the one the thread hashes next
  bool done = false;
  std::thread thread;
};

Sha256::Sha256() { sha256_init(context(state_)); }

Sha256::~Sha256() {
  if (pipe_) pipe_->finish();
}

void Sha256::hash(std::string_view data) {
  sha256_update(context(state_), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  hashed_ += data.size();
}

void Sha256::Update(std::string_view data) {
  if (pipe_) {
    pipe_->put(data);
    return;
  }
  hash(data);
  if (hashed_ < kPipeAfter || pipe_tried_) return;
  pipe_tried_ = true;
  if (UsableCpus() < 2) return;
  auto pipe = std::make_unique<Pipe>(context(state_));
  try {
    pipe->thread = std::thread([p = pipe.get()] { p->run(); });
  } catch (const std::system_error&) {
    return;  // no thread to be had: hashed here, as before
  }
  pipe_ = std::move(pipe);
}

std::string Sha256::Hex() {
  if (pipe_) {
    pipe_->finish();
    pipe_.reset();
  }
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
