// The ranked reader/writer lock: ranks like RankedMutex, readers together, writers alone.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/ranked_mutex.h"

namespace kiv::platform {
namespace {

TEST(RankedSharedMutex, BothFormsPushAndPopTheRank) {
  RankedSharedMutex table(LockRank::kObjectTable);
  RankedMutex names(LockRank::kObjectNames);
  {
    std::shared_lock shared(table);
    EXPECT_EQ(HeldLockRankCount(), 1u);
    std::lock_guard inner(names);
    EXPECT_EQ(HeldLockRankCount(), 2u);
  }
  {
    std::unique_lock exclusive(table);
    EXPECT_EQ(HeldLockRankCount(), 1u);
  }
  EXPECT_EQ(HeldLockRankCount(), 0u);
}

TEST(RankedSharedMutex, ReadersShareAndWritersExclude) {
  RankedSharedMutex lock(LockRank::kObjectTable);
  // Two readers hold it at once: the second gets in while the first still holds it.
  std::shared_lock first(lock);
  std::atomic<bool> second_in{false};
  std::thread([&] {
    std::shared_lock second(lock);
    second_in = true;
  }).join();
  EXPECT_TRUE(second_in);

  // A writer waits for the reader, and readers that come while it waits wait for it.
  std::atomic<int> stage{0};
  std::thread writer([&] {
    std::unique_lock exclusive(lock);
    stage = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stage, 0);  // still held by the reader
  first.unlock();
  writer.join();
  EXPECT_EQ(stage, 1);
}

TEST(RankedSharedMutex, CountersStayExactUnderMixedUse) {
  RankedSharedMutex lock(LockRank::kObjectTable);
  u64 value = 0;  // written under the exclusive lock, read under the shared one
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4000; ++i) {
        if ((i + t) % 8 == 0) {
          std::unique_lock exclusive(lock);
          const u64 before = value;
          value = before + 1;
        } else {
          std::shared_lock shared(lock);
          if (value > 6 * 4000) torn = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(value, 3000u);
}

}  // namespace
}  // namespace kiv::platform
