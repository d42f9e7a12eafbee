// The thread family through its guest entries, called on KernelThreads of a test title.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <xmmintrin.h>

#include "base/capture_sink.h"
#include "base/endian.h"
#include "base/platform/wait.h"
#include "base/thread_stop.h"
#include "kernel/modules/export_symbols.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/objects/thread_state.h"
#include "support/test_title.h"

// Exercises the thread exports from guest threads of a test title, checking return registers,
// output words and the fields kept in guest memory. Small host functions are bound as guest start
// routines or APC routines, and they report back through atomics at namespace scope, which the
// fixture resets before each test. Output words are filled with a marker first, so that a store of
// zero can be told from no store. Stops travel as a ThreadStop exception through the export call,
// so a body that catches one must rethrow it or clear the stop.
KIV_DECLARE_IMP(ExCreateThread);
KIV_DECLARE_IMP(ExTerminateThread);
KIV_DECLARE_IMP(NtResumeThread);
KIV_DECLARE_IMP(KeResumeThread);
KIV_DECLARE_IMP(NtSuspendThread);
KIV_DECLARE_IMP(KeSuspendThread);
KIV_DECLARE_IMP(KeSetCurrentStackPointers);
KIV_DECLARE_IMP(KeSetAffinityThread);
KIV_DECLARE_IMP(KeQueryBasePriorityThread);
KIV_DECLARE_IMP(KeSetBasePriorityThread);
KIV_DECLARE_IMP(KeSetDisableBoostThread);
KIV_DECLARE_IMP(KeGetCurrentProcessType);
KIV_DECLARE_IMP(KeSetCurrentProcessType);
KIV_DECLARE_IMP(KeDelayExecutionThread);
KIV_DECLARE_IMP(NtYieldExecution);
KIV_DECLARE_IMP(KeTlsAlloc);
KIV_DECLARE_IMP(KeTlsFree);
KIV_DECLARE_IMP(KeTlsGetValue);
KIV_DECLARE_IMP(KeTlsSetValue);
KIV_DECLARE_IMP(KeSaveFloatingPointState);
KIV_DECLARE_IMP(KeRestoreFloatingPointState);
KIV_DECLARE_IMP(KeSaveVectorUnitState);
KIV_DECLARE_IMP(KeRestoreVectorUnitState);

namespace kiv::test {
namespace {
using kernel::KernelThread;

constexpr u32 kInvalidHandle = 0xC0000008;
constexpr u32 kInvalidParameter = 0xC000000D;
constexpr u32 kThreadIsTerminating = 0xC000004B;
// Written to output words before a call; finding it afterwards means the export did not store
// there.
constexpr u32 kUntouched = 0xA5A5A5A5;

// Guest start routines: the exit code is r3 on return.
std::atomic<int> g_runs{0};
// Ends the loop in RunUntilReleased, which would otherwise keep its thread alive for good.
std::atomic<bool> g_release{false};
// The start context arrives in r3 and the exit code leaves in it, so a context of 41 ends as 42.
void CountAndReturnContext(ppc::PPCContext& ctx, u8*) {
  g_runs.fetch_add(1);
  ctx.r3 = ctx.r3 + 1;
}
// Runs until released, at safe points that a suspension or stop can take.
void RunUntilReleased(ppc::PPCContext& ctx, u8*) {
  g_runs.fetch_add(1);
  while (!g_release.load()) KernelThread::SleepFor(200);
  ctx.r3 = 7;
}
// Passes its status in r3 straight to the terminate export, which does not return here. An exit
// code of 0xBAD would mean that it did.
void TerminateWith(ppc::PPCContext& ctx, u8* membase) {
  ctx.r3 = 0x1234;
  KIV_IMP(ExTerminateThread)(ctx, membase);
  ctx.r3 = 0xBAD;  // never reached
}
std::atomic<u32> g_apc_argument{0};
// An APC routine receives its first argument in r3.
void RecordAPC(ppc::PPCContext& ctx, u8*) { g_apc_argument = static_cast<u32>(ctx.r3); }

class ThreadExports : public ::testing::Test {
 protected:
  // These are shared by the whole test program, so a value left by an earlier test would upset the
  // counts and release a thread too soon.
  void SetUp() override {
    g_runs = 0;
    g_release = false;
  }
  // Runs before the title member is destroyed, so a thread still looping after a failed assertion
  // can end.
  void TearDown() override { g_release = true; }

