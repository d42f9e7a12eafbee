// Exports called through CallExport run over the test process's real address space: the thread
// state they find names it, and range checks see its heaps and page protections.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/memory/base_heap.h"
#include "kernel/memory/guest_range.h"
#include "kernel/memory/heap_types.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "support/call_export.h"

namespace kiv::kernel::xboxkrnl {
namespace {

using test::CallExport;

// The shape of the memory exports: the address space from the calling thread, the range through
// the one door, the count through a guest out-parameter.
u32 FillChecked(u32 address, u32 length, be<u32>* written) {
  GuestAddressSpace* space = ThreadState::Get()->GetAddressSpace();
  auto range = CheckGuestRange(*space, address, length, GuestAccess::kWrite);
  if (!range) return 0xC0000005;
  std::memset(range->data(), 0xAB, range->size());
  *written = length;
  return 0;
}

TEST(CallExportOverAnAddressSpace, ExportsSeeTheHeapsAndProtectionsOfTheProcessSpace) {
  CallExport call;
  EXPECT_EQ(&call.space(), &test::TestAddressSpace());
  EXPECT_EQ(call.membase(), call.space().GetVirtualMembase());
  EXPECT_EQ(call.thread().GetAddressSpace(), &call.space());

  const u32 out = call.base() + 0x100, data = call.base() + 0x1000;
  EXPECT_EQ(call(&Wrap<&FillChecked>, {data, 0x20, out}), 0u);
  EXPECT_EQ(call.Load<u32>(out), 0x20u);
  EXPECT_EQ(*call.Host(data + 0x1F), 0xAB);
  EXPECT_EQ(*call.Host(data + 0x20), 0x00);

  // The MMIO range has no heap; a read-only page of the block refuses the write.
  EXPECT_EQ(call(&Wrap<&FillChecked>, {0x7F000000, 4, out}), 0xC0000005u);
  BaseHeap* heap = call.space().LookupHeap(call.base());
  ASSERT_TRUE(heap->Protect(call.base(), CallExport::kScratchSize, kProtectRead));
  EXPECT_EQ(call(&Wrap<&FillChecked>, {data, 4, out}), 0xC0000005u);
  ASSERT_TRUE(heap->Protect(call.base(), CallExport::kScratchSize, kProtectRead | kProtectWrite));
}

// Each CallExport has a block of its own, so calls on several threads never share a stack.
TEST(CallExportOverAnAddressSpace, EachCallerOwnsItsScratchBlock) {
  CallExport first;
  CallExport second;
  EXPECT_EQ(&first.space(), &second.space());
  EXPECT_GE(second.base() >= first.base() ? second.base() - first.base() : first.base() - second.base(),
            CallExport::kScratchSize);
  EXPECT_EQ(first.context().r1, first.stack_pointer());
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl
