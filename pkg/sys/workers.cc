/*
 * Sizes and runs a pool of threads fed from one queue. Submit appends a task and wakes one thread;
 * each thread sits in loop, taking the front task. mutex_ guards tasks_ and stopping_, while
 * threads_ is changed only by the constructor, so Submit reads it without the lock.
 */
#include "pkg/sys/workers.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string_view>
#include <system_error>

#include "pkg/sys/cpus.h"

namespace sys {
namespace {

constexpr int kMaxWorkers = 256;

}  // namespace

int WorkerCount() {
  if (const char* text = std::getenv("MOTREK_THREADS")) {
    std::string_view value(text);
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The end check rejects trailing text: "4x" parses as 4 but stops at the x, so the processor
    // count is used.
    if (ec == std::errc() && end == value.data() + value.size() && n >= 1 && n <= kMaxWorkers) {
      return n;
    }
  }
  return std::min(UsableCpus(), kMaxWorkers);
}

Workers::Workers(int threads) {
  if (threads < 2) return;
  try {
    threads_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  } catch (const std::system_error&) {
    // A machine out of threads still gets the work done by those already made, or by the
    // submitting thread when there are none.
  } catch (const std::bad_alloc&) {
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker between testing the condition and sleeping cannot miss
    // the wake-up.
    stopping_ = true;
    // Destroying an unstarted InOrder task breaks its promise, so a later Take throws
    // std::future_error rather than waiting forever.
    tasks_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Workers::Submit(std::function<void()> task) {
  if (threads_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Workers::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the mutex released, so other workers can take tasks and a task may itself call
    // Submit.
    task();
  }
}

}  // namespace sys
