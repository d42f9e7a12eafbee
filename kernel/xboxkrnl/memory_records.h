/*
 * Lays out three records byte for byte as the guest sees them, with big-endian words and a
 * kGuestLayout mark on each type. The asserts after a record stop the build when a field moves or
 * the size changes, so a new or reordered field has to match the guest's layout.
 */
#pragma once
// Guest records of the memory exports: the region description of NtQueryVirtualMemory, the memory
// statistics of MmQueryStatistics and the header in front of a small pool block.
#include <cstddef>

#include "base/endian.h"
#include "base/types.h"

namespace kiv::kernel::xboxkrnl {

// Seven words without padding, 7 x 4 = 28 bytes.
struct X_MEMORY_BASIC_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u32> base_address;
  be<u32> allocation_base;
  be<u32> allocation_protect;
  be<u32> region_size;
  be<u32> state;
  be<u32> protect;
  be<u32> type;
};
KIV_ASSERT_OFFSET(X_MEMORY_BASIC_INFORMATION, allocation_base, 0x04);
KIV_ASSERT_OFFSET(X_MEMORY_BASIC_INFORMATION, allocation_protect, 0x08);
KIV_ASSERT_OFFSET(X_MEMORY_BASIC_INFORMATION, region_size, 0x0C);
KIV_ASSERT_OFFSET(X_MEMORY_BASIC_INFORMATION, state, 0x10);
KIV_ASSERT_OFFSET(X_MEMORY_BASIC_INFORMATION, protect, 0x14);
KIV_ASSERT_OFFSET(X_MEMORY_BASIC_INFORMATION, type, 0x18);
static_assert(sizeof(X_MEMORY_BASIC_INFORMATION) == 28);

// As in the NT memory API, commit, reserve and free are values of the state word and private is a
// value of the type word. Each is a single bit of its own.
inline constexpr u32 kMemCommit = 0x1000;
inline constexpr u32 kMemReserve = 0x2000;
inline constexpr u32 kMemFree = 0x10000;
inline constexpr u32 kMemPrivate = 0x20000;

// The eleven title words and the eleven system words run in the same order, so a system field lies
// 0x2C bytes after its title twin: title_available_pages is at 0x0C, system_available_pages at
// 0x38.
struct X_MM_STATISTICS {
  static constexpr bool kGuestLayout = true;
  be<u32> length;
  be<u32> total_physical_pages;
  be<u32> kernel_pages;
  be<u32> title_available_pages;
  be<u32> title_total_virtual_memory_bytes;
  be<u32> title_reserved_virtual_memory_bytes;
  be<u32> title_physical_pages;
  be<u32> title_pool_pages;
  be<u32> title_stack_pages;
  be<u32> title_image_pages;
  be<u32> title_heap_pages;
  be<u32> title_virtual_pages;
  be<u32> title_page_table_pages;
  be<u32> title_cache_pages;
  be<u32> system_available_pages;
  be<u32> system_total_virtual_memory_bytes;
  be<u32> system_reserved_virtual_memory_bytes;
  be<u32> system_physical_pages;
  be<u32> system_pool_pages;
  be<u32> system_stack_pages;
  be<u32> system_image_pages;
  be<u32> system_heap_pages;
  be<u32> system_virtual_pages;
  be<u32> system_page_table_pages;
  be<u32> system_cache_pages;
  be<u32> highest_physical_page;
};
KIV_ASSERT_OFFSET(X_MM_STATISTICS, title_available_pages, 0x0C);
KIV_ASSERT_OFFSET(X_MM_STATISTICS, title_reserved_virtual_memory_bytes, 0x14);
KIV_ASSERT_OFFSET(X_MM_STATISTICS, title_pool_pages, 0x1C);
KIV_ASSERT_OFFSET(X_MM_STATISTICS, title_stack_pages, 0x20);
KIV_ASSERT_OFFSET(X_MM_STATISTICS, title_cache_pages, 0x34);
KIV_ASSERT_OFFSET(X_MM_STATISTICS, system_available_pages, 0x38);
KIV_ASSERT_OFFSET(X_MM_STATISTICS, highest_physical_page, 0x64);
// 26 words of 4 bytes; highest_physical_page at 0x64 is the last.
static_assert(sizeof(X_MM_STATISTICS) == 104);

// The reserved bytes hold magic at byte 2 and bring tag to a 4-byte boundary.
struct X_POOL_HEADER {
  static constexpr bool kGuestLayout = true;
  u8 reserved0[2];
  u8 magic;  // 0xAA
  u8 reserved3;
  be<u32> tag;
};
KIV_ASSERT_OFFSET(X_POOL_HEADER, magic, 2);
KIV_ASSERT_OFFSET(X_POOL_HEADER, tag, 4);
static_assert(sizeof(X_POOL_HEADER) == 8);

inline constexpr u8 kPoolHeaderMagic = 0xAA;

}  // namespace kiv::kernel::xboxkrnl
