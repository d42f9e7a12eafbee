// Entries and runs are handed out lowest first, never twice, and come back when released.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bit_map.h"

namespace kiv {
namespace {

TEST(BitMap, HandsOutTheLowestFreeEntryUntilFull) {
  BitMap map(320);  // the XMA decoder's contexts: five words exactly
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(map.AcquireEntry(), i);
  EXPECT_EQ(map.AcquireEntry(), BitMap::kNone);
  map.ReleaseEntry(200);
  EXPECT_FALSE(map.IsAcquired(200));
  EXPECT_EQ(map.AcquireEntry(), 200u);  // exactly one more allocation succeeds
  EXPECT_EQ(map.AcquireEntry(), BitMap::kNone);
  EXPECT_EQ(map.CountAcquired(), 320u);
  map.ReleaseEntry(320);  // past the end: ignored
  map.Reset();
  EXPECT_EQ(map.CountAcquired(), 0u);
  EXPECT_EQ(map.AcquireEntry(), 0u);
}

TEST(BitMap, EntriesPastAnOddSizeAreNeverHandedOut) {
  BitMap map(70);
  for (size_t i = 0; i < 70; ++i) ASSERT_NE(map.AcquireEntry(), BitMap::kNone);
  EXPECT_EQ(map.AcquireEntry(), BitMap::kNone);
  EXPECT_FALSE(map.IsAcquired(70));
  EXPECT_EQ(map.AcquireRun(2), BitMap::kNone);
  BitMap empty;
  EXPECT_EQ(empty.AcquireEntry(), BitMap::kNone);
  EXPECT_EQ(empty.AcquireRun(1), BitMap::kNone);
}

TEST(BitMap, ResizeKeepsSharedEntriesAndFreesNewOnes) {
  BitMap map(10);
  for (int i = 0; i < 10; ++i) map.AcquireEntry();
  map.ReleaseEntry(3);
  map.Resize(130);
  EXPECT_EQ(map.size(), 130u);
  EXPECT_EQ(map.CountAcquired(), 9u);
  EXPECT_EQ(map.AcquireEntry(), 3u);
  EXPECT_EQ(map.AcquireEntry(), 10u);  // the former padding is free now
  map.Resize(5);
  EXPECT_EQ(map.CountAcquired(), 5u);
  EXPECT_EQ(map.AcquireEntry(), BitMap::kNone);
}

TEST(BitMap, RunsAreTheLowestThatFitAndMayCrossWords) {
  BitMap map(256);
  EXPECT_EQ(map.AcquireRun(0), BitMap::kNone);
  EXPECT_EQ(map.AcquireRun(257), BitMap::kNone);
  EXPECT_EQ(map.AcquireRun(60), 0u);    // 0..59
  EXPECT_EQ(map.AcquireRun(10), 60u);   // 60..69: crosses into word 1
  map.ReleaseRun(20, 5);                // a hole of 5 at 20
  EXPECT_EQ(map.AcquireRun(6), 70u);    // too big for the hole
  EXPECT_EQ(map.AcquireRun(5), 20u);    // fills it
  EXPECT_EQ(map.AcquireRun(150), 76u);  // 76..225 spans three words
  EXPECT_EQ(map.AcquireRun(31), BitMap::kNone);
  EXPECT_EQ(map.AcquireRun(30), 226u);
  EXPECT_EQ(map.CountAcquired(), 256u);
  map.ReleaseRun(250, 100);  // clipped at the end
  EXPECT_EQ(map.CountAcquired(), 250u);
  EXPECT_EQ(map.AcquireRun(6), 250u);
}

TEST(BitMap, ConcurrentAcquiresNeverShareAnEntry) {
  constexpr size_t kEntries = 1000;
  constexpr int kThreads = 8;
  BitMap map(kEntries);
  std::vector<std::atomic<int>> holders(kEntries);
  std::atomic<bool> shared{false};
  std::vector<std::vector<size_t>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const size_t count = (t % 2) ? 3 : 1;  // half the threads take runs of 3
      // Churn: take, hold, give back; no two holders at once.
      for (int round = 0; round < 2000; ++round) {
        const size_t first = map.AcquireRun(count);
        if (first == BitMap::kNone) continue;
        for (size_t i = first; i < first + count; ++i) shared = shared || holders[i].fetch_add(1) != 0;
        for (size_t i = first; i < first + count; ++i) holders[i].fetch_sub(1);
        map.ReleaseRun(first, count);
      }
      // Then fill the map and keep what was taken.
      for (size_t first; (first = map.AcquireRun(count)) != BitMap::kNone;) {
        for (size_t i = first; i < first + count; ++i) kept[t].push_back(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(shared) << "an entry had two holders at once";
  std::vector<size_t> all;
  for (const auto& list : kept) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an entry was handed out twice";
  EXPECT_EQ(all.size(), map.CountAcquired());
  EXPECT_EQ(map.AcquireEntry(), BitMap::kNone);  // the single-entry threads stopped only when full
}

}  // namespace
}  // namespace kiv