  u32 Word(u32 address) { return LoadBE<u32>(title_.membase() + address); }
  // Waits for the thread's end through its handle.
  void WaitFor(CallExport& call, u32 handle) {
    (void)call;
    EXPECT_EQ(title_.threads().WaitForObject(handle, 0, 0, 0, nullptr), 0u);
  }

  // The limit of 64 is what the slot exhaustion test counts up to.
  TestTitle title_{{.tls_slots = 64}};
};

TEST_F(ThreadExports, CreateThreadWritesWhatItsFlagsAskAndKeepsTheHandleOpen) {
  const u32 start = title_.BindFunction(&CountAndReturnContext);
  struct Row {
    u32 flags;
    bool outs;
  };
  // Flag 0x80 asks for the thread object's address instead of a handle, 0x2 puts the thread in the
  // system process, and 0x1 creates it suspended. The second row passes 0 for both output
  // addresses.
  const Row rows[] = {{0, true}, {0, false}, {0x80, true}, {0x2, true}, {0x1, true}};
  title_.Run([&](CallExport& call) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.flags);
      log::CaptureSink sink;
      const u32 handle_out = row.outs ? call.base() : 0;
      const u32 id_out = row.outs ? call.base() + 4 : 0;
      // Marked even when no addresses are passed, so the row without outputs can show that nothing
      // was stored.
      call.Store<u32>(call.base(), kUntouched);
      call.Store<u32>(call.base() + 4, kUntouched);
      // Taken before the call, because the new thread may run before the export returns.
      const int runs = g_runs.load();
      ASSERT_EQ(call(KIV_IMP(ExCreateThread), {handle_out, 0x10000, id_out, 0, start, 41, row.flags}), 0u);
      EXPECT_EQ(sink.Contains("ExCreateThread Title is creating a system thread!"), row.flags == 0x2);
      // Without an id or handle there is nothing to look the thread up by, so its run is seen
      // through the counter alone.
      if (!row.outs) {
        EXPECT_EQ(call.Load<u32>(call.base()), kUntouched);
        while (g_runs.load() == runs) KernelThread::SleepFor(100);
        continue;
      }
      const u32 written = call.Load<u32>(call.base());
      const u32 id = call.Load<u32>(call.base() + 4);
      kernel::ThreadReference thread = title_.threads().FindThreadByID(id);
      ASSERT_TRUE(thread);
      if (row.flags & 0x80) {
        EXPECT_EQ(written, thread->GetGuestObject());
      } else {
        EXPECT_EQ(thread.get(), title_.threads().FindThreadByHandle(written).get());
      }
      // The handle stays open whatever was written.
      const u32 handle = thread->GetHandle();
      EXPECT_TRUE(title_.objects().LookupByHandle(handle));
      const u32 process = row.flags & 0x2 ? title_.system_process() : title_.title_process();
      EXPECT_EQ(Word(thread->GetGuestObject() + 0x84), process);
      if (row.flags & 0x1) {
        // Leaves time for a thread that was wrongly started to raise the counter.
        KernelThread::SleepFor(2000);
        EXPECT_EQ(g_runs.load(), runs) << "a suspended thread ran";
        call.Store<u32>(call.base() + 8, kUntouched);
        EXPECT_EQ(call(KIV_IMP(NtResumeThread), {handle, call.base() + 8}), 0u);
        // The stored value is the suspend count before the resume, so a thread created suspended
        // gives 1.
        EXPECT_EQ(call.Load<u32>(call.base() + 8), 1u);
      }
      WaitFor(call, handle);
      EXPECT_EQ(Word(thread->GetGuestObject() + 0x140), 42u);  // the start routine's r3
      EXPECT_TRUE(title_.objects().CloseHandle(handle));
    }
  });
}

