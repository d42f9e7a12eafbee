// A title shim's C-library call on guest memory is the title's own access: a fill in the zero page
// (which the title never has), or one that runs from a writable page into a page without access,
// faults inside the guest mappings and ends the process in the crash report with the guest address,
// as a store of the title's own code would.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "kernel/exports/title_shims.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/heap_types.h"
#include "ppc/context.h"

namespace kiv::kernel {
namespace {

constexpr u32 kWritable = 0x50000000;  // 64 KiB read-write, then 64 KiB committed without access
constexpr u32 kPage = 0x10000;

// In the death-test child, with the default action back first so that the report is ours even where
// a sanitizer runtime installed its own handler.
void FillThroughTheShim(u32 address, u32 length) {
  signal(SIGSEGV, SIG_DFL);
  log::SetSink(nullptr);
  auto* space = new GuestAddressSpace();
  if (!space->Initialize()) _exit(3);
  BaseHeap* heap = space->LookupHeap(kWritable);
  if (!heap->AllocFixed(kWritable, kPage, kPage, kAllocReserve | kAllocCommit, kProtectRead | kProtectWrite) ||
      !heap->AllocFixed(kWritable + kPage, kPage, kPage, kAllocReserve | kAllocCommit, 0)) {
    _exit(3);
  }
  ppc::PPCContext ctx{};
  ctx.r3 = address;
  ctx.r4 = 0x5A;
  ctx.r5 = length;
  kivshim_memset(ctx, space->GetVirtualMembase());
  _exit(4);
}

TEST(TitleShimFaultDeathTest, AWildFillEndsInTheCrashReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    u32 address, length;
    const char* report;
  } cases[] = {
      {"the zero page", 0x100, 64,
       "Unhandled SIGSEGV at host address 0x[0-9A-F]{16}, pc 0x[0-9A-F]{16}: "
       "unhandled title write of 0x000001[0-9A-F]{2}, guest address 0x000001[0-9A-F]{2}"},
      {"one byte in the zero page", 0xFFFF, 1, "unhandled title write of 0x0000FFFF, guest address 0x0000FFFF"},
      // glibc may store the tail first: any byte of the run past the writable page.
      {"a run into a page without access", kWritable + kPage - 0x100, 0x200,
       "unhandled title write of 0x500100[0-9A-F]{2}, guest address 0x500100[0-9A-F]{2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(FillThroughTheShim(c.address, c.length), c.report);
  }
}

}  // namespace
}  // namespace kiv::kernel
