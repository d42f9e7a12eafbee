// The page-level memory functions of base/memory, checked against what the host kernel reports.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/endian.h"
#include "base/memory/byte_swap_copy.h"
#include "base/memory/file_mapping.h"
#include "base/memory/virtual_memory.h"
#include "support/proc_maps.h"

namespace kiv::memory {
namespace {

using test::PermissionsAt;

// A free stretch of address space: mapped once to find it, then given back.
u8* FreeAddress(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  ::munmap(p, size);
  return static_cast<u8*>(p);
}

TEST(MemoryStandin, ViewsAliasAndNeverReplaceAMapping) {
  const auto name = CreateFileMappingName("zemra_memory_");
  EXPECT_NE(name.string().find("zemra_memory_"), std::string::npos);
  RemoveStaleFileMappings("zemra_memory_");  // nothing to do, and harmless
  FileMappingHandle handle = CreateFileMappingHandle(name, 0x20000, PageAccess::kReadWrite, false);
  ASSERT_TRUE(handle);
  u8* at = FreeAddress(0x30000);
  u8* a = static_cast<u8*>(MapFileView(handle, at, 0x10000, PageAccess::kReadWrite, 0x10000));
  u8* b = static_cast<u8*>(MapFileView(handle, at + 0x10000, 0x10000, PageAccess::kReadWrite, 0x10000));
  ASSERT_EQ(a, at);
  ASSERT_EQ(b, at + 0x10000);
  a[5] = 0x42;
  EXPECT_EQ(b[5], 0x42);
  // The range is taken: a second view there is refused and the first keeps its bytes.
  EXPECT_EQ(MapFileView(handle, at, 0x10000, PageAccess::kReadWrite, 0), nullptr);
  EXPECT_EQ(MapFileView(handle, at + 0x8000, 0x10000, PageAccess::kReadWrite, 0), nullptr);
  EXPECT_EQ(a[5], 0x42);
  EXPECT_TRUE(UnmapFileView(a, 0x10000));
  EXPECT_TRUE(UnmapFileView(b, 0x10000));
  CloseFileMappingHandle(handle, name);
  EXPECT_FALSE(handle);
}

TEST(MemoryStandin, ProtectReportsTheOldAccessAndSkipsNoChanges) {
  const auto name = CreateFileMappingName("zemra_memory_");
  FileMappingHandle handle = CreateFileMappingHandle(name, 0x10000, PageAccess::kReadWrite, false);
  u8* view = static_cast<u8*>(MapFileView(handle, FreeAddress(0x10000), 0x10000, PageAccess::kReadWrite, 0));
  ASSERT_NE(view, nullptr);
  struct Step {
    u32 offset, length;
    PageAccess access, old;
    const char* first_page;
    const char* second_page;
  };
  const Step steps[] = {
      {0x0000, 0x2000, PageAccess::kReadOnly, PageAccess::kReadWrite, "r--s", "r--s"},
      {0x1000, 0x0001, PageAccess::kNoAccess, PageAccess::kReadOnly, "r--s", "---s"},  // whole pages
      {0x0800, 0x1000, PageAccess::kReadWrite, PageAccess::kReadOnly, "rw-s", "rw-s"},
      {0x0000, 0x2000, PageAccess::kReadWrite, PageAccess::kReadWrite, "rw-s", "rw-s"},
  };
  for (const Step& s : steps) {
    PageAccess old = PageAccess::kNoAccess;
    ASSERT_TRUE(Protect(view + s.offset, s.length, s.access, &old));
    EXPECT_EQ(old, s.old);
    EXPECT_EQ(PermissionsAt(view), s.first_page);
    EXPECT_EQ(PermissionsAt(view + 0x1000), s.second_page);
    EXPECT_EQ(QueryAccess(view + 0x1000), s.access);
  }
  // Memory nobody tracks is refused rather than guessed at.
  u8* elsewhere = FreeAddress(0x1000);
  EXPECT_FALSE(Protect(elsewhere, 0x1000, PageAccess::kReadOnly));
  EXPECT_FALSE(Protect(view + 0xF000, 0x2000, PageAccess::kReadOnly));  // runs past the view
  EXPECT_FALSE(Protect(view, 0, PageAccess::kReadOnly));
  UnmapFileView(view, 0x10000);
  CloseFileMappingHandle(handle, name);
}

TEST(MemoryStandin, FixedAllocationsOutsideViews) {
  u8* at = FreeAddress(0x40000);
  // A reservation takes fresh, inaccessible memory exactly there; commit alone is refused.
  EXPECT_EQ(AllocFixed(at, 0x1000, AllocationType::kCommit, PageAccess::kReadWrite), nullptr);
  ASSERT_EQ(AllocFixed(at, 0x40000, AllocationType::kReserve, PageAccess::kReadWrite), at);
  EXPECT_EQ(PermissionsAt(at), "---p");
  // Committing inside it grants access; the same range again is free of system calls and of change.
  ASSERT_EQ(AllocFixed(at + 0x10000, 0x10000, AllocationType::kCommit, PageAccess::kReadWrite), at + 0x10000);
  EXPECT_EQ(PermissionsAt(at + 0x10000), "rw-p");
  at[0x10000] = 7;
  ASSERT_EQ(AllocFixed(at + 0x10000, 0x10000, AllocationType::kCommit, PageAccess::kReadWrite), at + 0x10000);
  EXPECT_EQ(at[0x10000], 7);
  // A second reservation over it, or overlapping it, never replaces it.
  EXPECT_EQ(AllocFixed(at - 0x1000, 0x2000, AllocationType::kReserve, PageAccess::kNoAccess), nullptr);
  EXPECT_EQ(AllocFixed(at + 0x3F000, 0x2000, AllocationType::kReserve, PageAccess::kNoAccess), nullptr);
  // Decommit drops the access and the bytes; release needs the allocation's start.
  EXPECT_TRUE(DeallocFixed(at + 0x10000, 0x10000, DeallocationType::kDecommit));
  EXPECT_EQ(PermissionsAt(at + 0x10000), "---p");
  EXPECT_FALSE(DeallocFixed(at + 0x1000, 0, DeallocationType::kRelease));
  EXPECT_TRUE(DeallocFixed(at, 0, DeallocationType::kRelease));
  EXPECT_EQ(PermissionsAt(at), "");
  EXPECT_FALSE(DeallocFixed(at, 0, DeallocationType::kRelease));

  // Injected failures stand in for a host out of memory.
  FailAllocFixedForTesting(1);
  EXPECT_EQ(AllocFixed(at, 0x1000, AllocationType::kReserve, PageAccess::kNoAccess), nullptr);
  ASSERT_EQ(AllocFixed(at, 0x1000, AllocationType::kReserve, PageAccess::kNoAccess), at);
  EXPECT_TRUE(DeallocFixed(at, 0, DeallocationType::kRelease));
}

TEST(MemoryStandin, PageSizes) {
  EXPECT_EQ(GetPageSize(), static_cast<u32>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(GetAllocationGranularity(), GetPageSize());
  OverridePageSizeForTesting(0x10000);
  EXPECT_EQ(GetPageSize(), 0x10000u);
  OverridePageSizeForTesting(0);
  EXPECT_EQ(GetPageSize(), static_cast<u32>(::sysconf(_SC_PAGESIZE)));
}

TEST(MemoryStandin, ByteSwappingCopies) {
  alignas(8) u8 source[40];
  for (int i = 0; i < 40; ++i) source[i] = static_cast<u8>(i + 1);
  struct Case {
    void (*copy)(void*, const void*, size_t);
    size_t unit;
    size_t source_offset;
  };
  const Case cases[] = {
      {copy_and_swap_16_aligned, 2, 0},   {copy_and_swap_32_aligned, 4, 0},   {copy_and_swap_64_aligned, 8, 0},
      {copy_and_swap_16_unaligned, 2, 1}, {copy_and_swap_32_unaligned, 4, 3}, {copy_and_swap_64_unaligned, 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    alignas(8) u8 dest[41] = {};
    const size_t count = 4;
    c.copy(dest + (c.source_offset ? 1 : 0), source + c.source_offset, count);
    for (size_t u = 0; u < count; ++u) {
      for (size_t b = 0; b < c.unit; ++b) {
        EXPECT_EQ(dest[(c.source_offset ? 1 : 0) + u * c.unit + b], source[c.source_offset + u * c.unit + c.unit - 1 - b]);
      }
    }
    EXPECT_EQ(dest[(c.source_offset ? 1 : 0) + count * c.unit], 0);  // nothing past the count
  }
  // In place, and against the endian helpers.
  alignas(4) u32 words[3] = {0x11223344, 0xAABBCCDD, 0x01020304};
  copy_and_swap_32_aligned(words, words, 3);
  EXPECT_EQ(words[1], ByteSwap(0xAABBCCDDu));
  EXPECT_EQ(LoadBE<u32>(&words[2]), 0x01020304u);
}

}  // namespace
}  // namespace kiv::memory
