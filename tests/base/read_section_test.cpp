// Read sections against a writer that swaps a shared value and frees the old one after waiting
// for them: a reader inside a section never sees a freed value, nested sections included.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/read_section.h"

namespace kiv::platform {
namespace {

constexpr u32 kLive = 0x600DF00D;

TEST(ReadSection, AWriterFreesOnlyWhatNoOpenSectionCanStillSee) {
  std::atomic<u32*> shared{new u32(kLive)};
  std::atomic<bool> done{false};
  std::atomic<u64> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load(std::memory_order_relaxed)) {
        ReadSection outer;
        ASSERT_TRUE(outer.active());
        // A nested section closing must leave the outer one open.
        if (t == 0) {
          ReadSection inner;
          ASSERT_TRUE(inner.active());
        }
        const u32* value = shared.load(std::memory_order_acquire);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(std::atomic_ref<const u32>(*value).load(std::memory_order_relaxed), kLive);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Until the readers have overlapped many swaps.
  for (int swap = 0; swap < 2000 || reads.load(std::memory_order_relaxed) < 2000; ++swap) {
    u32* old = shared.exchange(new u32(kLive), std::memory_order_seq_cst);
    WaitForReadSections();
    std::atomic_ref<u32>(*old).store(0, std::memory_order_relaxed);  // what a reader would see if it were late
    delete old;
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  delete shared.load();
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace kiv::platform
