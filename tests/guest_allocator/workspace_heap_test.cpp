// The title workspace over a real address space: placement, zeroing, release and its warnings.
#include "kernel/memory/workspace_heap.h"

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "kernel/memory/address_space.h"

namespace kiv::kernel {
namespace {

// Places a title workspace in guest memory and checks its size rules, address, page charge,
// zeroing and handling of bad frees. ResolveSize turns a title's request into the size that Create
// takes; the workspace then hands out guest addresses and returns its pages when destroyed. Zero
// selects 0x60000, and other requests are raised to at least 0x40000 and rounded up in steps of
// 0x4000, so 0x40001 gives 0x44000.
TEST(WorkspaceHeap, ResolveSize) {
  struct Case {
    u32 requested, size;
  } cases[] = {{0, 0x60000}, {1, 0x40000}, {0x40000, 0x40000}, {0x40001, 0x44000}, {0x44000, 0x44000}};
  for (const Case& c : cases) EXPECT_EQ(WorkspaceHeap::ResolveSize(c.requested), c.size) << c.requested;
}

class WorkspaceHeapTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(space_.Initialize()); }
  GuestAddressSpace space_;
};

TEST_F(WorkspaceHeapTest, SitsBelowTheSystemRangeZeroesWhatWasAskedAndIsCharged) {
  const u32 charged = space_.GetTitlePages();
  auto created = WorkspaceHeap::Create(space_, WorkspaceHeap::ResolveSize(0));
  ASSERT_TRUE(created);
  auto& workspace = *created;
  // The workspace ends at 0x30000000: 0x2FFA0000 + 0x60000. Its charge of 0x60 is the same size in
  // 4 KiB pages.
  EXPECT_EQ(workspace->GetBase(), 0x2FFA0000u);
  EXPECT_EQ(workspace->GetSize(), 0x60000u);
  EXPECT_EQ(space_.GetTitlePages(), charged + 0x60);

  u8* membase = space_.GetVirtualMembase();
  // Marks the first two 16-byte blocks, so the bytes that Allocate zeroes can be told from those
  // it leaves alone.
  std::memset(membase + 0x2FFA0000, 0xCC, 0x20);
  EXPECT_EQ(workspace->Allocate(1, true).value(), 0x2FFA0000u);
  EXPECT_EQ(membase[0x2FFA0000], 0);
  EXPECT_EQ(membase[0x2FFA0001], 0xCC);  // only the requested byte
  EXPECT_EQ(workspace->Allocate(1, false).value(), 0x2FFA0010u);
  EXPECT_EQ(membase[0x2FFA0010], 0xCC);
  EXPECT_EQ(workspace->Allocate(0, false).value(), 0x2FFA0020u);  // 0 counts as 1
  // Three requests of at most one byte each occupy 16 bytes.
  EXPECT_EQ(workspace->GetAllocated(), 0x30u);

  auto too_big = workspace->Allocate(0x60001, false);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().status, 0xC0000017u);

  workspace.reset();
  EXPECT_EQ(space_.GetTitlePages(), charged);
}

TEST_F(WorkspaceHeapTest, FreeCoalescesAndWarnsAboutWhatItDoesNotOwn) {
  log::CaptureSink sink;
  auto workspace = std::move(*WorkspaceHeap::Create(space_, 0x40000));
  const u32 base = workspace->GetBase();
  const u32 a = *workspace->Allocate(0x20, false);
  const u32 b = *workspace->Allocate(0x20, false);
  const u32 c = *workspace->Allocate(0x20, false);
  workspace->Free(b);
  workspace->Free(a);
  workspace->Free(c);
  EXPECT_EQ(workspace->GetAllocated(), 0u);
  // Succeeds only if all three blocks and the free tail behind them merged, since the request is
  // the full size.
  EXPECT_EQ(*workspace->Allocate(0x40000, false), base);  // one block again
  workspace->Free(base);

  const u32 d = *workspace->Allocate(0x40, false);
  workspace->Free(d + 8);
  EXPECT_TRUE(sink.Contains(fmt::format("Workspace free of {:#010x} is not a live block, ignored", d + 8)));
  workspace->Free(base - 0x10);
  EXPECT_TRUE(sink.Contains(
      fmt::format("Workspace free of {:#010x} is outside {:#010x}+{:#x}, ignored", base - 0x10, base, 0x40000)));
  workspace->Free(0);  // nothing, not even a warning
  // Just the two bad frees logged anything, so the valid frees before them were silent as well.
  EXPECT_EQ(sink.Messages().size(), 2u);
  EXPECT_EQ(workspace->GetAllocated(), 0x40u);
}

TEST_F(WorkspaceHeapTest, CreateFailsWhenTheHeapCannotHoldIt) {
  auto workspace = WorkspaceHeap::Create(space_, 0x7FFFF000);
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error().status, 0xC0000017u);
}

}  // namespace
}  // namespace kiv::kernel
