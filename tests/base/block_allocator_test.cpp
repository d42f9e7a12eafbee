// The block allocator is the C heap's: any alignment it serves comes back to free(), and it takes
// back what malloc gave.
#include <cstdint>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "base/memory/block_allocator.h"

namespace kiv::memory::detail {
namespace {

TEST(BlockAllocator, ServesEveryPowerOfTwoAlignmentFromTheCHeap) {
  for (u64 alignment : {0ull, 1ull, 8ull, 16ull, 32ull, 64ull, 256ull, 4096ull}) {
    SCOPED_TRACE(alignment);
    void* block = NewBlock(100, alignment, AllocType::kSingle, true);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (alignment ? alignment : __STDCPP_DEFAULT_NEW_ALIGNMENT__), 0u);
    static_cast<char*>(block)[99] = 1;
    std::free(block);
  }
  void* foreign = std::malloc(40);
  DeleteBlock(foreign, 40, AllocType::kArray);
  DeleteBlock(nullptr, 0, AllocType::kSingle);
}

TEST(BlockAllocator, ZeroSizeGivesDistinctBlocks) {
  void* a = NewBlock(0, 0, AllocType::kSingle, true);
  void* b = NewBlock(0, 64, AllocType::kArray, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  DeleteBlock(a, 0, AllocType::kSingle);
  DeleteBlock(b, 0, AllocType::kArray);
}

#if !KIV_SANITIZER_BUILD  // the sanitizers report an impossible malloc size instead of failing it
TEST(BlockAllocator, RunsTheNewHandlerUntilItGivesUp) {
  static int calls;
  calls = 0;
  std::set_new_handler([] {
    if (++calls == 3) std::set_new_handler(nullptr);
  });
  EXPECT_EQ(NewBlock(u64{1} << 62, 0, AllocType::kSingle, false), nullptr);
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(NewBlock(u64{1} << 62, 0, AllocType::kSingle, true), std::bad_alloc);
}
#endif

}  // namespace
}  // namespace kiv::memory::detail
