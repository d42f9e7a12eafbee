// The title shims of Win32-style fibers. A guest fiber is a GuestFiber block in the system heap
// backed by a host fiber on the host thread of the guest thread that runs it; a switch saves the
// guest non-volatile registers into the current block, loads the target's, points the thread's
// kernel records at the target's stack and switches host fibers. Failures reach the guest as its
// last error (1280 already a fiber, 1281 not a fiber, 8 no memory).
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/fiber.h"
#include "base/thread_stop.h"
#include "kernel/exports/guest_fiber.h"
#include "kernel/exports/shim_frame.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

constexpr u32 kFiberBlockSize = sizeof(GuestFiber);
constexpr u32 kErrorAlreadyFiber = 1280;
constexpr u32 kErrorAlreadyThread = 1281;
constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kFiberMxcsrBits = 0xE040;  // flush to zero, rounding control, denormals are zero
constexpr u32 kMinimumFiberStack = 0x3000;
constexpr u64 kMinimumHostStack = 0x40000;
constexpr u32 kFirstFrameBytes = 80;
constexpr u8 kConvertedThread = 1;

// KTHREAD and PCR words.
constexpr u32 kKThreadStackBase = 0x5C;
constexpr u32 kKThreadStackLimit = 0x60;
constexpr u32 kKThreadProcess = 0x84;
constexpr u32 kKThreadStackTop = 0xD0;
constexpr u32 kKThreadCurrentFiber = 0x164;
constexpr u32 kPCRStackBase = 0x70;
constexpr u32 kPCRStackLimit = 0x74;
constexpr u32 kPCRKThread = 0x100;
constexpr u32 kProcessDefaultStack = 0x1C;

struct FiberStartRecord {
  ppc::PPCFunc* function;
  u32 guest_fiber;
  TitleRuntime* runtime;
};

// The start records of created fibers that have not run yet, by host fiber: a fiber takes its own at
// its first run, a deletion before that drops it.
class PendingStarts {
 public:
  void Add(platform::Fiber* fiber, std::unique_ptr<FiberStartRecord> record) {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(fiber, std::move(record));
  }
  std::unique_ptr<FiberStartRecord> Take(platform::Fiber* fiber) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(fiber);
    if (it == records_.end()) return nullptr;
    auto record = std::move(it->second);
    records_.erase(it);
    return record;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<platform::Fiber*, std::unique_ptr<FiberStartRecord>> records_;
};

PendingStarts& Starts() {
  static PendingStarts starts;
  return starts;
}

// A created fiber that deleted itself, destroyed by the main fiber once it runs again (the dead
// fiber's stack cannot free itself).
thread_local u32 t_dead_fiber = 0;

// What every fiber shim works with: the calling guest thread and its records.
struct FiberCall {
  KernelThread& thread;
  ppc::PPCContext& ctx;
  u8* membase;
  GuestAddressSpace& space;
  ThreadRegistry& registry;
  u32 pcr;
  u32 kthread;

  u32 Load(u32 address) const noexcept { return LoadBE<u32>(membase + address); }
  void Store(u32 address, u32 value) const noexcept { StoreBE<u32>(membase + address, value); }
  u32 CurrentFiber() const noexcept { return Load(kthread + kKThreadCurrentFiber); }
  GuestFiber& Block(u32 address) const noexcept { return *reinterpret_cast<GuestFiber*>(membase + address); }
  void SetLastError(u32 error) const noexcept { thread.SetLastError(error); }
};

FiberCall Calling(ppc::PPCContext& ctx, u8* membase) {
  KernelThread* thread = KernelThread::GetCallingThread();
  if (thread == nullptr || thread->GetThreadState() == nullptr) [[unlikely]] {
    detail::AbortNoRuntime();
  }
  TitleState& title = thread->GetRuntime().GetState();
  ThreadRegistry* registry = title.GetThreadRegistry();
  if (registry == nullptr) [[unlikely]] {
    detail::AbortNoRuntime();
  }
  const u32 pcr = static_cast<u32>(ctx.r13);
  return FiberCall{*thread, ctx, membase, *thread->GetAddressSpace(), *registry, pcr,
                   LoadBE<u32>(membase + pcr + kPCRKThread)};
}

