// The guest kernel block against its layout, decoded field by field at an arbitrary base.
#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "kernel/kernel_block.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/objects/kernel_object.h"

namespace kiv::kernel {
namespace {

// Checks the bytes WriteKernelBlock produces, along with the TLS bitmap writer and the lookup of
// object type records. The fixture writes one block into a host buffer as if it lay at this guest
// address, and its tests read big-endian values by their offset in the block. List heads are
// expected as this base plus their own offset, so a writer that stored bare offsets would be
// caught. The last two tests call the helpers directly.
constexpr u32 kBase = 0x8A0013E0;

class KernelBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block_.fill(0xCD);  // every byte the writer owns must be written, the zero ones included
    // The count of 0 shows up as a slot size of 0 in the process at 0x188, and the 32 as 32 * 4 =
    // 128 bytes in the processes at 0x128 and 0x1E8.
    WriteKernelBlock(block_, kBase, RoundTLSSlotCount(0), RoundTLSSlotCount(32));
  }
  u32 Word(u32 offset) const { return LoadBE<u32>(block_.data() + offset); }
  u16 Half(u32 offset) const { return LoadBE<u16>(block_.data() + offset); }

  std::array<u8, kKernelBlockSize> block_{};
};

TEST_F(KernelBlockTest, ObjectTypeRecordsAreZeroWithTheirTagsInMemoryOrder) {
  const char* tags[] = {"Thrd", "Evnt", "Muta", "Sema", "Timr", "IoCp", "IoDv", "IoFl", "ObDr", "ObSl"};
  for (u32 i = 0; i < 10; ++i) {
    // A record is six zero words and a four-byte tag, 28 bytes in all. Ten of them take 280 bytes,
    // or 0x118, which is where the dispatcher header begins.
    const u32 record = i * 28;
    for (u32 word = 0; word < 6; ++word) EXPECT_EQ(Word(record + 4 * word), 0u) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block_.data() + record + 24), 4), tags[i]);
  }
}

TEST_F(KernelBlockTest, DispatcherHeaderAndEventsAndFixedWords) {
  // 0x118: signalled header whose wait list links to its own first word.
  EXPECT_EQ(block_[0x118], 1);
  EXPECT_EQ(block_[0x119] | block_[0x11A] | block_[0x11B], 0);
  EXPECT_EQ(Word(0x11C), 1u);
  // Both links hold the address of the first one, 0x8A001500 here, which is how an empty circular
  // list looks.
  EXPECT_EQ(Word(0x120), kBase + 0x120);
  EXPECT_EQ(Word(0x124), kBase + 0x120);
  EXPECT_EQ(Word(0x248), 0u);
  EXPECT_EQ(Word(0x24C), 0u);
  EXPECT_EQ(Word(0x250), 0u);  // the TLS spin lock is free
  // 0x254: the USB boot-enumeration event, signalled, its wait-list words 0 (not self-linked).
  EXPECT_EQ(block_[0x254], 1);
  EXPECT_EQ(Word(0x258), 1u);
  EXPECT_EQ(Word(0x25C), 0u);
  EXPECT_EQ(Word(0x260), 0u);
  for (u32 i = 0; i < 15; ++i) EXPECT_EQ(Word(0x264 + 4 * i), 0x80000000u + i) << i;
}

// The values in which the three process blocks differ. Fields without a member here must be the
// same in all of them.
struct ProcessExpectation {
  u32 offset;
  u32 quantum;
  std::array<u8, 4> info;
  u16 slot_size;
  u32 bitmap_word0;
  u8 type;
};

