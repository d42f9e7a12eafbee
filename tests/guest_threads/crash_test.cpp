#include <csignal>

#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

// Writes to a read-only guest page.
void FaultingBody(ppc::PPCContext&, u8* membase) { *reinterpret_cast<volatile u8*>(membase + 0x00100010) = 1; }

// Runs a guest thread that faults, in a title built after the default fault action is back, so
// that the report is the module's even where a sanitizer runtime installed its own handler.
void CrashOnAGuestThread() {
  signal(SIGSEGV, SIG_DFL);
  log::SetSink(nullptr);
  auto* space = new GuestAddressSpace();
  if (!space->Initialize()) _exit(3);
  space->LookupHeap(0x00100000)->AllocFixed(0x00100000, 0x1000, 0x1000, 3, kProtectRead);
  auto* runtime = new TitleRuntime(space);
  auto* table = new ObjectTable(space);
  auto* dispatcher = new FunctionDispatcher(space);
  auto* registry = new ThreadRegistry(runtime, table);
  runtime->GetState().SetObjectTable(table);
  runtime->GetState().SetFunctionDispatcher(dispatcher);
  dispatcher->InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, true);
  dispatcher->SetFunction(kCodeBase, &FaultingBody);
  auto thread = std::make_unique<KernelThread>(*runtime, 0, 0, kCodeBase, 0, 0, true, false, 0);
  thread->SetName("Crasher");
  const u32 handle = registry->StartThread(std::move(thread)).value();
  registry->WaitForObject(handle, 0, 0, 0, nullptr);
  _exit(4);
}

TEST(ThreadCrashDeathTest, ACrashOnAGuestThreadNamesTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CrashOnAGuestThread(), "guest thread 00000001 Crasher \\(00000000\\)");
}

}  // namespace
}  // namespace kiv::test