TEST_F(ThreadExports, SuspendAndResumeCountAndRefuseWhatNamesNoLiveThread) {
  const u32 start = title_.BindFunction(&RunUntilReleased);
  title_.Run([&](CallExport& call) {
    const u32 out = call.base();
    ASSERT_EQ(call(KIV_IMP(ExCreateThread), {out, 0, out + 4, 0, start, 0, 0}), 0u);
    const u32 handle = call.Load<u32>(out);
    const u32 kthread = title_.threads().FindThreadByHandle(handle)->GetGuestObject();
    const u32 count = out + 8;
    // Ke forms return the count before the suspension.
    EXPECT_EQ(call(KIV_IMP(KeSuspendThread), {kthread}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeSuspendThread), {kthread}), 1u);
    // The Nt form returns a status and stores the earlier count, here 2, through the pointer; the
    // thread is then suspended three times.
    EXPECT_EQ(call(KIV_IMP(NtSuspendThread), {handle, count}), 0u);
    EXPECT_EQ(call.Load<u32>(count), 2u);
    EXPECT_EQ(call(KIV_IMP(NtResumeThread), {handle, count}), 0u);
    EXPECT_EQ(call.Load<u32>(count), 3u);
    // Unlike KeSuspendThread this returns a status: the answer is 0 although the count was 2.
    EXPECT_EQ(call(KIV_IMP(KeResumeThread), {kthread}), 0u);
    // A count address of 0 is allowed. This call takes off the last suspension, so the next one
    // finds 0 and still succeeds.
    EXPECT_EQ(call(KIV_IMP(NtResumeThread), {handle, 0}), 0u);
    EXPECT_EQ(call(KIV_IMP(NtResumeThread), {handle, count}), 0u);
    EXPECT_EQ(call.Load<u32>(count), 0u);

    // Handles and addresses that name no thread.
    {
      log::CaptureSink sink;
      call.Store<u32>(count, kUntouched);
      EXPECT_EQ(call(KIV_IMP(NtResumeThread), {0x1234, count}), kInvalidHandle);
      EXPECT_EQ(call.Load<u32>(count), 0u);  // still stored
      call.Store<u32>(count, kUntouched);
      EXPECT_EQ(call(KIV_IMP(NtSuspendThread), {0x1234, count}), kInvalidHandle);
      EXPECT_EQ(call.Load<u32>(count), 0u);
      EXPECT_TRUE(sink.Contains("NtResumeThread handle=00001234 NOT FOUND"));
      EXPECT_TRUE(sink.Contains("NtSuspendThread handle=00001234 NOT FOUND"));
      const u32 not_a_thread = title_.Alloc(0x20);
      EXPECT_EQ(call(KIV_IMP(KeResumeThread), {not_a_thread}), kInvalidHandle);
      // The suspend form has no error value: 0 for no thread looks the same as 0 for a thread that
      // was not suspended.
      EXPECT_EQ(call(KIV_IMP(KeSuspendThread), {not_a_thread}), 0u);
      EXPECT_EQ(call(KIV_IMP(KeResumeThread), {0}), kInvalidHandle);
    }

    // The suspensions are balanced by now, so the thread is running and can see the release.
    g_release = true;
    WaitFor(call, handle);
    call.Store<u32>(count, kUntouched);
    // The handle is still open but its thread has ended: the call is refused and the count left
    // alone, whereas an unknown handle stores 0.
    EXPECT_EQ(call(KIV_IMP(NtSuspendThread), {handle, count}), kThreadIsTerminating);
    EXPECT_EQ(call.Load<u32>(count), kUntouched);
    EXPECT_TRUE(title_.objects().CloseHandle(handle));
  });
}

TEST_F(ThreadExports, AffinityTakesMasksOneToSixtyThreeAndReportsThePreviousProcessorAsABit) {
  // The highest set bit picks the processor: 3 gives 1, and both 0x20 and 0x3F give 5. Masks 0 and
  // 0x40 upwards are refused and leave processor 0.
  struct Row {
    u32 mask;
    u32 status;
    u8 cpu;  // afterwards
  };
  // Each row starts from processor 0.
  const Row rows[] = {{0, kInvalidParameter, 0}, {1, 0, 0}, {3, 0, 1}, {0x20, 0, 5},
                      {0x3F, 0, 5}, {0x40, kInvalidParameter, 0}, {0x100, kInvalidParameter, 0}};
  title_.Run([&](CallExport& call) {
    KernelThread* self = call.kernel_thread();
    const u32 kthread = self->GetGuestObject();
    const u32 previous = call.base();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.mask);
      // Puts the thread back on processor 0, so that a successful row reports 1 << 0 = 1 as the
      // previous one.
      self->SetAffinity(1);
      call.Store<u32>(previous, kUntouched);
      EXPECT_EQ(call(KIV_IMP(KeSetAffinityThread), {kthread, row.mask, previous}), row.status);
      EXPECT_EQ(self->GetActiveCPU(), row.cpu);
      EXPECT_EQ(call.Load<u32>(previous), row.status == 0 ? 1u : kUntouched);
    }
    // Mask 4 is processor 2, reported as the bit 0x4 and not as the index 2.
    self->SetAffinity(0x4);
    EXPECT_EQ(call(KIV_IMP(KeSetAffinityThread), {kthread, 1, previous}), 0u);
    EXPECT_EQ(call.Load<u32>(previous), 0x4u);
    log::CaptureSink sink;
    EXPECT_EQ(call(KIV_IMP(KeSetAffinityThread), {call.base() + 0x100, 1, previous}), kInvalidHandle);
    EXPECT_TRUE(sink.Contains(fmt::format("KeSetAffinityThread invalid thread handle ptr={:#x}", call.base() + 0x100)));
  });
}

