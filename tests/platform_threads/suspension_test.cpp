// Suspension and forced redirection at a safe point: only where the caller's predicate accepts the
// interrupted instruction (here, code registered as translated code); "not possible" elsewhere,
// which the caller defers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform/event.h"
#include "base/platform/thread.h"
#include "base/platform/wait.h"
#include "base/thread_stop.h"
#include "ppc/recompiled_code.h"
#include "support/platform_wait_helpers.h"

// translated_code_fixture.cpp: a call-free loop standing in for translated guest code, in a
// translation unit of its own so that callers cannot assume it never throws.
extern "C" void kiv_test_spin_translated(const volatile int* stop, volatile unsigned long* counter);
extern "C" const std::byte __start_kiv_test_translated[];
extern "C" const std::byte __stop_kiv_test_translated[];

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

bool InTranslatedCode(uintptr_t address, void*) noexcept { return ppc::IsRecompiledCode(address); }
void ThrowStop() { throw ThreadStop{7}; }

std::span<const std::byte> TranslatedSpan() {
  return {__start_kiv_test_translated, static_cast<size_t>(__stop_kiv_test_translated - __start_kiv_test_translated)};
}

TEST(RecompiledCode, SpansAreFoundUntilRemoved) {
  alignas(16) static std::byte code[64];
  const auto address = [](size_t offset) { return reinterpret_cast<uintptr_t>(code) + offset; };
  EXPECT_FALSE(ppc::IsRecompiledCode(address(0)));  // nothing registered: "not possible"
  EXPECT_FALSE(ppc::AddRecompiledCode({}));
  ASSERT_TRUE(ppc::AddRecompiledCode(std::span(code, 32)));
  ASSERT_TRUE(ppc::AddRecompiledCode(std::span(code + 48, 16)));
  struct Case {
    size_t offset;
    bool inside;
  };
  for (const Case& c : {Case{0, true}, Case{31, true}, Case{32, false}, Case{47, false}, Case{48, true},
                        Case{63, true}, Case{64, false}}) {
    EXPECT_EQ(ppc::IsRecompiledCode(address(c.offset)), c.inside) << c.offset;
  }
  EXPECT_TRUE(ppc::RemoveRecompiledCode(std::span(code, 32)));
  EXPECT_FALSE(ppc::RemoveRecompiledCode(std::span(code, 32)));
  EXPECT_FALSE(ppc::IsRecompiledCode(address(0)));
  EXPECT_TRUE(ppc::IsRecompiledCode(address(50)));
  EXPECT_TRUE(ppc::RemoveRecompiledCode(std::span(code + 48, 16)));
}

TEST(Suspension, NotPossibleOutsideTranslatedCode) {
  auto event = Event::CreateManualResetEvent(false);
  auto thread = Thread::Create({}, [&] { Wait(event.get(), true, kInfinite); });
  std::this_thread::sleep_for(20ms);
  // Nothing is registered: the predicate answers "not possible" and the caller defers.
  EXPECT_FALSE(thread->SuspendAtSafePoint(InTranslatedCode, nullptr));
  EXPECT_FALSE(thread->RedirectAtSafePoint(InTranslatedCode, nullptr, ThrowStop));
  // Blocked in a host wait, with translated code registered, is still host code.
  ASSERT_TRUE(ppc::AddRecompiledCode(TranslatedSpan()));
  EXPECT_FALSE(thread->SuspendAtSafePoint(InTranslatedCode, nullptr));
  // The wait was not disturbed by the signals.
  EXPECT_EQ(Wait(thread.get(), false, 30), WaitResult::kTimeout);
  event->Set();
  EXPECT_EQ(Wait(thread.get(), false, 2000), WaitResult::kSuccess);
  EXPECT_FALSE(thread->SuspendAtSafePoint(InTranslatedCode, nullptr));  // ended
  ppc::RemoveRecompiledCode(TranslatedSpan());
}

#if defined(__SANITIZE_THREAD__)
#define KIV_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer defers asynchronous signals in call-free loops"
#else
#define KIV_SKIP_UNDER_TSAN() (void)0
#endif

TEST(Suspension, ParksAThreadInTranslatedCodeUntilResumedThenRedirectsItToThrow) {
  KIV_SKIP_UNDER_TSAN();
  ASSERT_TRUE(ppc::AddRecompiledCode(TranslatedSpan()));
  volatile int stop = 0;
  volatile unsigned long counter = 0;
  std::atomic<u32> exit_code{0};
  auto thread = Thread::Create({}, [&] {
    try {
      kiv_test_spin_translated(&stop, &counter);
    } catch (const ThreadStop& thread_stop) {
      exit_code = thread_stop.exit_code;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return counter > 1000; }));

  ASSERT_TRUE(thread->SuspendAtSafePoint(InTranslatedCode, nullptr));
  const unsigned long parked_at = counter;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter, parked_at);
  EXPECT_FALSE(thread->SuspendAtSafePoint(InTranslatedCode, nullptr));  // already parked
  EXPECT_TRUE(thread->Resume());
  EXPECT_TRUE(WaitUntil([&] { return counter > parked_at + 1000; }));

  ASSERT_TRUE(thread->RedirectAtSafePoint(InTranslatedCode, nullptr, ThrowStop));
  EXPECT_EQ(Wait(thread.get(), false, 2000), WaitResult::kSuccess);
  EXPECT_EQ(exit_code.load(), 7u);
  ppc::RemoveRecompiledCode(TranslatedSpan());
}

}  // namespace
}  // namespace kiv::platform
