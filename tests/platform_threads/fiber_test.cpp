// Fibers on both implementations: round trips that keep the callee-saved registers, MXCSR and the
// x87 control word of each fiber, start arguments, and guard pages.
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/fiber.h"

extern "C" void kiv_test_switch(kiv::platform::Fiber* target) { kiv::platform::Fiber::SwitchTo(target); }

// u32 kiv_test_switch_and_check(Fiber* target, u32 mxcsr)
//   Loads patterns into rbx, rbp and r12-r15, MXCSR = mxcsr and the x87 control word 0x027F,
//   switches to `target` and, once switched back, returns a bit per register that changed (bit 6
//   MXCSR, bit 7 the x87 control word). Restores the caller's MXCSR and control word.
// void kiv_test_clobber_and_switch(Fiber* back)
//   Overwrites the same registers (MXCSR round-toward-zero, x87 rounding toward zero), switches to
//   `back`, and restores everything when resumed.
asm(R"(
        .text
        .globl kiv_test_switch_and_check
        .type kiv_test_switch_and_check, @function
kiv_test_switch_and_check:
        pushq %rbp
        pushq %rbx
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        subq $24, %rsp
        stmxcsr 0(%rsp)
        fnstcw 4(%rsp)
        movl %esi, 8(%rsp)
        movl %esi, 16(%rsp)
        ldmxcsr 8(%rsp)
        movw $0x027F, 12(%rsp)
        fldcw 12(%rsp)
        movabsq $0x1111111111111111, %rbx
        movabsq $0x2222222222222222, %rbp
        movabsq $0x3333333333333333, %r12
        movabsq $0x4444444444444444, %r13
        movabsq $0x5555555555555555, %r14
        movabsq $0x6666666666666666, %r15
        call kiv_test_switch
        xorl %eax, %eax
        movabsq $0x1111111111111111, %rcx
        cmpq %rcx, %rbx
        je 1f
        orl $1, %eax
1:      movabsq $0x2222222222222222, %rcx
        cmpq %rcx, %rbp
        je 1f
        orl $2, %eax
1:      movabsq $0x3333333333333333, %rcx
        cmpq %rcx, %r12
        je 1f
        orl $4, %eax
1:      movabsq $0x4444444444444444, %rcx
        cmpq %rcx, %r13
        je 1f
        orl $8, %eax
1:      movabsq $0x5555555555555555, %rcx
        cmpq %rcx, %r14
        je 1f
        orl $16, %eax
1:      movabsq $0x6666666666666666, %rcx
        cmpq %rcx, %r15
        je 1f
        orl $32, %eax
1:      stmxcsr 8(%rsp)
        movl 8(%rsp), %ecx
        cmpl 16(%rsp), %ecx
        je 1f
        orl $64, %eax
1:      fnstcw 12(%rsp)
        cmpw $0x027F, 12(%rsp)
        je 1f
        orl $128, %eax
1:      ldmxcsr 0(%rsp)
        fldcw 4(%rsp)
        addq $24, %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbx
        popq %rbp
        ret
        .size kiv_test_switch_and_check, . - kiv_test_switch_and_check

        .globl kiv_test_clobber_and_switch
        .type kiv_test_clobber_and_switch, @function
kiv_test_clobber_and_switch:
        pushq %rbp
        pushq %rbx
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        subq $24, %rsp
        stmxcsr 0(%rsp)
        fnstcw 4(%rsp)
        movl $0x7F80, 8(%rsp)
        ldmxcsr 8(%rsp)
        movw $0x0C7F, 12(%rsp)
        fldcw 12(%rsp)
        movabsq $0xDEADBEEF00000001, %rbx
        movabsq $0xDEADBEEF00000002, %rbp
        movabsq $0xDEADBEEF00000003, %r12
        movabsq $0xDEADBEEF00000004, %r13
        movabsq $0xDEADBEEF00000005, %r14
        movabsq $0xDEADBEEF00000006, %r15
        call kiv_test_switch
        ldmxcsr 0(%rsp)
        fldcw 4(%rsp)
        addq $24, %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbx
        popq %rbp
        ret
        .size kiv_test_clobber_and_switch, . - kiv_test_clobber_and_switch
        .section .note.GNU-stack, "", @progbits
        .text
)");
extern "C" unsigned kiv_test_switch_and_check(kiv::platform::Fiber* target, unsigned mxcsr);
extern "C" void kiv_test_clobber_and_switch(kiv::platform::Fiber* back);