u32 NextSerial(KernelThread& thread) {
  return thread.GetRuntime().GetState().GetFiberCounter().fetch_add(1, std::memory_order_relaxed);
}

void LoadHostMxcsr(const ppc::PPCContext& ctx) noexcept { _mm_setcsr(ctx.mxcsr); }

// The C library's copy, called rather than inlined: for these fixed sizes the compiler would emit
// string moves whose start-up costs more than the copy itself.
void* (*volatile const g_copy_registers)(void*, const void*, size_t) = std::memcpy;

void SaveRegisters(const FiberCall& call, GuestFiber& fiber) noexcept {
  const ppc::PPCContext& ctx = call.ctx;
  g_copy_registers(fiber.gpr, ctx.r14_31, sizeof fiber.gpr);
  g_copy_registers(fiber.fpr, &ctx.f[14], sizeof fiber.fpr);
  g_copy_registers(fiber.vr14, &ctx.v[14], sizeof fiber.vr14);
  g_copy_registers(fiber.vr64, &ctx.v[64], sizeof fiber.vr64);
  std::memcpy(fiber.cr2_5, &ctx.cr[8], sizeof fiber.cr2_5);
  fiber.mxcsr = ctx.mxcsr;
  fiber.stack_pointer = ctx.r1;
  fiber.condition = PackConditionRegister(ctx);
  fiber.link = static_cast<u32>(ctx.lr);
}

void LoadRegisters(const FiberCall& call, const GuestFiber& fiber) noexcept {
  ppc::PPCContext& ctx = call.ctx;
  g_copy_registers(ctx.r14_31, fiber.gpr, sizeof fiber.gpr);
  g_copy_registers(&ctx.f[14], fiber.fpr, sizeof fiber.fpr);
  g_copy_registers(&ctx.v[14], fiber.vr14, sizeof fiber.vr14);
  g_copy_registers(&ctx.v[64], fiber.vr64, sizeof fiber.vr64);
  std::memcpy(&ctx.cr[8], fiber.cr2_5, sizeof fiber.cr2_5);
  ctx.mxcsr = (_mm_getcsr() & ~kFiberMxcsrBits) | (fiber.mxcsr & kFiberMxcsrBits);
  LoadHostMxcsr(ctx);
  UnpackConditionRegister(ctx, fiber.condition);
  ctx.lr = fiber.link;
}

// The guest stack words of the thread's records describe the fiber's stack.
void EnterStack(const FiberCall& call, const GuestFiber& fiber) noexcept {
  std::memcpy(call.membase + call.kthread + kKThreadStackTop, &fiber.stack_top_copy, 4);
  std::memcpy(call.membase + call.kthread + kKThreadStackBase, &fiber.stack_base, 4);
  std::memcpy(call.membase + call.kthread + kKThreadStackLimit, &fiber.stack_limit, 4);
  std::memcpy(call.membase + call.pcr + kPCRStackBase, &fiber.stack_base, 4);
  std::memcpy(call.membase + call.pcr + kPCRStackLimit, &fiber.stack_limit, 4);
  call.ctx.r1 = static_cast<u32>(fiber.stack_pointer.get());
}

// A created fiber that is no longer registered anywhere: host fiber, guest stack, record, block.
void DestroyCreatedFiber(const FiberCall& call, u32 address) {
  if (auto record = call.registry.GetFiber(address)) {
    if (record->fiber != nullptr) {
      Starts().Take(record->fiber);
      record->fiber->Destroy();
    }
    FreeGuestStack(&call.space, record->stack_base);
    call.registry.RemoveFiber(address);
  }
  call.space.SystemHeapFree(address, nullptr);
}

