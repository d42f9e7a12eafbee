#pragma once
// A title runtime with an object table, a function dispatcher over a registered image and a thread
// registry; optionally a kernel block whose title process gives threads TLS and a thread list.
#include <atomic>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"
#include "support/guest_image.h"

namespace kiv::test {
using namespace kiv::kernel;


class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space_.Initialize());
    table_.emplace(&space_);
    dispatcher_.emplace(&space_);
    ASSERT_TRUE(dispatcher_->InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, true));
    registry_.emplace(&runtime_, &*table_);
    state().SetObjectTable(&*table_);
    state().SetFunctionDispatcher(&*dispatcher_);
    state().SetThreadRegistry(&*registry_);
  }
  void TearDown() override {
    registry_.reset();
    state().SetThreadRegistry(nullptr);
    table_.reset();
  }

  TitleState& state() { return runtime_.GetState(); }
  u8* membase() { return space_.GetVirtualMembase(); }
  u32 Word(u32 address) { return LoadBE<u32>(membase() + address); }
  // Binds a guest function at code base + offset.
  u32 Function(u32 offset, ppc::PPCFunc* function) {
    EXPECT_TRUE(dispatcher_->SetFunction(kCodeBase + offset, function));
    return kCodeBase + offset;
  }
  // A title process in a kernel block: stack default, TLS data and slots, an empty thread list.
  u32 MakeTitleProcess(u32 tls_data, u32 slot_bytes) {
    const u32 block = space_.SystemHeapAlloc(0x400, 32, 1);
    state().SetKernelBlockAddress(block);
    const u32 process = block + kTitleProcessOffset;
    StoreBE<u32>(membase() + process + 0x04, process + 0x04);
    StoreBE<u32>(membase() + process + 0x08, process + 0x04);
    StoreBE<u32>(membase() + process + 0x24, tls_data);
    StoreBE<u16>(membase() + process + 0x2C, static_cast<u16>(slot_bytes));
    membase()[process + 0x2F] = 1;
    for (u32 w = 0; w < 8; ++w) StoreBE<u32>(membase() + process + 0x30 + 4 * w, 0xFFFFFFFF);
    return process;
  }
  u32 Start(std::unique_ptr<KernelThread> thread) {
    auto handle = registry_->StartThread(std::move(thread));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
    return handle.value_or(0);
  }
  std::unique_ptr<KernelThread> GuestThread(u32 start, u32 context = 0, u32 flags = 0) {
    return std::make_unique<KernelThread>(runtime_, 0, 0, start, context, flags, true, false, 0);
  }
  std::unique_ptr<KernelThread> HostThread(KernelThread::HostBody body, u32 flags = 0) {
    return std::make_unique<KernelThread>(runtime_, 0x20000, flags, std::move(body));
  }
  // Starts a host-body thread that sleeps at safe points until `go`, then runs `then` on itself.
  KernelThread* StartWaiting(std::atomic<bool>& go, u32* handle, std::function<void(KernelThread&)> then = {}) {
    auto owned = HostThread([&go, then = std::move(then)]() -> s32 {
      while (!go) KernelThread::SleepFor(1000);
      if (then) then(*KernelThread::GetCallingThread());
      return 0;
    });
    KernelThread* thread = owned.get();
    *handle = Start(std::move(owned));
    return thread;
  }
  // Waits for the thread's end through its handle.
  void Join(u32 handle) { EXPECT_EQ(registry_->WaitForObject(handle, 0, 0, 0, nullptr), 0u); }

  GuestAddressSpace space_;
  TitleRuntime runtime_{&space_};
  std::optional<ObjectTable> table_;
  std::optional<FunctionDispatcher> dispatcher_;
  std::optional<ThreadRegistry> registry_;
};

}  // namespace kiv::test
