#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sys {

// How many threads work that may use every core gets: the environment variable MOTREK_THREADS
// when it holds a whole number from 1 to 256, otherwise the processors this process may use
// (UsableCpus: its affinity and CPU quota, not the machine's count; at most 256).
int WorkerCount();

// A fixed set of threads that run submitted tasks, first come first served. With fewer than
// two threads asked for there are none, and each task runs on the submitting thread before
// Submit returns: a run on one thread is then exactly that. Threads the system refuses to
// make (a process or memory limit) are done without: the work runs on those that could be
// made, or on the submitting thread when none could.
class Workers {
 public:
  explicit Workers(int threads);
  // Drops the tasks that have not started and waits for the running ones.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The number of threads that run tasks; 0 when they run on the submitting thread.
  int threads() const { return static_cast<int>(threads_.size()); }

  // Runs `task` on a worker. A task reports its outcome itself (see InOrder): an exception
  // that escapes it ends the process.
  void Submit(std::function<void()> task);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Work computed on `Workers` whose results are taken back in the order the work was added,
// leveldb-style: the workers compute, one thread applies the results in sequence. At most
// `limit` results are pending at a time, so memory stays bounded however many items pass
// through. One thread adds and takes; the workers only compute.
template <typename T>
class InOrder {
 public:
  InOrder(Workers& workers, size_t limit) : workers_(workers), limit_(limit < 1 ? 1 : limit) {}

  // True when Take must run before the next Add.
  bool Full() const { return pending_.size() >= limit_; }
  bool Empty() const { return pending_.empty(); }

  // Queues `work`, a callable returning T, to compute the next result.
  template <typename Work>
  void Add(Work work) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    pending_.push_back(task->get_future());
    workers_.Submit([task] { (*task)(); });
  }

  // Waits until the work of every pending result has finished, leaving the results pending.
  void Settle() {
    for (const std::future<T>& result : pending_) result.wait();
  }

  // Waits for the oldest pending result and returns it; an exception its work threw is
  // thrown here instead.
  T Take() {
    std::future<T> oldest = std::move(pending_.front());
    pending_.pop_front();
    return oldest.get();
  }

 private:
  Workers& workers_;
  size_t limit_;
  std::deque<std::future<T>> pending_;
};

}  // namespace sys
