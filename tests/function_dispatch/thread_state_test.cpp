#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "base/platform/thread.h"
#include "dispatch_fixture.h"

namespace kiv::test {
namespace {

TEST(ThreadState, BindingsBelongToTheirHostThread) {
  EXPECT_EQ(ThreadState::Get(), nullptr);
  EXPECT_EQ(ThreadState::GetBoundThreadID(), 0xFFFFFFFFu);
  auto state = std::make_unique<ThreadState>(0xFFFFFFFF, 0x7000FF00, 0, nullptr, nullptr);
  EXPECT_EQ(state->GetThreadID(), static_cast<u32>(::syscall(SYS_gettid)) | 0x80000000u);
  ThreadState::Bind(state.get());
  EXPECT_EQ(ThreadState::GetBoundThreadID(), state->GetThreadID());

  // Destroyed on another host thread, a state leaves this thread's binding in place.
  std::thread([&] {
    ThreadState other(3, 0, 0, nullptr, nullptr);
    ThreadState::Bind(&other);
    ThreadState::Bind(nullptr);
    EXPECT_EQ(ThreadState::Get(), nullptr);
  }).join();
  EXPECT_EQ(ThreadState::Get(), state.get());
  state.reset();  // destroyed on its own thread, it clears the binding
  EXPECT_EQ(ThreadState::Get(), nullptr);
}

TEST(ThreadState, ConstructionSetsTheContextSlots) {
  ThreadState state(5, 0x7000FF00, 0x7FFF0000, nullptr, nullptr);
  const ppc::PPCContext& ctx = *state.GetContext();
  EXPECT_EQ(ctx.r1, 0x7000FF00u);
  EXPECT_EQ(ctx.r13, 0x7FFF0000u);
  EXPECT_EQ(ctx.fpscr, 0x0200A000u);
  EXPECT_EQ(ctx.non_java, 1u);
  EXPECT_EQ(ctx.thread_state, &state);
  EXPECT_EQ(ctx.mxcsr, 0u);  // the image stays 0; only the save area masks the exceptions
  EXPECT_EQ(state.GetDPCSaveArea().mxcsr, 0x1F80u);
  ASSERT_NE(ctx.stop_flag, nullptr);
  state.RequestStop();
  EXPECT_EQ(*ctx.stop_flag, 1u);
  EXPECT_TRUE(state.IsStopRequested());
  state.ClearStop();
  EXPECT_FALSE(state.IsStopRequested());
}

TEST(ThreadState, TheModulesThreadLocalsStartEmptyOnEveryHostThread) {
  detail::t_interrupt_nesting = 3;
  detail::t_draining_dpcs = true;
  std::thread([] {
    EXPECT_EQ(detail::t_calling_thread, nullptr);
    EXPECT_EQ(detail::t_interrupt_nesting, 0);
    EXPECT_FALSE(detail::t_draining_dpcs);
  }).join();
  detail::t_interrupt_nesting = 0;
  detail::t_draining_dpcs = false;
}

// Leak checking (the sanitizer build) sees a parked object that is never deleted.
TEST(ThreadState, ParkedThreadObjectsAreDeletedByTheSecondParkOrTheThreadsEnd) {
  auto first = platform::Thread::Create({}, [] {});
  auto second = platform::Thread::Create({}, [] {});
  ASSERT_TRUE(first && second);
  while (!first->has_ended() || !second->has_ended()) std::this_thread::yield();
  std::thread([&] {
    ParkThreadUntilExit(std::move(first));
    ParkThreadUntilExit(std::move(second));  // deletes the first
  }).join();  // the thread's end deletes the second
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
}

// A frame push with the stack range [limit, top) described in a control region.
class StackFrameTest : public DispatchTest {};

TEST_F(StackFrameTest, PushesRoundDownAndTestOnlyTheThreadsOwnStack) {
  ppc::PPCContext& ctx = context();
  ctx.r1 = stack_top_ - 80;
  EXPECT_EQ(AllocateGuestStackFrame(ctx, membase(), 0x50), (stack_top_ - 80 - 0x50) & ~0xFu);
  EXPECT_EQ(AllocateGuestStackFrame(ctx, membase(), 0x55), (stack_top_ - 80 - 0x55) & ~0xFu);
  // Not on this stack (above its top), no control region, or no limit: not tested.
  ctx.r1 = stack_top_ + 0x100;
  EXPECT_EQ(AllocateGuestStackFrame(ctx, membase(), 0x1000), (stack_top_ + 0x100 - 0x1000) & ~0xFu);
  ctx.r1 = stack_limit_ + 0x40;
  EXPECT_EQ(AllocateGuestStackFrame(ctx, nullptr, 0x50), (stack_limit_ + 0x40 - 0x50) & ~0xFu);
  ctx.r13 = 0;
  EXPECT_EQ(AllocateGuestStackFrame(ctx, membase(), 0x50), (stack_limit_ + 0x40 - 0x50) & ~0xFu);
  ctx.r13 = pcr_;
  StoreBE<u32>(membase() + pcr_ + 0x74, 0);
  EXPECT_EQ(AllocateGuestStackFrame(ctx, membase(), 0x50), (stack_limit_ + 0x40 - 0x50) & ~0xFu);
  EXPECT_EQ(ctx.r1, stack_limit_ + 0x40);  // the push never writes r1
}

TEST_F(StackFrameTest, FramesThatDoNotFitAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ppc::PPCContext& ctx = context();
  ctx.r1 = 0x40;
  EXPECT_DEATH((log::SetSink(nullptr), AllocateGuestStackFrame(ctx, membase(), 0x50)),
               "check failed: size <= r1. PPC stack underflow, r1 \\(0x40\\) below a 0x50 byte frame");
  ctx.r1 = stack_limit_ + 0x40;
  EXPECT_DEATH((log::SetSink(nullptr), AllocateGuestStackFrame(ctx, membase(), 0x50)),
               "check failed: new_r1 > limit. PPC stack overflow, r1 \\(0x[0-9a-f]+\\) below stack_end_ptr \\(0x[0-9a-f]+\\)");
}

}  // namespace
}  // namespace kiv::test