TEST_F(ThreadExports, PrioritiesAnswerInTheHostScaleAndZeroWithoutAThread) {
  title_.Run([&](CallExport& call) {
    KernelThread* self = call.kernel_thread();
    const u32 kthread = self->GetGuestObject();
    // Read before the change: the set call must return the old priority, in the same scale as the
    // query.
    const u32 host = static_cast<u32>(self->GetHostPriority());
    EXPECT_EQ(call(KIV_IMP(KeQueryBasePriorityThread), {kthread}), host);
    EXPECT_EQ(call(KIV_IMP(KeSetBasePriorityThread), {kthread, 3}), host);
    EXPECT_EQ(self->GetPriority(), 3);
    // The new priority is also kept in byte 0x70 of the guest thread object.
    EXPECT_EQ(call.Host(kthread)[0x70], 3u);
    const u32 nothing = title_.Alloc(0x20);
    EXPECT_EQ(call(KIV_IMP(KeQueryBasePriorityThread), {nothing}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeSetBasePriorityThread), {nothing, 5}), 0u);
    EXPECT_EQ(self->GetPriority(), 3);
  });
}

TEST_F(ThreadExports, DisableBoostExchangesTheByteAtAnyAddress) {
  title_.Run([&](CallExport& call) {
    const u32 record = call.base() + 0x100;  // not a thread: the address is used as it stands
    // Only the low byte of 0x101 is stored, at offset 0xBB. The returned 0 is the byte's earlier
    // value, so this scratch memory must start out as zero there.
    EXPECT_EQ(call(KIV_IMP(KeSetDisableBoostThread), {record, 0x101}), 0u);
    EXPECT_EQ(call.Host(record)[0xBB], 0x01u);
    EXPECT_EQ(call(KIV_IMP(KeSetDisableBoostThread), {record, 0}), 1u);
    EXPECT_EQ(call.Host(record)[0xBB], 0u);
    // Address 0 and memory the guest cannot write are refused without a fault.
    EXPECT_EQ(call(KIV_IMP(KeSetDisableBoostThread), {0, 1}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeSetDisableBoostThread), {0x7FFFFF00, 1}), 0u);
  });
}

TEST_F(ThreadExports, ProcessTypeReadsTheThreadOutsideADPCAndThePCRInside) {
  title_.Run([&](CallExport& call) {
    KernelThread* self = call.kernel_thread();
    u8* const pcr = call.Host(self->GetPCRPtr());
    u8* const title_type = call.Host(title_.title_process() + 0x2F);
    EXPECT_EQ(call(KIV_IMP(KeGetCurrentProcessType), {}), 1u);  // copied from the title process
    // Byte 0x73 of the thread object is the thread's own process type. Changing it alone changes
    // the answer, so the process block is not consulted.
    call.Host(self->GetGuestObject())[0x73] = 2;
    EXPECT_EQ(call(KIV_IMP(KeGetCurrentProcessType), {}), 2u);
    // Outside a DPC a set changes only the title process block.
    pcr[0x0C] = 9;
    // Only the low byte counts, so 0x105 sets type 5; r3 is loaded by hand to show that the call
    // leaves it whole.
    call.context().r3 = 0x105;
    call.Invoke(KIV_IMP(KeSetCurrentProcessType));
    EXPECT_EQ(call.context().r3, 0x105u);  // kept
    EXPECT_EQ(*title_type, 5u);
    EXPECT_EQ(pcr[0x0C], 9u);
    // Still the thread's own byte, which the set did not touch.
    EXPECT_EQ(call(KIV_IMP(KeGetCurrentProcessType), {}), 2u);
    // Inside one, both, and the get reads the PCR byte.
    StoreBE<u32>(pcr + 0x150, 1);
    call(KIV_IMP(KeSetCurrentProcessType), {6});
    EXPECT_EQ(*title_type, 6u);
    EXPECT_EQ(pcr[0x0C], 6u);
    // The thread's byte still holds 2, so an answer of 0 can only come from the PCR.
    pcr[0x0C] = 0;
    EXPECT_EQ(call(KIV_IMP(KeGetCurrentProcessType), {}), 0u);
    // The PCR belongs to this running thread, so the DPC mark is removed before the body goes on
    // to its end.
    StoreBE<u32>(pcr + 0x150, 0);
  });
}

