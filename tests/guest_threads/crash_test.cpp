#include <csignal>

#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

// Writes to a read-only guest page.
void FaultingBody(ppc::PPCContext&, u8* membase) { *reinterpret_cast<volatile u8*>(membase + 0x00100010) = 1; }

using ThreadCrashDeathTest = ThreadTest;

TEST_F(ThreadCrashDeathTest, ACrashOnAGuestThreadNamesTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const u32 start = Function(0x10, &FaultingBody);
  EXPECT_DEATH(
      {
        log::SetSink(nullptr);
        space_.LookupHeap(0x00100000)->AllocFixed(0x00100000, 0x1000, 0x1000, 3, kProtectRead);
        auto owned = GuestThread(start);
        owned->SetName("Crasher");
        const u32 handle = Start(std::move(owned));
        Join(handle);
      },
      "guest thread 00000001 Crasher \\(00000000\\)");
}

}  // namespace
}  // namespace kiv::test
