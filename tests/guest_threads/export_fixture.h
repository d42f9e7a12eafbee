#pragma once
// Exports called through their guest entries on a title runtime with an object table, a thread
// registry and a started kernel dispatcher. The test's host thread calls through a guest thread state whose
// r13 names a processor control region of its own (IRQL byte, KTHREAD word); guest threads call
// through their own register file with CallHere.
#include <initializer_list>
#include <optional>

#include "base/endian.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/dispatcher.h"
#include "thread_fixture.h"

namespace kiv::test {

#ifndef KIV_EXPORT_ENTRY
#define KIV_EXPORT_ENTRY(name) (&KIV_IMP(name))
#endif

// Calls an export on the calling guest thread's own register file: arguments in r3 up, r3 back.
inline u64 CallHere(ppc::PPCFunc* function, std::initializer_list<u64> args) {
  ThreadState* state = ThreadState::Get();
  ppc::PPCContext& ctx = *state->GetContext();
  size_t n = 0;
  for (u64 arg : args) {
    if (n == 0) {
      ctx.r3 = arg;
    } else {
      (&ctx.r4)[n - 1] = arg;
    }
    ++n;
  }
  function(ctx, state->GetAddressSpace()->GetVirtualMembase());
  return ctx.r3;
}

// A guest thread state of its own, bound to the calling host thread for each call. (The test
// process's shared CallExport address space stays out of this program: its crash test needs the one
// address space it builds itself.)
class GuestCaller {
 public:
  GuestCaller(GuestAddressSpace& space, TitleRuntime& runtime, u32 pcr = 0, u32 thread_id = 1)
      : state_(thread_id, 0, pcr, &space, &runtime) {
    state_.GetContext()->r13 = pcr;
  }
  u64 operator()(ppc::PPCFunc* function, std::initializer_list<u64> args = {}) {
    struct Rebind {
      ThreadState* previous;
      ~Rebind() { ThreadState::Bind(previous); }
    } rebind{ThreadState::Get()};
    ThreadState::Bind(&state_);
    return CallHere(function, args);
  }
  ppc::PPCContext& context() { return *state_.GetContext(); }
  ThreadState& thread() { return state_; }
  void RequestStop() noexcept { state_.RequestStop(); }
  void ClearStop() noexcept { state_.ClearStop(); }

 private:
  ThreadState state_;
};

class ExportTest : public ThreadTest {
 protected:
  void SetUp() override {
    ThreadTest::SetUp();
    kernel_dispatcher_.emplace(&runtime_);
    state().SetDispatcher(&*kernel_dispatcher_);
    kernel_dispatcher_->Start();
    pcr_ = Guest(kPCRSize);
    kthread_ = Guest(kKThreadSize);
    call_.emplace(space_, runtime_, pcr_);
    StoreBE<u32>(membase() + pcr_ + 0x100, kthread_);
  }
  void TearDown() override {
    call_.reset();
    kernel_dispatcher_->Stop();
    state().SetDispatcher(nullptr);
    kernel_dispatcher_.reset();
    ThreadTest::TearDown();
  }

  // A zeroed guest block.
  u32 Guest(u32 size) { return space_.SystemHeapAlloc(size, 32, 1); }
  u8& Irql() { return membase()[pcr_ + 0x18]; }
  template <typename T = u32>
  T Load(u32 address) {
    return LoadBE<T>(membase() + address);
  }
  template <typename T = u32>
  void Store(u32 address, T value) {
    StoreBE<T>(membase() + address, value);
  }

  // Calls on the test's host thread; returns all of r3.
  u64 Call(ppc::PPCFunc* function, std::initializer_list<u64> args = {}) { return (*call_)(function, args); }
  ppc::PPCContext& context() { return call_->context(); }
  GuestCaller& caller() { return *call_; }

  std::optional<Dispatcher> kernel_dispatcher_;
  std::optional<GuestCaller> call_;
  u32 pcr_ = 0;
  u32 kthread_ = 0;
};

}  // namespace kiv::test
