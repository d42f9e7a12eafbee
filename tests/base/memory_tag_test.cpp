// The library names its memory tag before any of its other static initialisers run.
#include <string>

#include <gtest/gtest.h>

#include "kernel/memory_tag.h"

namespace kiv::kernel {
namespace {

// Runs in the slot of the first initialiser that must come after the tag's.
struct SeenAtInit {
  SeenAtInit() : name(memory::GetTagName(kRuntimeMemoryTag)) {}
  std::string name;
};
__attribute__((init_priority(kInitPriorityXbdmSlots))) SeenAtInit g_seen_by_next_initialiser;

TEST(MemoryTag, RuntimeTagIsNamedBeforeTheOtherInitialisers) {
  EXPECT_EQ(static_cast<u32>(kRuntimeMemoryTag), 2u);
  EXPECT_EQ(g_seen_by_next_initialiser.name, "Runtime");
  EXPECT_EQ(memory::GetTagName(kRuntimeMemoryTag), "Runtime");
  static_assert(kInitPriorityMemoryTag < kInitPriorityXbdmSlots && kInitPriorityXbdmSlots < kInitPriorityXamSlots);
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