TEST_F(ThreadExports, TLSSlotsAcrossTwoThreads) {
  std::atomic<u32> slot{0xFFFFFFFF};
  // Phase 1 means the slot is allocated, 2 that the other thread has stored its value, and 3 that
  // the slot has been freed.
  std::atomic<int> phase{0};
  const u32 other = title_.Start([&](CallExport& call) {
    while (phase.load() < 1) KernelThread::SleepFor(100);
    EXPECT_EQ(call(KIV_IMP(KeTlsSetValue), {slot.load(), 0x22}), 1u);
    EXPECT_EQ(call(KIV_IMP(KeTlsGetValue), {slot.load()}), 0x22u);
    phase = 2;
    while (phase.load() < 3) KernelThread::SleepFor(100);
    EXPECT_EQ(call(KIV_IMP(KeTlsGetValue), {slot.load()}), 0u);  // freed in every thread
  });
  title_.Run([&](CallExport& call) {
    const u32 allocated = static_cast<u32>(call(KIV_IMP(KeTlsAlloc), {}));
    ASSERT_NE(allocated, 0xFFFFFFFFu);
    EXPECT_EQ(call(KIV_IMP(KeTlsGetValue), {allocated}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeTlsSetValue), {allocated, 0x11}), 1u);
    // Stored before the phase moves to 1, since the other thread reads the slot number as soon as
    // it sees that.
    slot = allocated;
    phase = 1;
    while (phase.load() < 2) KernelThread::SleepFor(100);
    EXPECT_EQ(call(KIV_IMP(KeTlsGetValue), {allocated}), 0x11u);  // each thread its own value
    EXPECT_EQ(call(KIV_IMP(KeTlsFree), {allocated}), 1u);
    EXPECT_EQ(call(KIV_IMP(KeTlsGetValue), {allocated}), 0u);
    phase = 3;
    // A slot the guest never had, and slots beyond the thread's area.
    EXPECT_EQ(call(KIV_IMP(KeTlsFree), {0xFFFFFFFF}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeTlsGetValue), {100000}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeTlsSetValue), {100000, 1}), 0u);
  });
  title_.Join(other);
}

TEST_F(ThreadExports, TLSAllocUntilNoSlotIsLeft) {
  title_.Run([&](CallExport& call) {
    std::vector<u32> slots;
    // More rounds than there are slots, but bounded, so the loop ends even if the export never
    // reports exhaustion.
    for (int i = 0; i < 300; ++i) {
      const u32 slot = static_cast<u32>(call(KIV_IMP(KeTlsAlloc), {}));
      if (slot == 0xFFFFFFFF) break;
      slots.push_back(slot);
    }
    EXPECT_EQ(slots.size(), 64u);
    EXPECT_EQ(call(KIV_IMP(KeTlsAlloc), {}), 0xFFFFFFFFu);
    // With the other 63 slots in use, the freed one is the only slot the next allocation can
    // return.
    EXPECT_EQ(call(KIV_IMP(KeTlsFree), {slots[7]}), 1u);
    EXPECT_EQ(call(KIV_IMP(KeTlsAlloc), {}), slots[7]);
  });
}

