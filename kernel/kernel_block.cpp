/*
 * Builds the kernel block in host memory as big-endian words. WriteKernelBlock clears everything
 * before the fixed words, then fills in the type tags, the dispatcher header, three process blocks
 * driven by a table, the USB event and the fixed words. Pointers inside the block are computed
 * from the guest base, so the bytes are right only at that guest address.
 */
#include "kernel/kernel_block.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "kernel/objects/kernel_object.h"

namespace kiv::kernel {
namespace {

// Pool tags, stored as their characters in memory order.
constexpr char kObjectTypeTags[kObjectTypeRecordCount][5] = {"Thrd", "Evnt", "Muta", "Sema", "Timr",
                                                             "IoCp", "IoDv", "IoFl", "ObDr", "ObSl"};

// What differs between the three process blocks; `type` is stored in the block and also selects
// which slot count applies.
struct ProcessInitialValues {
  u32 offset;
  u32 quantum;
  u8 info[4];
  u8 type;
  bool has_slots;  // the idle process has a slot size but no slots
};

constexpr ProcessInitialValues kProcesses[] = {
    {kIdleProcessOffset, 127, {0, 0, 0, 6}, 0, false},
    {kTitleProcessBlockOffset, 60, {0, 0, 0, 6}, 1, true},
    {kSystemProcessOffset, 60, {2, 5, 9, 6}, 2, true},
};

// A list head whose two words point at its own first word.
void WriteSelfLinkedList(u8* block, u32 guest_base, u32 offset) noexcept {
  // Both words hold a guest address, not a host one, and a list that points at itself is empty.
  // For a base of 0x30000000 and offset 0x12C, both become 0x3000012C.
  StoreBE<u32>(block + offset, guest_base + offset);
  StoreBE<u32>(block + offset + 4, guest_base + offset);
}

}  // namespace

// The multipliers are indexes into kObjectTypeTags, so the two orders must stay in step: a file
// gives 7 * 28 = 196, the "IoFl" record. Records 6 and 8 are written too, but no kind maps to
// them.
std::optional<u32> ObjectTypeRecordOffset(ObjectKind kind) noexcept {
  switch (kind) {
    case ObjectKind::kThread: return 0 * kObjectTypeRecordSize;
    case ObjectKind::kEvent: return 1 * kObjectTypeRecordSize;
    case ObjectKind::kMutant: return 2 * kObjectTypeRecordSize;
    case ObjectKind::kSemaphore: return 3 * kObjectTypeRecordSize;
    case ObjectKind::kTimer: return 4 * kObjectTypeRecordSize;
    case ObjectKind::kIOCompletion: return 5 * kObjectTypeRecordSize;
    case ObjectKind::kFile: return 7 * kObjectTypeRecordSize;
    case ObjectKind::kSymbolicLink: return 9 * kObjectTypeRecordSize;
    default: return std::nullopt;
  }
}

void WriteTLSBitmap(std::span<u8, 32> bitmap, u32 slots) noexcept {
  slots = std::min<u32>(slots, 256);
  for (u32 word = 0; word < 8; ++word) {
    const u32 first = word * 32;
    u32 value = 0;
    if (slots >= first + 32) {
      value = 0xFFFFFFFFu;
    } else if (slots > first) {
      // The shift is between 1 and 31 here, as full and empty words are handled apart. With 40
      // slots, word 1 gets ~(0xFFFFFFFF >> 8) = 0xFF000000.
      value = ~(0xFFFFFFFFu >> (slots - first));
    }
    StoreBE<u32>(bitmap.data() + word * 4, value);
  }
}

void WriteKernelBlock(std::span<u8, kKernelBlockSize> block, u32 guest_base, u32 title_slots,
                      u32 system_slots) noexcept {
  u8* const b = block.data();
  std::memset(b, 0, kFixedWordsOffset);

  for (u32 i = 0; i < kObjectTypeRecordCount; ++i) {
    // The tag fills the last four of the record's 28 bytes; the others stay zero.
    std::memcpy(b + i * kObjectTypeRecordSize + 24, kObjectTypeTags[i], 4);
  }

  // A signalled dispatcher header with an empty wait list.
  b[kKernelBlockHeaderOffset] = 1;
  StoreBE<u32>(b + kKernelBlockHeaderOffset + 4, 1);
  WriteSelfLinkedList(b, guest_base, kKernelBlockHeaderOffset + 8);

  for (const ProcessInitialValues& process : kProcesses) {
    u8* const p = b + process.offset;
    WriteSelfLinkedList(b, guest_base, process.offset + kProcessThreadListOffset);
    StoreBE<u32>(p + kProcessQuantumOffset, process.quantum);
    std::memcpy(p + kProcessInfoBytesOffset, process.info, 4);
    StoreBE<u32>(p + kProcessKernelStackSizeOffset, 0x10000);
    u32 slots = 32;  // the idle process: the slot size of 32 slots and none marked
    if (process.has_slots) slots = process.type == 1 ? title_slots : system_slots;
    // The size is in bytes at four per slot, so 64 slots give 256. It fills 0x2C and 0x2D, clear
    // of the type byte at 0x2F.
    StoreBE<u16>(p + kProcessTLSSlotSizeOffset, static_cast<u16>(4 * slots));
    p[kProcessTypeOffset] = process.type;
    WriteTLSBitmap(std::span<u8, 32>(p + kProcessTLSBitmapOffset, 32), process.has_slots ? slots : 0);
    WriteSelfLinkedList(b, guest_base, process.offset + kProcessSecondListOffset);
  }

  // The USB boot-enumeration-done event: signalled, its wait-list words left 0.
  b[kUsbBootEnumerationEventOffset] = 1;
  StoreBE<u32>(b + kUsbBootEnumerationEventOffset + 4, 1);

  // The words run from 0x80000000 to 0x8000000E and end exactly at the block's end: 0x264 + 15 * 4
  // = 0x2A0. The memset can therefore stop where they begin.
  for (u32 i = 0; i < kFixedWordCount; ++i) StoreBE<u32>(b + kFixedWordsOffset + 4 * i, 0x80000000u + i);
}

}  // namespace kiv::kernel