// The main fiber runs again: a created fiber that ended itself meanwhile goes now.
void CollectDeadFiber(const FiberCall& call) {
  if (const u32 dead = std::exchange(t_dead_fiber, 0)) DestroyCreatedFiber(call, dead);
}

void SwitchToRecord(const FiberCall& call, u32 target, const FiberRecord& record) {
  if (const u32 current = call.CurrentFiber()) SaveRegisters(call, call.Block(current));
  call.Store(call.kthread + kKThreadCurrentFiber, target);
  const GuestFiber& fiber = call.Block(target);
  LoadRegisters(call, fiber);
  EnterStack(call, fiber);
  platform::Fiber::SwitchTo(record.fiber);
  // Resumed.
  LoadHostMxcsr(call.ctx);
  if (platform::Fiber::GetCurrent() == call.thread.GetMainFiber()) CollectDeadFiber(call);
  KernelThread::CheckStop();
}

// Makes the calling host thread a fiber when it is none yet (a thread that converted back).
platform::Fiber* MainFiber(KernelThread& thread) {
  if (thread.GetMainFiber() == nullptr) thread.SetMainFiber(platform::Fiber::ConvertCurrentThread());
  return thread.GetMainFiber();
}

// The first run of a created fiber's host fiber.
void FiberEntryPoint(void*) {
  // Copied out at once: this frame is left by a switch and may never be unwound.
  const FiberStartRecord start_copy = *Starts().Take(platform::Fiber::GetCurrent());
  const FiberStartRecord* start = &start_copy;
  KernelThread* thread = KernelThread::GetCallingThread();
  ppc::PPCContext& ctx = *thread->GetThreadState()->GetContext();
  LoadHostMxcsr(ctx);
  u8* membase = thread->GetAddressSpace()->GetVirtualMembase();
  ctx.r3 = LoadBE<u32>(membase + start->guest_fiber);
  try {
    start->function(ctx, membase);
    // The routine returned: the thread ends, as a Win32 thread does, rather than resume its main
    // fiber on registers the ended fiber left behind.
    thread->RequestStop(0);
  } catch (const ThreadStop& stop) {
    thread->RequestStop(static_cast<s32>(stop.exit_code));
  }
  if (platform::Fiber* main = thread->GetMainFiber()) platform::Fiber::SwitchTo(main);
  log::Write(g_kernel_log, log::kWarning, "FiberEntryPoint: fiber function returned with no main fiber, terminating");
  log::Fatal(g_kernel_log, "a fiber's start routine ended with nowhere to return");
}

}  // namespace

u32 KernelThread::ConvertFiberToThread() {
  u8* membase = GetAddressSpace()->GetVirtualMembase();
  const u32 current = LoadBE<u32>(membase + kthread_ + kKThreadCurrentFiber);
  ThreadRegistry* registry = runtime_.GetState().GetThreadRegistry();
  const auto record = current != 0 && registry != nullptr ? registry->GetFiber(current) : std::nullopt;
  // Only the fiber the thread converted itself turns back; a created fiber runs on a stack of its own.
  if (current == 0 || (record && (record->flags & kConvertedThread) == 0)) {
    SetLastError(kErrorAlreadyThread);
    return 0;
  }
  // The converted fiber's host fiber is the thread's main fiber, which the thread keeps until it ends.
  if (record) registry->RemoveFiber(current);
  StoreBE<u32>(membase + kthread_ + kKThreadCurrentFiber, 0);
  GetAddressSpace()->SystemHeapFree(current, nullptr);
  return 1;
}

}  // namespace kiv::kernel

using kiv::u32;
using kiv::kernel::FiberCall;
using kiv::kernel::shims::RunShim;
namespace platform = kiv::platform;
namespace ppc = kiv::ppc;