TEST_F(ThreadExports, AnAlertableDelayWithAnAPCQueuedRunsItAndReturnsAtOnce) {
  const u32 routine = title_.BindFunction(&RecordAPC);
  title_.Run([&](CallExport& call) {
    const u32 interval = call.base();
    // A negative interval is relative and counts units of 100 ns: 100,000,000 of them are 10 s.
    call.Store<s64>(interval, -100'000'000);  // 10 s: it must not be slept
    g_apc_argument = 0;
    call.kernel_thread()->EnqueueAPC(routine, 0x77, 0, 0);
    // This call is not alertable, so the queued APC stays for the next one.
    EXPECT_EQ(call(KIV_IMP(KeDelayExecutionThread), {1, 0, 0}), 0u) << "address 0 is no wait";
    // 0xC0 reports that the wait ended because an APC ran.
    EXPECT_EQ(call(KIV_IMP(KeDelayExecutionThread), {1, 1, interval}), 0xC0u);
    EXPECT_EQ(g_apc_argument.load(), 0x77u);
    // A short relative delay without APCs sleeps and returns 0.
    call.Store<s64>(interval, -1000);
    // The queue is empty now, so the delay of 1000 units, or 100 microseconds, runs its course.
    EXPECT_EQ(call(KIV_IMP(KeDelayExecutionThread), {1, 1, interval}), 0u);
    EXPECT_EQ(call(KIV_IMP(KeDelayExecutionThread), {1, 0, 0}), 0u);
    EXPECT_EQ(call(KIV_IMP(NtYieldExecution), {}), 0u);
  });
}

TEST_F(ThreadExports, AStopEndsADelay) {
  // A stop has to break the delay whether or not APCs may do so.
  for (const bool alertable : {true, false}) {
    std::atomic<bool> delaying{false}, stopped{false};
    const u32 handle = title_.Start([&](CallExport& call) {
      const u32 interval = call.base();
      call.Store<s64>(interval, -100'000'000);  // 10 s
      delaying = true;
      try {
        call(KIV_IMP(KeDelayExecutionThread), {1, alertable ? 1u : 0u, interval});
      } catch (const ThreadStop&) {
        stopped = true;
        // Rethrown so that the stop goes on to end the thread; the catch only records that it came
        // through the export.
        throw;
      }
    });
    while (!delaying.load()) platform::SleepFor(std::chrono::microseconds(100));
    // The flag is set just before the call, so this gives the thread time to get into the delay.
    platform::SleepFor(std::chrono::milliseconds(5));
    title_.threads().FindThreadByHandle(handle)->RequestStop(3);
    title_.Join(handle);
    EXPECT_TRUE(stopped.load()) << alertable;
  }
}

TEST_F(ThreadExports, TerminateEndsTheThreadWithItsStatusAndAPendingStopWinsWithZero) {
  const u32 start = title_.BindFunction(&TerminateWith);
  title_.Run([&](CallExport& call) {
    const u32 out = call.base();
    ASSERT_EQ(call(KIV_IMP(ExCreateThread), {out, 0, 0, 0, start, 0, 0}), 0u);
    const u32 handle = call.Load<u32>(out);
    const u32 kthread = title_.threads().FindThreadByHandle(handle)->GetGuestObject();
    WaitFor(call, handle);
    // The word at 0x140 is the exit code, and it holds the status given to the export.
    EXPECT_EQ(Word(kthread + 0x140), 0x1234u);
    EXPECT_TRUE(title_.objects().CloseHandle(handle));
  });
  std::atomic<u32> code{kUntouched};
  title_.Run([&](CallExport& call) {
    // The stop is pending before the call, so it is taken ahead of the export's own work and the
    // status 5 is never used.
    call.thread().RequestStop();
    try {
      call(KIV_IMP(ExTerminateThread), {5});
    } catch (const ThreadStop& stop) {
      code = stop.exit_code;
      // The exception is swallowed here, so the pending stop must be cleared or a later safe point
      // would throw again.
      call.thread().ClearStop();
    }
  });
  EXPECT_EQ(code.load(), 0u);
}

