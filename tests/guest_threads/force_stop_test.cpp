#include <atomic>

#include "ppc/recompiled_code.h"
#include "thread_fixture.h"

namespace kiv::test {
namespace {

// The thread sanitizer withholds asynchronous signals from a thread until it calls into its
// runtime, which a call-free loop never does.
#if !defined(__SANITIZE_THREAD__)
std::atomic<bool> g_spinning{false};

// Stands for translated code that loops without calling anything: no safe point is ever reached.
[[gnu::noinline]] void SpinForever(ppc::PPCContext&, u8*) {
  g_spinning.store(true);
  while (true) asm volatile("" ::: "memory");
}

TEST_F(ThreadTest, AForcedStopUnwindsACallFreeTranslatedLoop) {
  // The loop's machine code counts as translated code.
  g_spinning = false;
  const std::span<const std::byte> code(reinterpret_cast<const std::byte*>(&SpinForever), 256);
  ASSERT_TRUE(ppc::AddRecompiledCode(code));
  auto owned = GuestThread(Function(0x10, &SpinForever));
  KernelThread* thread = owned.get();
  const u32 handle = Start(std::move(owned));
  while (!g_spinning) std::this_thread::yield();
  EXPECT_FALSE(thread->ForceStop());  // no stop requested: the predicate refuses
  thread->RequestStop(6);
  bool redirected = false;
  for (int attempt = 0; attempt < 1000 && !redirected; ++attempt) redirected = thread->ForceStop();
  EXPECT_TRUE(redirected);
  Join(handle);
  EXPECT_EQ(Word(thread->GetGuestObject() + 0x140), 6u);
  ASSERT_TRUE(ppc::RemoveRecompiledCode(code));
  ASSERT_TRUE(table_->CloseHandle(handle));
}
#endif

}  // namespace
}  // namespace kiv::test