KIV_SHIM_ENTRY(ConvertThreadToFiber) {
  using namespace kiv::kernel;
  RunShim(ctx, membase, [](kiv::kernel::shims::ShimCall& shim) {
    const FiberCall call = Calling(shim.context(), shim.membase());
    const u32 parameter = shim.Word(0);
    if (call.CurrentFiber() != 0) {
      call.SetLastError(kErrorAlreadyFiber);
      return shim.ReturnCount(0);
    }
    const u32 block = call.space.SystemHeapAlloc(kFiberBlockSize, 32, 1);
    if (block == 0) {
      call.SetLastError(kErrorNotEnoughMemory);
      return shim.ReturnCount(0);
    }
    GuestFiber& fiber = call.Block(block);
    std::memset(static_cast<void*>(&fiber), 0, sizeof fiber);
    fiber.parameter = parameter;
    std::memcpy(&fiber.stack_top_copy, call.membase + call.kthread + kKThreadStackTop, 4);
    std::memcpy(&fiber.stack_base, call.membase + call.kthread + kKThreadStackBase, 4);
    std::memcpy(&fiber.stack_limit, call.membase + call.kthread + kKThreadStackLimit, 4);
    fiber.stack_pointer = call.ctx.r1;
    call.Store(call.kthread + kKThreadCurrentFiber, block);
    platform::Fiber* main = MainFiber(call.thread);
    call.registry.SetFiber(block, FiberRecord{main, NextSerial(call.thread), block, 0, kConvertedThread});
    kiv::log::Write(g_kernel_log, kiv::log::kDetail, "ConvertThreadToFiber: fiber={:#010x} param={:#010x}", block,
                    parameter);
    shim.ReturnCount(block);
  });
}

KIV_SHIM_ENTRY(ConvertFiberToThread) {
  using namespace kiv::kernel;
  RunShim(ctx, membase, [](kiv::kernel::shims::ShimCall& shim) {
    const FiberCall call = Calling(shim.context(), shim.membase());
    const u32 result = call.thread.ConvertFiberToThread();
    if (result == 1) kiv::log::Write(g_kernel_log, kiv::log::kDetail, "ConvertFiberToThread: success");
    shim.ReturnCount(result);
  });
}

KIV_SHIM_ENTRY(CreateFiber) {
  using namespace kiv::kernel;
  RunShim(ctx, membase, [](kiv::kernel::shims::ShimCall& shim) {
    const FiberCall call = Calling(shim.context(), shim.membase());
    const u32 requested = shim.Word(0);
    const u32 start = shim.Word(1);
    const u32 parameter = shim.Word(2);
    const u32 process = call.Load(call.kthread + kKThreadProcess);
    const u32 default_size = process != 0 ? call.Load(process + kProcessDefaultStack) : 0;
    const u32 size = ComputeStackSize(requested, default_size, kMinimumFiberStack);
    auto stack = AllocateGuestStack(&call.space, size, 0, true);
    if (!stack) {
      call.SetLastError(kErrorNotEnoughMemory);
      return shim.ReturnCount(0);
    }
    std::memset(call.membase + stack->top - kFirstFrameBytes, 0, kFirstFrameBytes);
    FunctionDispatcher* functions = call.thread.GetRuntime().GetState().GetFunctionDispatcher();
    ppc::PPCFunc* function = functions != nullptr ? functions->GetFunction(start) : nullptr;
    const u32 block = call.space.SystemHeapAlloc(kFiberBlockSize, 32, 1);
    if (block == 0) {
      FreeGuestStack(&call.space, stack->base);
      call.SetLastError(kErrorNotEnoughMemory);
      return shim.ReturnCount(0);
    }
    GuestFiber& fiber = call.Block(block);
    std::memset(static_cast<void*>(&fiber), 0, sizeof fiber);
    fiber.parameter = parameter;
    fiber.stack_top_copy = stack->top;
    fiber.stack_base = stack->top;
    fiber.stack_limit = stack->limit;
    fiber.stack_pointer = stack->top - kFirstFrameBytes;
    // A start routine without translated code never runs: the fiber exists without a host fiber,
    // switches to it are refused and DeleteFiber frees it.
    platform::Fiber* host = nullptr;
    if (function != nullptr) {
      host = platform::Fiber::Create(std::max<kiv::u64>(kMinimumHostStack, size), FiberEntryPoint, nullptr);
      if (host != nullptr) {
        Starts().Add(host, std::make_unique<FiberStartRecord>(FiberStartRecord{function, block, &call.thread.GetRuntime()}));
      }
    }
    call.registry.SetFiber(block, FiberRecord{host, NextSerial(call.thread), block, stack->base, 0});
    kiv::log::Write(g_kernel_log, kiv::log::kDetail, "CreateFiber: fiber={:#010x} start={:#010x} stack={:#x} param={:#010x}",
                    block, start, size, parameter);
    shim.ReturnCount(block);
  });
}

