// Register windows: routing, guest byte order, replacement and detach.
#include "ppc/mmio.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/endian.h"

namespace kiv::ppc {
namespace {

// A register file that keeps values in host order, as the graphics and audio recipients do.
struct Registers {
  // 0x4000 cells of four bytes make 64 KiB, the size of one window, so each aligned offset in a
  // window has a cell of its own.
  u32 cells[0x4000] = {};
  u32 reads = 0;
  u32 writes = 0;
  static u32 Read(void* context, u32 offset) {
    auto* self = static_cast<Registers*>(context);
    ++self->reads;
    // The access hands over guest byte order while the cell holds host order, hence the swap here
    // and its mirror in Write. The mask keeps the index inside the array.
    return ByteSwap(self->cells[(offset >> 2) & 0x3FFF]);
  }
  static void Write(void* context, u32 offset, u32 value) {
    auto* self = static_cast<Registers*>(context);
    ++self->writes;
    self->cells[(offset >> 2) & 0x3FFF] = ByteSwap(value);
  }
  MMIORecipient Recipient() { return {this, Read, Write}; }
};

TEST(MMIO, WindowsCoverTheirSixtyFourKilobytes) {
  struct Case {
    u32 address;
    int block;
  } cases[] = {
      {0x7FC7FFFC, -1}, {0x7FC80000, 0}, {0x7FC8FFFC, 0}, {0x7FC90000, -1},
      {0x7FEA0000, 1},  {0x7FEAFFFF, 1}, {0x7FEB0000, -1}, {0x00000000, -1},
  };
  // The cases take the edges of both windows and their neighbours; -1 means that no block covers
  // the address.
  for (const Case& c : cases) EXPECT_EQ(FindMMIOBlock(c.address), c.block) << std::hex << c.address;
}

TEST(MMIO, AccessesReachTheRecipientInGuestByteOrder) {
  Registers gpu, apu;
  ASSERT_TRUE(AttachMMIO(0, gpu.Recipient()));
  ASSERT_TRUE(AttachMMIO(1, apu.Recipient()));

  // A guest store of 0x11223344 lays the bytes 11 22 33 44; that is the value the recipient gets.
  const u32 guest_order = ByteSwap<u32>(0x11223344);
  // The byte offset 0x1800 arrives at Write, which shifts it down to cell 0x600 and swaps the
  // value back to 0x11223344.
  EXPECT_TRUE(WriteMMIO(0x7FEA0000 + 0x600 * 4, guest_order));
  EXPECT_EQ(apu.cells[0x600], 0x11223344u);
  EXPECT_EQ(gpu.writes, 0u);

  gpu.cells[0x10] = 0xCAFEF00D;
  u32 value = 0;
  // Offset 0x40 shifted right by two is cell 0x10, the one filled above.
  EXPECT_TRUE(ReadMMIO(0x7FC80040, &value));
  EXPECT_EQ(value, ByteSwap<u32>(0xCAFEF00D));
  EXPECT_EQ(gpu.reads, 1u);

  // Routes belong to the process, not to a test. They must go before the recipients on this stack
  // do, and the next test expects block 0 without a route.
  DetachMMIO(0, &gpu);
  DetachMMIO(1, &apu);
}

TEST(MMIO, DetachOnlyRemovesItsOwnRouteAndUnroutedAccessesFail) {
  Registers first, second;
  // Starting at 1 shows that a failed read stores zero instead of leaving the variable alone.
  u32 value = 1;
  EXPECT_FALSE(ReadMMIO(0x7FC80000, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(WriteMMIO(0x7FC80000, 1));
  EXPECT_FALSE(ReadMMIO(0x12345678, &value));

  ASSERT_TRUE(AttachMMIO(0, first.Recipient()));
  ASSERT_TRUE(AttachMMIO(0, second.Recipient()));  // replaces the first
  EXPECT_TRUE(WriteMMIO(0x7FC80000, 0));
  EXPECT_EQ(first.writes, 0u);
  EXPECT_EQ(second.writes, 1u);

  // The route is matched by its context pointer, which Recipient() sets to the register file
  // itself.
  DetachMMIO(0, &first);  // not the owner: nothing changes
  EXPECT_TRUE(WriteMMIO(0x7FC80000, 0));
  DetachMMIO(0, &second);
  EXPECT_FALSE(WriteMMIO(0x7FC80000, 0));
  EXPECT_EQ(second.writes, 2u);
}

TEST(MMIO, AttachRejectsBadBlocksAndIncompleteRecipients) {
  Registers regs;
  EXPECT_FALSE(AttachMMIO(2, regs.Recipient()));
  EXPECT_FALSE(AttachMMIO(0, MMIORecipient{&regs, Registers::Read, nullptr}));
  EXPECT_FALSE(AttachMMIO(0, MMIORecipient{&regs, nullptr, Registers::Write}));
}

// After DetachMMIO returns, no call into the old recipient runs, even with readers on other threads.
struct GuardedRecipient {
  std::atomic<bool> detached{false};
  std::atomic<u32> late_calls{0};
  static u32 Read(void* context, u32) {
    auto* self = static_cast<GuardedRecipient*>(context);
    // The flag is raised only after DetachMMIO has returned, so a call that sees it ran too late.
    if (self->detached.load()) self->late_calls.fetch_add(1);
    return 0;
  }
  static void Write(void*, u32, u32) {}
};

TEST(MMIO, DetachWaitsForCallsInFlight) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    u32 value;
    while (!stop.load()) ReadMMIO(0x7FEA0000, &value);
  });
  for (int round = 0; round < 200; ++round) {
    GuardedRecipient recipient;
    ASSERT_TRUE(AttachMMIO(1, {&recipient, GuardedRecipient::Read, GuardedRecipient::Write}));
    // Gives the reader a chance to be inside Read when the detach comes.
    std::this_thread::yield();
    DetachMMIO(1, &recipient);
    recipient.detached.store(true);
    std::this_thread::yield();
    // Checked while the recipient still exists; it is destroyed at the end of each round.
    EXPECT_EQ(recipient.late_calls.load(), 0u);
  }
  stop.store(true);
  reader.join();
}

}  // namespace
}  // namespace kiv::ppc
