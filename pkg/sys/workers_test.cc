#include "pkg/sys/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sys/cpus.h"
#include "pkg/sys/memory.h"
#include "pkg/sys/os.h"

namespace sys {
namespace {

// Results come back in the order of adding although later work finishes first.
TEST(InOrderTest, ResultsInTheOrderAdded) {
  for (int threads : {1, 4}) {
    Workers workers(threads);
    InOrder<int> queue(workers, 8);
    std::vector<int> taken;
    for (int i = 0; i < 20; ++i) {
      if (queue.Full()) taken.push_back(queue.Take());
      queue.Add([i] {
        std::this_thread::sleep_for(std::chrono::milliseconds((20 - i) % 4));
        return i;
      });
    }
    while (!queue.Empty()) taken.push_back(queue.Take());
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(taken, expected) << threads << " threads";
  }
}

TEST(InOrderTest, WorkRunsOnTheWorkersOrOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  auto where = [](Workers& workers) {
    InOrder<std::thread::id> queue(workers, 1);
    queue.Add([] { return std::this_thread::get_id(); });
    return queue.Take();
  };
  Workers one(1), two(2);
  EXPECT_EQ(one.threads(), 0);
  EXPECT_EQ(where(one), caller);
  EXPECT_EQ(two.threads(), 2);
  EXPECT_NE(where(two), caller);
}

// At most `limit` results wait: the work beyond it is not even queued until one is taken.
TEST(InOrderTest, PendingWorkIsBounded) {
  Workers workers(2);
  InOrder<int> queue(workers, 3);
  std::atomic<int> started = 0;
  int added = 0;
  while (!queue.Full()) {
    queue.Add([&started, n = added++] { return ++started, n; });
  }
  EXPECT_EQ(added, 3);
  EXPECT_EQ(queue.Take(), 0);
  EXPECT_FALSE(queue.Full());
  while (!queue.Empty()) queue.Take();
  EXPECT_EQ(started.load(), 3);
}

TEST(InOrderTest, AFailureComesOutWhereItsResultWouldHave) {
  Workers workers(2);
  InOrder<int> queue(workers, 4);
  queue.Add([] { return 1; });
  queue.Add([]() -> int { throw std::runtime_error("broken"); });
  queue.Add([] { return 3; });
  EXPECT_EQ(queue.Take(), 1);
  try {
    queue.Take();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
  EXPECT_EQ(queue.Take(), 3);
}

// Leaving with work pending, as after a failure on the taking side, ends cleanly whichever is
// destroyed first (the sanitizer build checks that nothing dangles or leaks).
TEST(InOrderTest, PendingWorkLeftBehind) {
  for (bool queue_first : {true, false}) {
    std::atomic<int> done = 0;
    auto workers = std::make_unique<Workers>(2);
    auto queue = std::make_unique<InOrder<int>>(*workers, 50);
    for (int i = 0; i < 50; ++i) {
      queue->Add([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ++done;
      });
    }
    if (queue_first) queue.reset();
    workers.reset();
    queue.reset();
  }
}

// Settle waits for the work in flight without taking its results.
TEST(InOrderTest, SettleFinishesTheWorkInFlight) {
  Workers workers(2);
  InOrder<int> queue(workers, 4);
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) {
    queue.Add([&done, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (4 - i)));
      return ++done, i;
    });
  }
  queue.Settle();
  EXPECT_EQ(done.load(), 4);
  EXPECT_TRUE(queue.Full());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.Take(), i);
  queue.Settle();  // nothing pending
}

// Threads the system will not make (here: no address space left for their stacks) mean
// fewer threads, down to none, and the work still done: never the end of the process. The
// sanitizer's own reservations cannot run in a capped address space.
TEST(WorkersTest, ThreadsThatCannotBeMadeAreDoneWithout) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run with a capped address space";
#else
  if (!IsPosix()) GTEST_SKIP() << "a process caps its address space with a POSIX limit";
  // A fresh process: one that has run threads before keeps their stacks for new ones.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A little more than the process has: no room for another thread's stack.
        int64_t used = AddressSpaceInUse();
        if (used <= 0) std::exit(2);
        if (!CapAddressSpace(used + (4 << 20))) std::exit(3);
        if (MemoryRoom() > (4 << 20)) std::exit(4);
        Workers workers(8);
        if (workers.threads() != 0) std::exit(5);
        InOrder<int> queue(workers, 2);
        queue.Add([] { return 7; });
        std::exit(queue.Take() == 7 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

// Under an address-space limit the room is what the limit leaves; without one, the machine's
// memory.
TEST(MemoryRoomTest, FollowsTheAddressSpaceLimit) {
  int64_t unlimited = MemoryRoom();
  EXPECT_GT(unlimited, int64_t{64} << 20);
  // A stack of 8 MB and an allocator region per thread on Linux; the stack the executable
  // reserves for each thread (2 MB as built) on Windows, whose allocator has one heap.
  EXPECT_GE(ThreadOverhead(), IsPosix() ? int64_t{8} << 20 : int64_t{1} << 20);
#if !defined(__SANITIZE_ADDRESS__)
  if (!IsPosix()) GTEST_SKIP() << "a process caps its address space with a POSIX limit";
  EXPECT_EXIT(
      {
        if (!CapAddressSpace(int64_t{2} << 30)) std::exit(3);
        int64_t room = MemoryRoom();
        std::exit(room > 0 && room < (int64_t{2} << 30) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(WorkerCountTest, EnvironmentOverridesTheProcessors) {
  const int usable = std::min(UsableCpus(), 256);
  struct Case {
    std::optional<std::string> env;
    int count;  // 0: the processors the process may use
  } cases[] = {
      {std::nullopt, 0}, {"1", 1},   {"3", 3},  {"256", 256}, {"", 0},    {"0", 0},
      {"-2", 0},         {"257", 0}, {"4x", 0}, {" 4", 0},    {"abc", 0},
  };
  for (const Case& c : cases) {
    if (c.env) {
      SetEnv("MOTREK_THREADS", *c.env);
    } else {
      UnsetEnv("MOTREK_THREADS");
    }
    EXPECT_EQ(WorkerCount(), c.count ? c.count : usable) << c.env.value_or("unset");
  }
  UnsetEnv("MOTREK_THREADS");
}

}  // namespace
}  // namespace sys