KIV_SHIM_ENTRY(DeleteFiber) {
  using namespace kiv::kernel;
  RunShim(ctx, membase, [](kiv::kernel::shims::ShimCall& shim) {
    const FiberCall call = Calling(shim.context(), shim.membase());
    const u32 fiber = shim.Word(0);
    const u32 current = call.CurrentFiber();
    if (fiber == 0) {
      kiv::log::Write(g_kernel_log, kiv::log::kWarning, "DeleteFiber: no fiber at 0, ignored");
      return;
    }
    if (fiber == current) {
      kiv::log::Write(g_kernel_log, kiv::log::kDetail, "DeleteFiber: self delete fiber={:#010x}", fiber);
      const auto record = call.registry.GetFiber(fiber);
      if (record && (record->flags & kConvertedThread) == 0) {
        // The running created fiber cannot free its own stack: the main fiber destroys it when it
        // runs again, and its stop check then ends the thread with code 1.
        call.thread.RequestStop(1);
        call.Store(call.kthread + kKThreadCurrentFiber, 0);
        t_dead_fiber = fiber;
        platform::Fiber::SwitchTo(MainFiber(call.thread));
      }
      call.thread.ConvertFiberToThread();
      KernelThread::Exit(1);
    }
    kiv::log::Write(g_kernel_log, kiv::log::kDetail, "DeleteFiber: fiber={:#010x}", fiber);
    const auto record = call.registry.GetFiber(fiber);
    // Without a record the address is no fiber: nothing of the system heap is freed for it.
    if (!record) return;
    if ((record->flags & kConvertedThread) != 0) {
      // Another thread's converted fiber: its host fiber is that thread's main fiber and stays.
      call.registry.RemoveFiber(fiber);
      call.space.SystemHeapFree(fiber, nullptr);
      return;
    }
    if (record->fiber != nullptr && !record->fiber->ClaimForCurrentThread()) {
      kiv::log::Write(g_kernel_log, kiv::log::kWarning, "DeleteFiber: fiber={:#010x} belongs to another thread, kept",
                      fiber);
      return;
    }
    DestroyCreatedFiber(call, fiber);
  });
}

KIV_SHIM_ENTRY(SwitchToFiber) {
  using namespace kiv::kernel;
  RunShim(ctx, membase, [](kiv::kernel::shims::ShimCall& shim) {
    const FiberCall call = Calling(shim.context(), shim.membase());
    const u32 target = shim.Word(0);
    const auto record = call.registry.GetFiber(target);
    if (!record || record->fiber == nullptr || !record->fiber->ClaimForCurrentThread()) {
      kiv::log::Write(g_kernel_log, kiv::log::kWarning, "SwitchToFiber: no valid fiber for {:#010x}, skipping", target);
      return;
    }
    if (target == call.CurrentFiber()) return;
    MainFiber(call.thread);
    SwitchToRecord(call, target, *record);
  });
}
