// The fiber shims on KernelThreads of a test title: a round trip through a created fiber with
// patterns in every saved register class, a new fiber's first state, the stack sizes, the errors and
// the lifetimes (self deletion, a start routine that returns, deletion of a suspended fiber).
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstring>

#include "base/endian.h"
#include "kernel/exports/guest_fiber.h"
#include "kernel/exports/title_shims.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "support/test_title.h"

namespace kiv::test {
namespace {

using kernel::KernelThread;

// What a created fiber saw at its first run.
struct FirstRun {
  u64 r3, r1, lr;
  u32 cr;
  u32 current_fiber, kthread_stack_base, pcr_stack_base, pcr_stack_limit;
  u32 mxcsr_fiber_bits;
  u32 convert_back, convert_back_error;
};

std::atomic<u32> g_main_fiber{0};
FirstRun g_first{};
std::atomic<int> g_phase{0};

u32 KThread() { return KernelThread::GetCallingThread()->GetGuestObject(); }
u8* Membase() { return KernelThread::GetCallingThread()->GetAddressSpace()->GetVirtualMembase(); }
u32 Word(u32 address) { return LoadBE<u32>(Membase() + address); }
u32 LastError() { return Word(KThread() + 0x160); }
u32 CurrentFiber() { return Word(KThread() + 0x164); }

void SwitchBack(ppc::PPCContext& ctx, u8* membase) {
  ctx.r3 = g_main_fiber.load();
  kivshim_SwitchToFiber(ctx, membase);
}

// Records its first state, tries to convert back, scribbles over the saved registers and returns to
// the main fiber; resumed, it returns (which ends the thread).
void ProbingRoutine(ppc::PPCContext& ctx, u8* membase) {
  const u32 pcr = static_cast<u32>(ctx.r13);
  g_first = {ctx.r3, ctx.r1, ctx.lr, kernel::PackConditionRegister(ctx), CurrentFiber(), Word(KThread() + 0x5C),
             Word(pcr + 0x70), Word(pcr + 0x74), _mm_getcsr() & 0xE040u, 0, 0};
  kivshim_ConvertFiberToThread(ctx, membase);
  g_first.convert_back = static_cast<u32>(ctx.r3);
  g_first.convert_back_error = LastError();
  for (auto& r : ctx.r14_31) r = 0xDEADDEADDEADDEADull;
  for (int i = 14; i < 32; ++i) ctx.f[i] = -1.0;
  std::memset(&ctx.v[14], 0xEE, 18 * 16);
  std::memset(&ctx.v[64], 0xEE, 64 * 16);
  std::memset(ctx.cr, 1, sizeof ctx.cr);
  ctx.lr = 0x82FFFFF0;
  ctx.mxcsr = (ctx.mxcsr & ~0x6000u) | 0x2000u;  // round down, this fiber's own mode
  _mm_setcsr(ctx.mxcsr);
  g_phase = 1;
  SwitchBack(ctx, membase);
  g_phase = 2;
}

// Deletes itself.
void SelfDeletingRoutine(ppc::PPCContext& ctx, u8* membase) {
  g_phase = 1;
  ctx.r3 = CurrentFiber();
  kivshim_DeleteFiber(ctx, membase);
  g_phase = 99;  // never
}

void Fill(ppc::PPCContext& ctx) {
  for (int i = 0; i < 18; ++i) ctx.r14_31[i] = 0x1400000000000000ull + i;
  for (int i = 14; i < 32; ++i) ctx.f[i] = i + 0.25;
  for (int i = 0; i < 128; ++i) std::memset(&ctx.v[i], i, 16);
  for (int i = 0; i < 32; ++i) ctx.cr[i] = static_cast<u8>((i * 7 / 3) & 1);
  ctx.lr = 0x82001234;
}

void ExpectSavedRegistersEqual(const ppc::PPCContext& a, const ppc::PPCContext& b) {
  EXPECT_EQ(std::memcmp(a.r14_31, b.r14_31, sizeof a.r14_31), 0);
  EXPECT_EQ(std::memcmp(&a.f[14], &b.f[14], 18 * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&a.v[14], &b.v[14], 18 * 16), 0);
  EXPECT_EQ(std::memcmp(&a.v[64], &b.v[64], 64 * 16), 0);
  EXPECT_EQ(std::memcmp(a.cr, b.cr, sizeof a.cr), 0);
  EXPECT_EQ(a.lr, b.lr);
  EXPECT_EQ(a.r1, b.r1);
}

TEST(FiberShims, ConditionRegisterPacking) {
  ppc::PPCContext ctx{};
  kernel::UnpackConditionRegister(ctx, 0x80000001u);
  EXPECT_EQ(ctx.cr[0], 1);
  EXPECT_EQ(ctx.cr[31], 1);
  EXPECT_EQ(ctx.cr[1], 0);
  ctx.cr[4] = 3;  // only bit 0 of a byte counts
  EXPECT_EQ(kernel::PackConditionRegister(ctx), 0x88000001u);
}

TEST(FiberShims, RoundTripThroughACreatedFiberRestoresEverySavedRegister) {
  TestTitle title;
  const u32 start = title.BindFunction(&ProbingRoutine);
  g_phase = 0;
  title.Run([&](CallExport& call) {
    ppc::PPCContext& ctx = call.context();
    const u32 kthread = KThread();
    const u32 stack_base_before = Word(kthread + 0x5C);
    const u32 main = static_cast<u32>(call(&kivshim_ConvertThreadToFiber, {0x1234}));
    ASSERT_NE(main, 0u);
    g_main_fiber = main;
    EXPECT_EQ(CurrentFiber(), main);
    EXPECT_EQ(call(&kivshim_ConvertThreadToFiber, {0}), 0u);
    EXPECT_EQ(LastError(), 1280u);

    const u32 fiber = static_cast<u32>(call(&kivshim_CreateFiber, {0x8000, start, 0xABCD}));
    ASSERT_NE(fiber, 0u);
    const u32 fiber_top = Word(fiber + 8);
    const u32 fiber_limit = Word(fiber + 12);
    EXPECT_EQ(fiber_top - fiber_limit, 0x8000u);

    Fill(ctx);
    ctx.mxcsr = (_mm_getcsr() & ~0x6000u) | 0x6000u;  // round toward zero on the main fiber
    _mm_setcsr(ctx.mxcsr);
    const ppc::PPCContext before = ctx;
    ctx.r3 = fiber;
    call.Invoke(&kivshim_SwitchToFiber);
    ASSERT_EQ(g_phase.load(), 1);

    ExpectSavedRegistersEqual(ctx, before);
    EXPECT_EQ(_mm_getcsr() & 0x6000u, 0x6000u);
    EXPECT_EQ(CurrentFiber(), main);
    EXPECT_EQ(Word(kthread + 0x5C), stack_base_before);
    EXPECT_EQ(Word(static_cast<u32>(ctx.r13) + 0x70), stack_base_before);

    EXPECT_EQ(g_first.r3, 0xABCDu);
    EXPECT_EQ(g_first.r1, fiber_top - 80u);
    EXPECT_EQ(g_first.lr, 0u);
    EXPECT_EQ(g_first.cr, 0u);
    EXPECT_EQ(g_first.current_fiber, fiber);
    EXPECT_EQ(g_first.kthread_stack_base, fiber_top);
    EXPECT_EQ(g_first.pcr_stack_base, fiber_top);
    EXPECT_EQ(g_first.pcr_stack_limit, fiber_limit);
    EXPECT_EQ(g_first.mxcsr_fiber_bits, 0u);
    EXPECT_EQ(g_first.convert_back, 0u);  // a created fiber does not turn into a thread
    EXPECT_EQ(g_first.convert_back_error, 1281u);

    // A switch to what is no fiber changes nothing.
    const ppc::PPCContext unchanged = ctx;
    ctx.r3 = 0x12345678;
    call.Invoke(&kivshim_SwitchToFiber);
    ExpectSavedRegistersEqual(ctx, unchanged);
    ctx.r3 = main;
    call.Invoke(&kivshim_SwitchToFiber);  // to the running fiber: nothing
    EXPECT_EQ(CurrentFiber(), main);

    // Deleting the suspended fiber frees its record; the converted thread turns back.
    call(&kivshim_DeleteFiber, {fiber});
    EXPECT_FALSE(title.threads().GetFiber(fiber).has_value());
    EXPECT_EQ(call(&kivshim_ConvertFiberToThread, {}), 1u);
    EXPECT_EQ(CurrentFiber(), 0u);
    EXPECT_EQ(call(&kivshim_ConvertFiberToThread, {}), 0u);
    EXPECT_EQ(LastError(), 1281u);
    _mm_setcsr(0x1F80);
  });
  EXPECT_EQ(g_phase.load(), 1);
}

TEST(FiberShims, StackSizes) {
  TestTitle title;
  const u32 start = title.BindFunction(&ProbingRoutine);
  title.Run([&](CallExport& call) {
    const u32 process = Word(KThread() + 0x84);
    ASSERT_NE(process, 0u);
    StoreBE<u32>(Membase() + process + 0x1C, 0);
    for (auto [requested, expected] : {std::pair<u32, u32>{0, 0x10000}, {0x1000, 0x3000}, {0x100001, 0x101000}}) {
      const u32 fiber = static_cast<u32>(call(&kivshim_CreateFiber, {requested, start, 0}));
      ASSERT_NE(fiber, 0u);
      EXPECT_EQ(Word(fiber + 8) - Word(fiber + 12), expected) << requested;
      call(&kivshim_DeleteFiber, {fiber});
    }
    // A start routine without translated code gives a fiber that no switch runs.
    const u32 dead = static_cast<u32>(call(&kivshim_CreateFiber, {0, 0x82FFFF00, 0}));
    ASSERT_NE(dead, 0u);
    call(&kivshim_ConvertThreadToFiber, {0});
    call.context().r3 = dead;
    call.Invoke(&kivshim_SwitchToFiber);
    EXPECT_NE(CurrentFiber(), dead);
    call(&kivshim_DeleteFiber, {dead});
    EXPECT_FALSE(title.threads().GetFiber(dead).has_value());
    call(&kivshim_DeleteFiber, {0});  // ignored, the thread goes on
    EXPECT_EQ(call(&kivshim_ConvertFiberToThread, {}), 1u);
  });
}

// Each ends the thread with the process going on: the code after the switch never runs.
TEST(FiberShims, SelfDeletionAndAReturningStartRoutineEndTheThread) {
  TestTitle title;
  const u32 self_deleting = title.BindFunction(&SelfDeletingRoutine);
  const u32 probing = title.BindFunction(&ProbingRoutine);
  for (const u32 start : {self_deleting, probing}) {
    g_phase = 0;
    std::atomic<bool> after{false};
    u32 fiber = 0;
    title.Run([&](CallExport& call) {
      g_main_fiber = static_cast<u32>(call(&kivshim_ConvertThreadToFiber, {0}));
      fiber = static_cast<u32>(call(&kivshim_CreateFiber, {0, start, 0}));
      call.context().r3 = fiber;
      call.Invoke(&kivshim_SwitchToFiber);
      if (start == probing) {
        call.context().r3 = fiber;  // resume it: it returns
        call.Invoke(&kivshim_SwitchToFiber);
      }
      after = true;
    });
    EXPECT_FALSE(after.load());
    EXPECT_EQ(g_phase.load(), start == self_deleting ? 1 : 2);
    if (start == self_deleting) {
      EXPECT_FALSE(title.threads().GetFiber(fiber).has_value());
    }
  }
}

// Converting the thread itself and deleting its own fiber ends it; the main fiber stays the thread's.
TEST(FiberShims, SelfDeletionOfAConvertedThreadEndsIt) {
  TestTitle title;
  std::atomic<bool> after{false};
  title.Run([&](CallExport& call) {
    const u32 main = static_cast<u32>(call(&kivshim_ConvertThreadToFiber, {0}));
    call(&kivshim_DeleteFiber, {main});
    after = true;
  });
  EXPECT_FALSE(after.load());
}

// Another thread's fibers are not run or freed here.
TEST(FiberShims, AnotherThreadsFiberIsRefused) {
  TestTitle title;
  const u32 start = title.BindFunction(&ProbingRoutine);
  u32 theirs = 0;
  u32 their_main = 0;
  std::atomic<bool> created{false}, done{false};
  const u32 owner = title.Start([&](CallExport& call) {
    their_main = static_cast<u32>(call(&kivshim_ConvertThreadToFiber, {0}));
    g_main_fiber = their_main;
    theirs = static_cast<u32>(call(&kivshim_CreateFiber, {0, start, 0}));
    call.context().r3 = theirs;
    call.Invoke(&kivshim_SwitchToFiber);  // binds it to this thread
    created = true;
    while (!done.load()) KernelThread::SleepFor(100);
    call(&kivshim_DeleteFiber, {theirs});
    call(&kivshim_ConvertFiberToThread, {});
  });
  ASSERT_NE(owner, 0u);
  title.Run([&](CallExport& call) {
    while (!created.load()) KernelThread::SleepFor(100);
    call(&kivshim_ConvertThreadToFiber, {0});
    const u32 mine = CurrentFiber();
    for (u32 target : {theirs, their_main}) {
      call.context().r3 = target;
      call.Invoke(&kivshim_SwitchToFiber);
      EXPECT_EQ(CurrentFiber(), mine);
    }
    call(&kivshim_DeleteFiber, {theirs});
    EXPECT_TRUE(title.threads().GetFiber(theirs).has_value());
    call(&kivshim_ConvertFiberToThread, {});
    done = true;
  });
  title.Join(owner);
  EXPECT_FALSE(title.threads().GetFiber(theirs).has_value());
}

}  // namespace
}  // namespace kiv::test