TEST_F(ThreadExports, SetCurrentStackPointersWritesTheRecordsAndMovesR1) {
  title_.Run([&](CallExport& call) {
    KernelThread* self = call.kernel_thread();
    // Scratch memory stands in for the thread object, so the running thread's own record keeps its
    // stack fields.
    const u32 record = call.base() + 0x1000;
    const u32 pcr = self->GetPCRPtr();
    const u32 saved_base = Word(pcr + 0x70), saved_limit = Word(pcr + 0x74);
    // r3 is the new stack pointer, inside the range from +0x2000 to +0x4000. The upper end in r6
    // goes to record + 0x5C and PCR + 0x70; the lower end, passed in r5 and r7, to record + 0xD0,
    // record + 0x60 and PCR + 0x74.
    call.context().r3 = call.base() + 0x3F00;
    call.context().r4 = record;
    call.context().r5 = call.base() + 0x2000;
    call.context().r6 = call.base() + 0x4000;
    call.context().r7 = call.base() + 0x2000;
    call.Invoke(KIV_IMP(KeSetCurrentStackPointers));
    EXPECT_EQ(call.context().r1, call.base() + 0x3F00);
    EXPECT_EQ(call.context().r3, call.base() + 0x3F00);  // kept
    EXPECT_EQ(Word(record + 0xD0), call.base() + 0x2000);
    EXPECT_EQ(Word(record + 0x5C), call.base() + 0x4000);
    EXPECT_EQ(Word(record + 0x60), call.base() + 0x2000);
    EXPECT_EQ(Word(pcr + 0x70), call.base() + 0x4000);
    EXPECT_EQ(Word(pcr + 0x74), call.base() + 0x2000);
    // The PCR is the real one, unlike the record, so the thread gets its true stack bounds back
    // before it goes on.
    StoreBE<u32>(call.Host(pcr + 0x70), saved_base);
    StoreBE<u32>(call.Host(pcr + 0x74), saved_limit);
  });
}

TEST(ThreadExportsDeathTest, AStackPointerInThePhysicalRangeIsFatal) {
  // This style runs the statement in a freshly started process instead of a bare fork, which
  // matters for code that starts threads. The title is built inside the statement for the same
  // reason.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestTitle title;
        title.Run([](CallExport& call) {
          call(KIV_IMP(KeSetCurrentStackPointers), {0xE0000000, 0, 0, 0, 0});
        });
      },
      "KeSetCurrentStackPointers stack pointer 0xe0000000 is in the physical range");
}

TEST_F(ThreadExports, FloatingPointAndVectorStateRoundTrip) {
  title_.Run([&](CallExport& call) {
    ppc::PPCContext& ctx = call.context();
    // Kept so that the thread's rounding mode can be put back after the test has changed it twice.
    const u32 host = _mm_getcsr();
    for (int i = 0; i < 32; ++i) ctx.f[i] = i + 0.5;
    // Bits 0x6000 of MXCSR select the rounding mode. Saving under one mode and restoring under
    // another shows that the register is really reloaded.
    _mm_setcsr((host & ~0x6000u) | 0x2000u);  // round down
    const u32 saved = _mm_getcsr();
    call.Invoke(KIV_IMP(KeSaveFloatingPointState));
    for (int i = 0; i < 32; ++i) ctx.f[i] = -1.0;
    _mm_setcsr((host & ~0x6000u) | 0x6000u);  // towards zero
    // Cleared so that the restore must refresh the context's copy as well as the host register.
    ctx.mxcsr = 0;
    call.Invoke(KIV_IMP(KeRestoreFloatingPointState));
    EXPECT_EQ(_mm_getcsr(), saved);
    EXPECT_EQ(ctx.mxcsr, saved);
    // i + 0.5 is exact in a double, so the comparison holds in any rounding mode.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(ctx.f[i], i + 0.5);
    _mm_setcsr(host);

    // Register i is filled with the byte i; 127 still fits a byte, so the 128 registers all
    // differ.
    for (int i = 0; i < 128; ++i) std::memset(&ctx.v[i], i, sizeof(ctx.v[i]));
    ctx.vscr_sat = 1;
    ctx.non_java = 0;
    call.Invoke(KIV_IMP(KeSaveVectorUnitState));
    std::memset(ctx.v, 0xEE, sizeof(ctx.v));
    // Both flags are flipped after the save, so the restore has to set one and clear the other.
    ctx.vscr_sat = 0;
    ctx.non_java = 1;
    call.Invoke(KIV_IMP(KeRestoreVectorUnitState));
    for (int i = 0; i < 128; ++i) EXPECT_EQ(reinterpret_cast<const u8*>(&ctx.v[i])[15], i);
    EXPECT_EQ(ctx.vscr_sat, 1u);
    EXPECT_EQ(ctx.non_java, 0u);
  });
}

}  // namespace
}  // namespace kiv::test
