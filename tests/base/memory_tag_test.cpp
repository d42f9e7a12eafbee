// The library names its memory tag before any of its other static initialisers run.
#include <string>

#include <gtest/gtest.h>

#include "kernel/memory_tag.h"

namespace kiv::kernel {
namespace {

// Runs right after the tag's initialiser. Nothing in this program names the object that defines that
// initialiser: linking the kernel library is enough to have it.
struct SeenAtInit {
  SeenAtInit() : name(memory::GetTagName(memory::Tag{2})) {}
  std::string name;
};
__attribute__((init_priority(kInitPriorityMemoryTag + 1))) SeenAtInit g_seen_by_next_initialiser;

TEST(MemoryTag, RuntimeTagIsNamedBeforeTheOtherInitialisers) {
  static_assert(static_cast<u32>(kRuntimeMemoryTag) == 2);
  EXPECT_EQ(g_seen_by_next_initialiser.name, "Runtime");
  EXPECT_EQ(memory::GetTagName(kRuntimeMemoryTag), "Runtime");
}

TEST(MemoryTag, TagsOutsideTheTableAreRefused) {
  EXPECT_TRUE(memory::SetTagName(memory::Tag{memory::kTagCount - 1}, "Last"));
  EXPECT_EQ(memory::GetTagName(memory::Tag{memory::kTagCount - 1}), "Last");
  EXPECT_FALSE(memory::SetTagName(memory::Tag{memory::kTagCount}, "Beyond"));
  EXPECT_EQ(memory::GetTagName(memory::Tag{memory::kTagCount}), "");
  EXPECT_EQ(memory::GetTagName(memory::Tag{7}), "");
}

}  // namespace
}  // namespace kiv::kernel