namespace kiv::platform {
namespace {

class FiberTest : public ::testing::TestWithParam<Fiber::Implementation> {
 protected:
  void SetUp() override { detail::SetFiberImplementation(GetParam()); }
};

struct Clobberer {
  Fiber* main = nullptr;
  std::atomic<int> rounds{0};
};

void ClobberLoop(void* argument) {
  auto& self = *static_cast<Clobberer*>(argument);
  for (;;) {
    ++self.rounds;
    kiv_test_clobber_and_switch(self.main);
  }
}

TEST_P(FiberTest, RoundTripsKeepRegistersMxcsrAndTheX87ControlWord) {
  std::thread([] {
    Clobberer clobberer;
    clobberer.main = Fiber::ConvertCurrentThread();
    ASSERT_NE(clobberer.main, nullptr);
    EXPECT_EQ(Fiber::ConvertCurrentThread(), clobberer.main);
    EXPECT_EQ(clobberer.main->implementation(), GetParam());
    Fiber* other = Fiber::Create(64 * 1024, ClobberLoop, &clobberer);
    ASSERT_NE(other, nullptr);
    // Round to nearest and round down, with flush-to-zero, across several round trips.
    for (unsigned mxcsr : {0x1F80u, 0x3F80u, 0x9F80u, 0x3F80u}) {
      EXPECT_EQ(kiv_test_switch_and_check(other, mxcsr), 0u) << std::hex << mxcsr;
    }
    EXPECT_EQ(clobberer.rounds.load(), 4);
    EXPECT_EQ(Fiber::GetCurrent(), clobberer.main);
    other->Destroy();
    clobberer.main->Destroy();
    EXPECT_EQ(Fiber::GetCurrent(), nullptr);
  }).join();
}

struct PingPong {
  Fiber* main = nullptr;
  Fiber* fibers[2] = {};
  std::vector<int> trace;
};

void PingPongFiber(void* argument) {
  auto& game = *static_cast<PingPong*>(argument);
  const int self = Fiber::GetCurrent() == game.fibers[0] ? 0 : 1;
  for (int round = 0;; ++round) {
    game.trace.push_back(self * 100 + round);
    // Fiber 0 hands over to fiber 1, which hands back to the main fiber.
    Fiber::SwitchTo(self == 0 ? game.fibers[1] : game.main);
  }
}

TEST_P(FiberTest, StartArgumentsAndSwitchOrder) {
  std::thread([] {
    PingPong game;
    game.main = Fiber::ConvertCurrentThread();
    game.fibers[0] = Fiber::Create(32 * 1024, PingPongFiber, &game);
    game.fibers[1] = Fiber::Create(32 * 1024, PingPongFiber, &game);
    Fiber::SwitchTo(game.main);  // to itself: nothing happens
    for (int i = 0; i < 3; ++i) Fiber::SwitchTo(game.fibers[0]);
    EXPECT_EQ(game.trace, (std::vector<int>{0, 100, 1, 101, 2, 102}));
    for (Fiber* fiber : game.fibers) fiber->Destroy();
    game.main->Destroy();
  }).join();
}

void TouchBelowTheStack(void*) {
  // Walks down from this frame, one write per 512 bytes, far past the stack's bottom.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  for (uintptr_t address = here; address > here - 1024 * 1024; address -= 512) {
    *reinterpret_cast<volatile char*>(address) = 1;
  }
  for (;;) {
  }
}

TEST_P(FiberTest, StacksEndInAGuardPage) {
  EXPECT_DEATH(
      {
        detail::SetFiberImplementation(GetParam());
        Fiber::ConvertCurrentThread();
        Fiber::SwitchTo(Fiber::Create(64 * 1024, TouchBelowTheStack, nullptr));
      },
      "");
}

INSTANTIATE_TEST_SUITE_P(Implementations, FiberTest,
                         ::testing::Values(Fiber::Implementation::kAssembly, Fiber::Implementation::kUContext),
                         [](const auto& info) {
                           return info.param == Fiber::Implementation::kAssembly ? "Assembly" : "UContext";
                         });

}  // namespace
}  // namespace kiv::platform