TEST_F(KernelBlockTest, ProcessBlocks) {
  const ProcessExpectation processes[] = {
      {0x128, 127, {0, 0, 0, 6}, 128, 0, 0},
      {0x188, 60, {0, 0, 0, 6}, 0, 0, 1},
      {0x1E8, 60, {2, 5, 9, 6}, 128, 0xFFFFFFFF, 2},
  };
  // The blocks are 0x60 bytes each and follow one another, so the last one ends at 0x248, where
  // the fixed part goes on.
  for (const ProcessExpectation& p : processes) {
    SCOPED_TRACE(p.offset);
    EXPECT_EQ(Word(p.offset + 0x00), 0u);
    EXPECT_EQ(Word(p.offset + 0x04), kBase + p.offset + 0x04);
    EXPECT_EQ(Word(p.offset + 0x08), kBase + p.offset + 0x04);
    EXPECT_EQ(Word(p.offset + 0x0C), p.quantum);
    EXPECT_EQ(Word(p.offset + 0x10), 0u);
    EXPECT_EQ(Word(p.offset + 0x14), 0u);
    EXPECT_EQ(std::memcmp(block_.data() + p.offset + 0x18, p.info.data(), 4), 0);
    EXPECT_EQ(Word(p.offset + 0x1C), 0x10000u);
    EXPECT_EQ(Word(p.offset + 0x20), 0u);
    EXPECT_EQ(Word(p.offset + 0x24), 0u);
    EXPECT_EQ(Word(p.offset + 0x28), 0u);
    EXPECT_EQ(Half(p.offset + 0x2C), p.slot_size);
    EXPECT_EQ(block_[p.offset + 0x2E], 0);
    EXPECT_EQ(block_[p.offset + 0x2F], p.type);
    // Slot size and bitmap are independent: the process at 0x128 has 128 bytes of slots but no bit
    // set, while the one at 0x1E8 has all 32 set.
    EXPECT_EQ(Word(p.offset + 0x30), p.bitmap_word0);
    for (u32 word = 1; word < 8; ++word) EXPECT_EQ(Word(p.offset + 0x30 + 4 * word), 0u);
    EXPECT_EQ(Word(p.offset + 0x50), 0u);
    EXPECT_EQ(Word(p.offset + 0x54), kBase + p.offset + 0x54);
    EXPECT_EQ(Word(p.offset + 0x58), kBase + p.offset + 0x54);
    EXPECT_EQ(Word(p.offset + 0x5C), 0u);
  }
}

TEST(TLSBitmapTest, FirstBitsAreTheMostSignificantOfTheFirstWord) {
  struct Case {
    u32 slots;
    std::array<u32, 8> words;
  };
  // Array elements left out are zero, so the case of 8 slots also demands seven zero words. 33
  // slots spill one bit into the top of the second word, and 1000 stop at the 256 bits the bitmap
  // has.
  const Case cases[] = {
      {0, {}},
      {8, {0xFF000000}},
      {32, {0xFFFFFFFF}},
      {33, {0xFFFFFFFF, 0x80000000}},
      {256, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
      {1000, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    std::array<u8, 32> bitmap;
    // A nonzero fill shows that words beyond the last slot are cleared and not just left alone.
    bitmap.fill(0xAA);
    WriteTLSBitmap(bitmap, c.slots);
    for (u32 word = 0; word < 8; ++word) EXPECT_EQ(LoadBE<u32>(bitmap.data() + 4 * word), c.words[word]) << c.slots;
  }
}

TEST(ObjectTypeRecordTest, KindsWithAndWithoutRecords) {
  struct Case {
    ObjectKind kind;
    std::optional<u32> offset;
  };
  // An offset is the record's place in the tag list times 28: a mutant is third, so 2 * 28 = 0x38.
  // The thread record lies at 0, a valid offset, which is why a missing record is nullopt and not
  // 0.
  const Case cases[] = {
      {ObjectKind::kEvent, 0x1C},        {ObjectKind::kSemaphore, 0x54},  {ObjectKind::kMutant, 0x38},
      {ObjectKind::kTimer, 0x70},        {ObjectKind::kFile, 0xC4},       {ObjectKind::kNotifyListener, std::nullopt},
      {ObjectKind::kIOCompletion, 0x8C}, {ObjectKind::kSymbolicLink, 0xFC}, {ObjectKind::kModule, std::nullopt},
      {ObjectKind::kThread, 0},          {ObjectKind::kHostOnly, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ObjectTypeRecordOffset(c.kind), c.offset) << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace kiv::kernel
