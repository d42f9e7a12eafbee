/*
 * Builds real guest address spaces and checks them from both sides: what the heaps report about a
 * guest address, and what the host has mapped there. Most tests make their own space and let it go
 * at the end of a scope, so that a later space, or a check for leftovers, starts from a free
 * range. Aliases are tested by writing through one address and reading through another, and access
 * rights by looking up the process's own mappings. The rest covers refused start-up, the guard
 * behind the views, and the function tables that sit directly after an image. Tests that check log
 * text create the capture sink before the call that logs.
 */
#include "kernel/memory/address_space.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/memory/virtual_memory.h"
#include "support/proc_maps.h"
#include "support/scoped_memory_setting.h"

namespace kiv::kernel {
namespace {

using test::MemorySetting;
using test::PermissionsAt;
using test::ScopedMemorySetting;

// A failed Initialize is recorded but does not stop the caller, because the ASSERT macros cannot
// be used in a function that returns a value.
std::unique_ptr<GuestAddressSpace> MakeAddressSpace() {
  auto space = std::make_unique<GuestAddressSpace>();
  EXPECT_TRUE(space->Initialize());
  return space;
}

// Matches any part of a mapping's name, since the tests know only the prefix of the backing file's
// name.
bool AnyMappingNamed(const char* needle) {
  for (const auto& e : test::ReadProcMaps()) {
    if (e.name.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(GuestAddressSpace, EveryAliasShowsTheSameBytes) {
  auto space = MakeAddressSpace();
  u8* const vm = space->GetVirtualMembase();
  u8* const pm = space->GetPhysicalMembase();
  // The plain physical range starts 4 GiB after the virtual base, right behind everything a 32-bit
  // guest address can reach.
  ASSERT_EQ(pm, vm + 0x1'0000'0000);

  // The image heaps alias each other.
  vm[0x80001000] = 0x5A;
  EXPECT_EQ(vm[0x90001000], 0x5A);
  vm[0x9FFFFFFF] = 0x3C;
  EXPECT_EQ(vm[0x8FFFFFFF], 0x3C);

  // Physical P shows at the plain physical range, the three views and, below 16 MiB, view 3.
  struct Case {
    u32 physical;
    bool in_low_window;
  };
  // 0x00FFFFFF and 0x01000000 lie on either side of the 16 MiB limit. The lowest case stays above
  // 0x1000 because the 0xE0000000 view does not show the first 4 KiB of physical memory.
  const Case cases[] = {{0x2000, true}, {0x00FFFFFF, true}, {0x01000000, false}, {0x1FCFFFFF, false}};
  u8 value = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.physical);
    pm[c.physical] = value;
    EXPECT_EQ(vm[0xA0000000u + c.physical], value);
    EXPECT_EQ(vm[0xC0000000u + c.physical], value);
    // This view is shifted by one 4 KiB page: physical 0x2000 appears at 0xE0001000.
    EXPECT_EQ(vm[0xE0000000u + c.physical - 0x1000], value);
    if (c.in_low_window) {
      EXPECT_EQ(vm[0x7F000000u + c.physical], value);
    }
    // And the other way round: a write through a view reaches physical memory.
    vm[0xC0000000u + c.physical] = static_cast<u8>(value + 1);
    EXPECT_EQ(pm[c.physical], value + 1);
    // The step of two skips the value just written through the view, so no case can pass on a byte
    // value used by an earlier one.
    value += 2;
  }
  // The 0xE0000000 view runs 4 KiB past physical memory, into the file's spare tail.
  vm[0xFFFFFFFF] = 0x77;
  EXPECT_EQ(vm[0xFFFFFFFF], 0x77);
  // Virtual memory aliases nothing.
  vm[0x00100000] = 0x11;
  // Physical 0x00100000 is not written by this test, so it would be nonzero only if the virtual
  // write had reached it.
  EXPECT_EQ(pm[0x00100000], 0);
}

TEST(GuestAddressSpace, LookupBoundaries) {
  auto space = MakeAddressSpace();
  struct Case {
    u32 address;
    u32 heap_base;  // 0xFFFFFFFF: no heap
    // Here 0xFFFFFFFF means that the address has no physical counterpart.
    u32 physical;
  };
  // The rows probe the first and last addresses of the heaps and the gaps between them. In the
  // 0xE0000000 view the shift shows in the result: 0xFFCFFFFF is offset 0x1FCFFFFF, plus 0x1000
  // gives 0x1FD00FFF.
  const Case cases[] = {
      {0x00000000, 0x00000000, 0xFFFFFFFF}, {0x3FFFFFFF, 0x00000000, 0xFFFFFFFF},
      {0x40000000, 0x40000000, 0xFFFFFFFF}, {0x7EFFFFFF, 0x40000000, 0xFFFFFFFF},
      {0x7F000000, 0xFFFFFFFF, 0xFFFFFFFF}, {0x7FC80000, 0xFFFFFFFF, 0xFFFFFFFF},
      {0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {0x80000000, 0x80000000, 0xFFFFFFFF},
      {0x8FFFFFFF, 0x80000000, 0xFFFFFFFF}, {0x90000000, 0x90000000, 0xFFFFFFFF},
      {0x9FFFFFFF, 0x90000000, 0xFFFFFFFF}, {0xA0000000, 0xA0000000, 0x00000000},
      {0xA0001234, 0xA0000000, 0x00001234}, {0xBFFFFFFF, 0xA0000000, 0x1FFFFFFF},
      {0xC0000000, 0xC0000000, 0x00000000}, {0xDFFFFFFF, 0xC0000000, 0x1FFFFFFF},
      {0xE0000000, 0xE0000000, 0x00001000}, {0xFFCFFFFF, 0xE0000000, 0x1FD00FFF},
      {0xFFD00000, 0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    const BaseHeap* heap = space->LookupHeap(c.address);
    if (c.heap_base == 0xFFFFFFFF) {
      EXPECT_EQ(heap, nullptr);
      // The answer follows the heaps, not the host: 0x7F000000 has no heap and counts as unmapped,
      // although the low physical window can be read and written there.
      EXPECT_FALSE(space->IsAddressMapped(c.address));
    } else {
      ASSERT_NE(heap, nullptr);
      EXPECT_EQ(heap->GetHeapBase(), c.heap_base);
      EXPECT_TRUE(space->IsAddressMapped(c.address));
    }
    EXPECT_EQ(space->GetPhysicalAddress(c.address), c.physical);
  }

  struct TypeCase {
    bool physical;
    u32 page_size;
    u32 heap_base;
  };
  // A page size selects the heap by range, not by exact match: 0x1000 still gets a 4 KiB heap,
  // while 0x1001 already moves on to the next larger one.
  const TypeCase by_type[] = {{true, 0x1000, 0xE0000000},  {true, 0x1001, 0xA0000000},
                              {true, 0x10000, 0xA0000000}, {true, 0x1000000, 0xC0000000},
                              {false, 0, 0x00000000},      {false, 0x1000, 0x00000000},
                              {false, 0x1001, 0x40000000}, {false, 0x10000, 0x40000000}};
  for (const TypeCase& c : by_type) {
    EXPECT_EQ(space->LookupHeapByType(c.physical, c.page_size)->GetHeapBase(), c.heap_base)
        << c.physical << " " << c.page_size;
  }
  // Null maps to guest address 0, which is also the guest address of the membase itself, so the
  // result alone cannot tell the two apart.
  EXPECT_EQ(space->HostToGuestVirtual(nullptr), 0u);
  EXPECT_EQ(space->HostToGuestVirtual(space->GetVirtualMembase() + 0x82000010), 0x82000010u);
}

TEST(GuestAddressSpace, StateAfterInitialize) {
  auto space = MakeAddressSpace();
  u8* const vm = space->GetVirtualMembase();
  EXPECT_EQ(LoadBE<u32>(vm + 0x8000001C), 0x2A6E3F38u);

  HeapAllocation info{};
  ASSERT_TRUE(space->LookupHeap(0x80000000)->QueryRegionInfo(0x80000000, &info));
  EXPECT_EQ(info.allocation_base, 0x80000000u);
  EXPECT_EQ(info.allocation_size, 0x40000u);
  // State 3 is a committed region, 0 a free one, and the 1 expected further down is neither.
  // Protection 3 is read and write.
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(info.protect, 3u);

  VirtualHeap* physical = space->GetPhysicalHeap();
  for (u32 p : {0x1FCB0000u, 0x1FEFF000u, 0x1FFEF000u, 0x1FFF0000u, 0x1FFFF000u}) {
    ASSERT_TRUE(physical->QueryRegionInfo(p, &info));
    EXPECT_EQ(info.state, 1u) << std::hex << p;
  }
  // The page directly below 0x1FCB0000 is free, which pins down where the range set aside at
  // start-up begins.
  ASSERT_TRUE(physical->QueryRegionInfo(0x1FCAF000, &info));
  EXPECT_EQ(info.state, 0u);
  ASSERT_TRUE(physical->QueryRegionInfo(0x00000000, &info));
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(info.allocation_size, 0x1000000u);
  ASSERT_TRUE(space->LookupHeap(0xC0000000)->QueryRegionInfo(0xC0000000, &info));
  EXPECT_EQ(info.state, 3u);
  ASSERT_TRUE(space->LookupHeap(0xBFCB0000)->QueryRegionInfo(0xBFCB0000, &info));
  EXPECT_EQ(info.state, 1u);
  // Seen through the 0xA0000000 view, the region starts at physical 0x1FCB0000 and its 0x340000
  // bytes end at 0x1FFF0000.
  EXPECT_EQ(info.allocation_size, 0x340000u);

  // Start-up allocations are never charged.
  EXPECT_EQ(space->GetTitlePages(), 0u);
  // The MMIO windows have no host access; the memory around them does.
  EXPECT_EQ(PermissionsAt(vm + 0x7FC80000), "---s");
  // The last byte of the window and, below, the first byte after it show that exactly 64 KiB lose
  // their access. The trailing s marks a shared mapping.
  EXPECT_EQ(PermissionsAt(vm + 0x7FC8FFFF), "---s");
  EXPECT_EQ(PermissionsAt(vm + 0x7FEA0000), "---s");
  EXPECT_EQ(PermissionsAt(vm + 0x7FC90000), "rw-s");
  // The guard behind the views reaches B + 0x3'0000'0000 and is inaccessible.
  EXPECT_EQ(space->GetGuardBegin(), vm + 0x1'2000'0000);
  // The guard starts where 4 GiB of virtual and 512 MiB of physical range end, at offset
  // 0x1'2000'0000.
  EXPECT_EQ(space->GetGuardEnd(), vm + 0x3'0000'0000);
  const auto guard = test::FindMapping(space->GetGuardBegin());
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->permissions, "---p");
  // One single mapping has to reach the end, so the guard has no hole.
  EXPECT_EQ(guard->end, reinterpret_cast<uintptr_t>(vm + 0x3'0000'0000));
  // The backing file carries the system's prefix.
  const auto view = test::FindMapping(vm);
  ASSERT_TRUE(view);
  EXPECT_NE(view->name.find("zemra_memory_"), std::string::npos);
}

TEST(GuestAddressSpace, ProtectZeroDecidesTheFirst64KiB) {
  for (const bool protect_zero : {true, false}) {
    SCOPED_TRACE(protect_zero);
    // Must be set before the space is built, because Initialize decides the access of these pages.
    ScopedMemorySetting setting(MemorySetting::kProtectZero, protect_zero);
    auto space = MakeAddressSpace();
    HeapAllocation info{};
    ASSERT_TRUE(space->LookupHeap(0)->QueryRegionInfo(0, &info));
    EXPECT_EQ(info.state, 3u);
    EXPECT_EQ(info.allocation_size, 0x10000u);
    // Only the protection depends on the setting; the 64 KiB are committed either way.
    EXPECT_EQ(info.protect, protect_zero ? 0u : 3u);
    const char* expected = protect_zero ? "---s" : "rw-s";
    EXPECT_EQ(PermissionsAt(space->GetVirtualMembase()), expected);
    EXPECT_EQ(PermissionsAt(space->GetVirtualMembase() + 0xFFFF), expected);
    EXPECT_EQ(PermissionsAt(space->GetVirtualMembase() + 0x10000), "rw-s");
  }
}

TEST(GuestAddressSpace, BaseSearchSkipsWhatTheHostMapped) {
  u8* first_base = nullptr;
  {
    auto space = MakeAddressSpace();
    // This space serves only to learn which base the search picks; its destruction frees the range
    // for the blocker.
    first_base = space->GetVirtualMembase();
  }
  // Something of the host's now sits where the image views of the first base would go.
  void* blocker_at = first_base + 0x80000000;
  void* blocker = ::mmap(blocker_at, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                         -1, 0);
  // The flag makes mmap fail rather than replace an existing mapping, but a kernel that does not
  // know it may choose another address, so the result is compared with the one asked for.
  ASSERT_EQ(blocker, blocker_at);
  std::memset(blocker, 0xA5, 4096);
  {
    auto space = MakeAddressSpace();
    EXPECT_NE(space->GetVirtualMembase(), first_base);
    EXPECT_GT(space->GetVirtualMembase(), first_base);
    // A view mapped over the blocker, even for a moment, would have replaced these bytes.
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(static_cast<u8*>(blocker)[i], 0xA5);
  }
  // Nothing of a given-up candidate stays mapped around the blocker.
  const auto entry = test::FindMapping(blocker);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->begin, reinterpret_cast<uintptr_t>(blocker));
  EXPECT_EQ(PermissionsAt(first_base), "");
  ::munmap(blocker, 4096);
}

TEST(GuestAddressSpace, DestructionLeavesNothingMapped) {
  u8* base = nullptr;
  {
    auto space = MakeAddressSpace();
    base = space->GetVirtualMembase();
    // Proves that the name search finds a live space, without which the negative check after the
    // scope would mean nothing.
    EXPECT_TRUE(AnyMappingNamed("zemra_memory_"));
    EXPECT_EQ(GuestAddressSpace::Current(), space.get());
  }
  EXPECT_FALSE(AnyMappingNamed("zemra_memory_"));
  // The guard is a private mapping and not a view of the backing file, so it is looked up by
  // address.
  EXPECT_EQ(PermissionsAt(base + 0x1'2000'0000), "");
  EXPECT_EQ(GuestAddressSpace::Current(), nullptr);
}

TEST(GuestAddressSpace, RefusesLargerHostPages) {
  log::CaptureSink sink;
  memory::OverridePageSizeForTesting(0x4000);
  {
    GuestAddressSpace space;
    EXPECT_FALSE(space.Initialize());
    EXPECT_EQ(space.GetVirtualMembase(), nullptr);
  }
  // The override holds for the whole process, so it is cleared before any later test builds a
  // space.
  memory::OverridePageSizeForTesting(0);
  EXPECT_TRUE(sink.Contains(
      "The host page size is 0x4000, which does not match how this build applies the 0xE0000000 view offset. "
      "Rebuild with the CMake option KIV_PHYSICAL_OFFSET_IN_CODE ON."));
  EXPECT_FALSE(AnyMappingNamed("zemra_memory_"));
}

TEST(GuestAddressSpace, AnUninitialisedSpaceRefusesAllocations) {
  log::CaptureSink sink;
  GuestAddressSpace space;
  EXPECT_EQ(space.SystemHeapAlloc(0x100, 0, 0), 0u);
  EXPECT_EQ(space.SystemHeapAlloc(0x100, 0, 2), 0u);
  EXPECT_EQ(space.AllocPhysical(0x1000, 0x1000, 3, 0, 0xFFFFFFFF, 0), 0u);
  // There is no result to compare: the call only has to return without touching memory that was
  // never mapped.
  space.SystemHeapFree(0x30000000, nullptr);
  EXPECT_FALSE(space.InitializeFunctionTable(0x82010000, 0x1000, 0x82000000, 0x10000));
}

// Globals, because a lambda that serves as a signal handler cannot capture anything.
u8* g_guard_begin;
u8* g_guard_end;

// Writes at `from` + 0xFFFFFFFF + 0xFFFFFFFF and reports where the fault hit.
void TouchFarPast(u8* from) {
  struct sigaction action {};
  action.sa_flags = SA_SIGINFO;
  action.sa_sigaction = [](int, siginfo_t* info, void*) {
    auto* at = static_cast<u8*>(info->si_addr);
    // Only write and _exit are used to report and leave, as both may be called from a signal
    // handler. The exit code tells a handled fault from death by the signal.
    const char* text = at >= g_guard_begin && at < g_guard_end ? "fault inside the guard\n" : "fault elsewhere\n";
    (void)!::write(2, text, std::strlen(text));
    ::_exit(3);
  };
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
  *reinterpret_cast<volatile u8*>(from + (u64{0xFFFFFFFF} + 0xFFFFFFFF)) = 1;
}

TEST(GuestAddressSpaceDeathTest, LengthsPastTheViewsFaultInTheGuard) {
  // In this style the child runs the test again from its start, so it builds its own space and
  // fills the guard globals itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto space = MakeAddressSpace();
  g_guard_begin = space->GetGuardBegin();
  g_guard_end = space->GetGuardEnd();
  // Two lengths of 0xFFFFFFFF reach offset 0x1'FFFF'FFFE from the virtual base, past the guard's
  // start at 0x1'2000'0000.
  EXPECT_EXIT(TouchFarPast(space->GetVirtualMembase()), ::testing::ExitedWithCode(3), "fault inside the guard");
  // From the physical base the same sum ends at 0x2'FFFF'FFFE, just below the guard's end at
  // 0x3'0000'0000. This is the case that sets how large the guard must be.
  EXPECT_EXIT(TouchFarPast(space->GetPhysicalMembase()), ::testing::ExitedWithCode(3), "fault inside the guard");
}

#if KIV_DEBUG
// The unchecked byte operations trust their callers, but not with a range that leaves its heap.
TEST(GuestAddressSpaceDeathTest, DebugBuildsCheckTheTrustedByteOperationsStayInOneHeap) {
  auto space = MakeAddressSpace();
  // 0x3FFFFFF0 plus 0x20 ends at 0x40000010, inside the next heap. Both ends are valid guest
  // memory, yet the range is refused.
  EXPECT_DEATH(space->Zero(0x3FFFFFF0, 0x20), "check failed: unchecked guest zero of 0x3FFFFFF0 length 32 leaves its heap");
  EXPECT_DEATH(space->Fill(0x7F000000, 4, 1), "check failed: unchecked guest fill of 0x7F000000 length 4 leaves its heap");
  // The destination is fine here; the message names the source, which lies above the last heap.
  EXPECT_DEATH(space->Copy(0x40000000, 0xFFFFFFF0, 0x20), "check failed: unchecked guest copy of 0xFFFFFFF0 length 32");
  space->Copy(0x40000000, 0x40001000, 0x20);  // unallocated pages still lie in the heap
}
#endif

TEST(GuestAddressSpace, FunctionTables) {
  log::CaptureSink sink;
  auto space = MakeAddressSpace();
  // An image at 0x82000000 of 0x100000 bytes, code 0x82010000 + 0x40000: the table sits right after it.
  const u32 code_base = 0x82010000;
  const u32 code_size = 0x40000;
  ASSERT_TRUE(space->InitializeFunctionTable(code_base, code_size, 0x82000000, 0x100000));
  EXPECT_TRUE(sink.Contains(
      "Initializing function table at 82100000, size 000A0000 for code 82010000-82050000 (+00010000 thunk reserve)"));
  HeapAllocation info{};
  ASSERT_TRUE(space->LookupHeap(0x82100000)->QueryRegionInfo(0x82100000, &info));
  EXPECT_EQ(info.state, 3u);
  // Each 4-byte guest instruction has an 8-byte host pointer, so the table is twice the code plus
  // its reserve: (0x40000 + 0x10000) * 2 = 0xA0000.
  EXPECT_EQ(info.allocation_size, 0xA0000u);

  auto fn_a = +[](ppc::PPCContext&, u8*) {};
  auto fn_b = +[](ppc::PPCContext&, u8*) {};
  u8* const vm = space->GetVirtualMembase();
  // Reads the table directly at twice the code offset, so the layout is checked and not just the
  // setter's answer.
  const auto entry = [&](u32 guest) {
    uintptr_t v;
    std::memcpy(&v, vm + 0x82100000 + 2 * u64{guest - code_base}, sizeof(v));
    return v;
  };
  EXPECT_TRUE(space->SetFunction(code_base, fn_a));
  EXPECT_EQ(entry(code_base), reinterpret_cast<uintptr_t>(fn_a));
  EXPECT_TRUE(space->SetFunction(code_base + code_size + 0xFFFC, fn_b));  // last thunk-reserve slot
  // Offset 0x4FFFC doubled is 0x9FFF8, the last eight bytes of the 0xA0000-byte table.
  EXPECT_EQ(entry(code_base + code_size + 0xFFFC), reinterpret_cast<uintptr_t>(fn_b));
  EXPECT_FALSE(space->SetFunction(code_base + code_size + 0x10000, fn_a));  // one past the reserve
  EXPECT_FALSE(space->SetFunction(code_base - 4, fn_a));
  EXPECT_FALSE(space->SetFunction(code_base + 2, fn_a));  // would straddle two entries
  // The refused calls must not have changed the first entry, which the one at code_base + 2 would
  // have partly overwritten.
  EXPECT_EQ(entry(code_base), reinterpret_cast<uintptr_t>(fn_a));

  // A table is found by its exact code base; another address within the same code does not name
  // it.
  EXPECT_FALSE(space->DestroyFunctionTable(code_base + 0x1000));
  EXPECT_TRUE(space->DestroyFunctionTable(code_base));
  EXPECT_TRUE(sink.Contains("Destroying function table at 82100000, size 000A0000 for code 82010000-82050000"));
  ASSERT_TRUE(space->LookupHeap(0x82100000)->QueryRegionInfo(0x82100000, &info));
  EXPECT_EQ(info.state, 0u);
  EXPECT_FALSE(space->SetFunction(code_base, fn_a));
}

TEST(GuestAddressSpace, FunctionTableIsNeverMoved) {
  log::CaptureSink sink;
  auto space = MakeAddressSpace();
  // An image whose end is not on a 64 KiB page: the table cannot be placed where translated code
  // looks for it, so there is none.
  EXPECT_FALSE(space->InitializeFunctionTable(0x82010000, 0x1000, 0x82000000, 0x21000));
  // 0x82000000 plus 0x21000 is 0x82021000, which is no multiple of 0x10000. The failure names that
  // address and no rounded one.
  EXPECT_TRUE(sink.Contains("Failed to allocate function table at 82021000"));
  EXPECT_FALSE(space->SetFunction(0x82010000, +[](ppc::PPCContext&, u8*) {}));
}

}  // namespace
}  // namespace kiv::kernel
