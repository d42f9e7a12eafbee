/*
 * Builds for each test a guest address space, a dispatcher over it and a guest thread state whose
 * stack and control region come from the system heap. SetUp neither binds the state nor registers
 * a code range, so a test calls RegisterImage before it sets functions.
 */
#pragma once
// A function dispatcher over a real guest address space, with one guest thread state that has a
// guest stack and a processor control region describing it.
#include <optional>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "support/guest_image.h"

namespace kiv::test {
using namespace kiv::kernel;

inline constexpr u32 kStackSize = 0x10000;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    dispatcher_.emplace(&space_);
    runtime_.GetState().SetFunctionDispatcher(&*dispatcher_);
    stack_limit_ = space_.SystemHeapAlloc(kStackSize, 0x1000, 1);
    pcr_ = space_.SystemHeapAlloc(0x1000, 0x1000, 1);
    ASSERT_NE(stack_limit_, 0u);
    ASSERT_NE(pcr_, 0u);
    stack_top_ = stack_limit_ + kStackSize;
    // Both bounds are stored big-endian; the stack runs down from the top (+0x70) to the limit
    // (+0x74).
    StoreBE<u32>(membase() + pcr_ + 0x70, stack_top_);
    StoreBE<u32>(membase() + pcr_ + 0x74, stack_limit_);
    state_.emplace(7, stack_top_ - 80, pcr_, &space_, &runtime_);
  }
  void TearDown() override {
    // Pointers go before what they point to: the binding before the state, the runtime's pointer
    // before the dispatcher.
    ThreadState::Bind(nullptr);
    state_.reset();
    runtime_.GetState().SetFunctionDispatcher(nullptr);
    dispatcher_.reset();
  }

  u8* membase() { return space_.GetVirtualMembase(); }
  ppc::PPCContext& context() { return *state_->GetContext(); }
  bool RegisterImage() { return dispatcher_->InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, true); }

  log::CaptureSink sink_;
  GuestAddressSpace space_;
  TitleRuntime runtime_{&space_};
  std::optional<FunctionDispatcher> dispatcher_;
  std::optional<ThreadState> state_;
  u32 stack_limit_ = 0;
  u32 stack_top_ = 0;
  u32 pcr_ = 0;
};

}  // namespace kiv::test
