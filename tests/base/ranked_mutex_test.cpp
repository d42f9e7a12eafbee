// Ranked mutexes push their rank when taken and pop it before release; the per-thread stack lets
// locks go out of order and refuses a release of a rank the thread does not hold.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform/ranked_mutex.h"

namespace kiv::platform {
namespace {

// Takes and releases ranked locks and watches the calling thread's rank stack through
// HeldLockRankCount. Some tests go through RankedMutex with the standard lock guards, others call
// PushLockRank and PopLockRank directly to reach cases a guard would not. Violations end the
// process, so those run as death tests, whose statement executes in a child process. Each test
// that stays in the parent leaves its stack empty again.
TEST(RankedMutex, NestedLocksPushAndPopTheirRanks) {
  RankedMutex table(LockRank::kObjectTable);
  RankedMutex threads(LockRank::kThreadMap);
  {
    std::lock_guard outer(table);
    EXPECT_EQ(HeldLockRankCount(), 1u);
    std::lock_guard inner(threads);
    EXPECT_EQ(HeldLockRankCount(), 2u);
    // Starts at a value the count cannot plausibly have, so the 0 below must have been written by
    // the other thread.
    u32 other_thread_count = 99;
    std::thread([&] { other_thread_count = HeldLockRankCount(); }).join();
    EXPECT_EQ(other_thread_count, 0u);  // the stack is the thread's own
  }
  EXPECT_EQ(HeldLockRankCount(), 0u);
}

TEST(RankedMutex, LocksMayBeReleasedOutOfOrder) {
  RankedMutex low(LockRank::kModuleLoader);
  RankedMutex high(LockRank::kDpcQueue);
  std::unique_lock first(low);
  std::unique_lock second(high);
  first.unlock();  // the rank-2 entry goes, the rank-8 entry stays
  EXPECT_EQ(HeldLockRankCount(), 1u);
  // The entry went with first.unlock(), so a second pop of that rank reports false and leaves the
  // remaining entry alone.
  EXPECT_FALSE(PopLockRank(LockRank::kModuleLoader));
  second.unlock();
  EXPECT_EQ(HeldLockRankCount(), 0u);
}

TEST(RankedMutex, PopRemovesTheMostRecentEntryOfItsRank) {
  PushLockRank(LockRank::kGuestHeaderMap);
  PushLockRank(LockRank::kModuleLoader);  // same rank: allowed
  PushLockRank(LockRank::kLeaf);
  // This entry lies under the kLeaf one, so the pop has to search below the top of the stack.
  EXPECT_TRUE(PopLockRank(LockRank::kModuleLoader));
  EXPECT_TRUE(PopLockRank(LockRank::kLeaf));
  EXPECT_TRUE(PopLockRank(LockRank::kGuestHeaderMap));
  EXPECT_FALSE(PopLockRank(LockRank::kGuestHeaderMap));
}

TEST(RankedMutex, RankOrderRule) {
  struct Case {
    LockRank held, next;
    bool allowed;
  };
  const Case cases[] = {
      {LockRank::kFunctionDispatcherInterrupts, LockRank::kObjectTable, true},
      {LockRank::kGuestHeaderMap, LockRank::kModuleLoader, true},
      {LockRank::kDpcQueue, LockRank::kLeaf, true},
      {LockRank::kThreadMap, LockRank::kObjectNames, false},
      {LockRank::kLeaf, LockRank::kLeaf, false},
      {LockRank::kLeaf, LockRank::kObjectTable, false},
  };
  for (const auto& c : cases) {
    // An equal rank may follow, as with kGuestHeaderMap and kModuleLoader, but kLeaf may not
    // follow even itself.
    EXPECT_EQ(IsLockRankAllowed(c.held, c.next), c.allowed)
        << static_cast<int>(c.held) << " then " << static_cast<int>(c.next);
  }
}

TEST(RankedMutexDeathTest, ReleasingALockTheThreadDoesNotHoldEndsTheProcess) {
  RankedMutex names(LockRank::kObjectNames);
  EXPECT_DEATH(names.unlock(), "check failed: a lock of rank 4 released by a thread that does not hold it");
}

TEST(RankedMutexDeathTest, TooDeepANestingEndsTheProcess) {
  // The loop pushes one entry more than kMaxHeldLockRanks, so with a limit of 32 the 33rd push
  // fails. Equal ranks may nest, which leaves depth as the cause.
  EXPECT_DEATH(
      {
        for (u32 i = 0; i <= kMaxHeldLockRanks; ++i) PushLockRank(LockRank::kDpcQueue);
      },
      "check failed: more than 32 ranked locks held, taking rank 8");
}

#if KIV_DEBUG
TEST(RankedMutexDeathTest, DebugBuildsRefuseADescendingRank) {
  RankedMutex threads(LockRank::kThreadMap);
  RankedMutex table(LockRank::kObjectTable);
  EXPECT_DEATH(
      {
        std::lock_guard outer(threads);
        std::lock_guard inner(table);
      },
      "check failed: lock rank 3 taken while holding rank 5");
}
#endif

}  // namespace
}  // namespace kiv::platform
