/*
 * Runs small host functions as guest code through the dispatcher and checks what they saw, what
 * came back and what was logged. Record copies its surroundings into g_seen, while Scribble and
 * Stop damage the context so that the tests can tell which parts a call restores. The later tests
 * cover the bookkeeping: thunk reserves, overlapping ranges, module batches, the function table in
 * guest memory and the recompiled code records. g_seen and g_dpc_runs are globals shared by the
 * tests, so a test that relies on a starting value sets it first.
 */
#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include "base/thread_stop.h"
#include "dispatch_fixture.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/interrupts.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "ppc/recompiled_code.h"

namespace kiv::test {
namespace {

// What the last guest function saw when it ran.
struct Seen {
  ThreadState* bound;
  u64 r1, lr, r3, r4, r10;
  u32 back_chain;
  // The 64 bits at r1 + 0x50, where a ninth argument lies. Record reads them on each run, so they
  // mean something just when at least nine arguments were passed.
  u64 stack_argument;
  u32 pcr_word;
  u8 irql;
  s32 nesting;
};
Seen g_seen;

// Reads the back chain and the stack argument through r1, and the control region's first word and
// IRQL byte through r13. The result fills all 64 bits, so a return value cut to 32 bits would
// show.
void Record(ppc::PPCContext& ctx, u8* membase) {
  const u32 r1 = static_cast<u32>(ctx.r1);
  const u32 pcr = static_cast<u32>(ctx.r13);
  g_seen = {ThreadState::Get(), ctx.r1, ctx.lr, ctx.r3, ctx.r4, ctx.r10, LoadBE<u32>(membase + r1),
            LoadBE<u64>(membase + r1 + 0x50), LoadBE<u32>(membase + pcr), membase[pcr + 0x18],
            detail::t_interrupt_nesting};
  ctx.r3 = 0x1122334455667788;
}

// Scribbles over everything a callee may not leave changed, and sets its result.
int g_dpc_runs = 0;
void CountDPC(ppc::PPCContext&, u8*) { ++g_dpc_runs; }
void Scribble(ppc::PPCContext& ctx, u8*) {
  // Each register gets its own value, such as 0xBAD000E for r14, which differs from what the
  // context held before.
  for (unsigned n = 14; n < 32; ++n) ctx.gpr(n) = 0xBAD0000 + n;
  std::memset(ctx.cr, 0xEE, sizeof(ctx.cr));
  std::memset(ctx.v, 0x5A, sizeof(ctx.v));
  ctx.f[20] = 3.5;
  // The context's image and the host register get different values, so a test can tell which of
  // the two survives a call.
  ctx.mxcsr = 0x9FC0;
  _mm_setcsr(0x7F80);  // flush-to-zero and a different rounding: the host state a trap must undo
  ctx.r3 = 42;
}

void Stop(ppc::PPCContext& ctx, u8*) {
  // Moves r1 before throwing, so the test can see that the unwinding call does not put it back.
  ctx.r1 = 0x1234;
  throw ThreadStop{5};
}

void Nothing(ppc::PPCContext&, u8*) {}

using FunctionDispatcherTest = DispatchTest;

TEST_F(FunctionDispatcherTest, AnAddressWithoutAFunctionLeavesTheContextAlone) {
  ASSERT_TRUE(RegisterImage());
  context().r3 = 99;
  ppc::PPCContext before;
  // Comparing the raw bytes catches a change to any register, not just to r3.
  std::memcpy(&before, &context(), sizeof(before));
  // A missing function is no error for the caller to catch: the call logs it and returns
  // 0xDEADBABE.
  EXPECT_EQ(dispatcher_->Execute(&*state_, kCodeBase + 0x100, nullptr, 0), 0xDEADBABEu);
  EXPECT_EQ(std::memcmp(&before, &context(), sizeof(before)), 0);
  EXPECT_TRUE(sink_.Contains("Run(82010100): function not in function table"));
}

TEST_F(FunctionDispatcherTest, ArgumentsGoToRegistersThenToTheFrame) {
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase, &Record));
  const u64 r1 = context().r1;
  context().lr = 0x82000ABC;
  struct Case {
    u64 count;
    u32 frame;
  };
  // Eight arguments fit in r3 to r10 and need the bare 80-byte frame; each further one adds 8
  // bytes, giving 88 for nine and 96 for ten. The new r1 is then rounded down to 16, so from an
  // aligned r1 both nine and ten arguments end at r1 - 96.
  for (Case c : {Case{8, 80}, Case{9, 88}, Case{10, 96}}) {
    SCOPED_TRACE(c.count);
    std::vector<u64> arguments;
    // Makes both halves of each argument differ: the ninth (i = 8) is 0x9000000008. A lost upper
    // half, swapped words or a shifted argument would all fail the comparison.
    for (u64 i = 0; i < c.count; ++i) arguments.push_back(0x1000000000ull * (i + 1) + i);
    EXPECT_EQ(dispatcher_->Execute(&*state_, kCodeBase, arguments.data(), c.count), 0x1122334455667788u);
    EXPECT_EQ(g_seen.bound, &*state_);
    EXPECT_EQ(g_seen.r1, (r1 - c.frame) & ~0xFull);
    // The word at the new r1 links back to the caller's frame, as a 32-bit guest address.
    EXPECT_EQ(g_seen.back_chain, static_cast<u32>(r1));
    // The callee sees this fixed return address instead of the caller's lr, which is back after
    // the call.
    EXPECT_EQ(g_seen.lr, 0xBCBCBCBCu);
    EXPECT_EQ(g_seen.r3, arguments[0]);
    EXPECT_EQ(g_seen.r4, arguments[1]);
    EXPECT_EQ(g_seen.r10, arguments[7]);  // all 64 bits
    if (c.count >= 9) {
      EXPECT_EQ(g_seen.stack_argument, arguments[8]);  // the ninth, big-endian at r1 + 0x50
    }
    EXPECT_EQ(context().r1, r1);
    EXPECT_EQ(context().lr, 0x82000ABCu);
    EXPECT_EQ(ThreadState::Get(), nullptr);  // the earlier (empty) binding is back
  }
}

TEST_F(FunctionDispatcherTest, ACallLeavesTheRegistersButKeepsTheFloatingPointControlImage) {
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase, &Scribble));
  const u32 host_mxcsr = _mm_getcsr();
  context().mxcsr = 0x1F80;
  ppc::PPCContext before;
  std::memcpy(&before, &context(), sizeof(before));

  EXPECT_EQ(dispatcher_->Execute(&*state_, kCodeBase, nullptr, 0), 42u);
  EXPECT_EQ(context().mxcsr, 0x9FC0u);
  // Everything Scribble touched must be back except mxcsr, so the expected context is the old one
  // with that single field replaced.
  ppc::PPCContext expected = before;
  expected.mxcsr = 0x9FC0;
  EXPECT_EQ(std::memcmp(&expected, &context(), sizeof(expected)), 0);
  // Scribble also changed the real host register. Putting it back gives the trap below a known
  // value to return to.
  _mm_setcsr(host_mxcsr);

  EXPECT_EQ(dispatcher_->ExecuteTrap(&*state_, kCodeBase, nullptr, 0), 42u);
  EXPECT_EQ(_mm_getcsr(), host_mxcsr);
  // Unlike Execute, a trap does not keep the callee's 0x9FC0: the context's image ends up equal to
  // the restored host register.
  expected.mxcsr = host_mxcsr;
  EXPECT_EQ(std::memcmp(&expected, &context(), sizeof(expected)), 0);
}

TEST_F(FunctionDispatcherTest, AStopPassesThroughTheCall) {
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase, &Stop));
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase + 4, &Nothing));
  try {
    dispatcher_->ExecuteInterrupt(&*state_, kCodeBase, nullptr, 0);
    FAIL() << "the stop did not pass";
  } catch (const ThreadStop& stop) {
    EXPECT_EQ(stop.exit_code, 5u);
  }
  // The context is not restored (the thread is being unwound), the interrupt lock is free again.
  EXPECT_EQ(context().r1, 0x1234u);
  EXPECT_EQ(platform::HeldLockRankCount(), 0u);
  // The nesting count belongs to the host thread and outlives the throw, so it is cleared by hand,
  // and r1 is moved back into the guest stack. Without this the next interrupt would not start as
  // an outermost one on a usable stack.
  detail::t_interrupt_nesting = 0;
  context().r1 = stack_top_ - 80;
  EXPECT_EQ(dispatcher_->ExecuteInterrupt(&*state_, kCodeBase + 4, nullptr, 0), 0u);
}

TEST_F(FunctionDispatcherTest, InterruptsRunAtRaisedIRQLAndTheOutermostDrainsTheDPCs) {
  ObjectTable table(&space_);
  ThreadRegistry registry(&runtime_, &table);
  runtime_.GetState().SetObjectTable(&table);
  runtime_.GetState().SetThreadRegistry(&registry);
  Dispatcher dpcs(&runtime_);
  runtime_.GetState().SetDispatcher(&dpcs);
  dpcs.Start();
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase, &Record));
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase + 4, &Scribble));
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase + 8, &CountDPC));
  const u32 dpc = space_.SystemHeapAlloc(0x20, 32, 1);
  // The word at +0x0C is the guest address of the deferred routine, here the one bound to
  // CountDPC.
  StoreBE<u32>(membase() + dpc + 0x0C, kCodeBase + 8);
  g_dpc_runs = 0;
  ASSERT_TRUE(dpcs.InsertDPC(dpc, 0, 0));
  // Marks the control region's first word and sets its IRQL byte to 1. The callee must read 0 and
  // 3 there instead, and both marks must be back after the interrupt.
  StoreBE<u32>(membase() + pcr_, 0xCAFEF00D);
  membase()[pcr_ + 0x18] = 1;
  const u32 host_mxcsr = _mm_getcsr();
  ppc::PPCContext before;
  std::memcpy(&before, &context(), sizeof(before));

  EXPECT_EQ(dispatcher_->ExecuteInterrupt(&*state_, kCodeBase, nullptr, 0), 0x1122334455667788u);
  EXPECT_EQ(g_seen.pcr_word, 0u);
  EXPECT_EQ(g_seen.irql, 3u);
  EXPECT_EQ(g_seen.nesting, 1);
  EXPECT_EQ(LoadBE<u32>(membase() + pcr_), 0xCAFEF00Du);
  EXPECT_EQ(membase()[pcr_ + 0x18], 1u);
  // The queued call has run by the time the outermost interrupt returns.
  EXPECT_EQ(g_dpc_runs, 1);
  // Queued again, so that the nested interrupt below has something it must leave alone.
  ASSERT_TRUE(dpcs.InsertDPC(dpc, 0, 0));

  // Nested in an interrupt already running on this host thread: no drain until the outer one ends.
  EnterInterrupt();
  EXPECT_EQ(dispatcher_->ExecuteInterrupt(&*state_, kCodeBase + 4, nullptr, 0), 42u);
  EXPECT_EQ(g_dpc_runs, 1);
  // The nested call has already undone its own level, so this leave ends the outermost one and
  // reports true.
  EXPECT_TRUE(LeaveInterrupt());
  EXPECT_EQ(_mm_getcsr(), host_mxcsr);
  // The snapshot dates from before both interrupts, so this covers Record's and Scribble's changes
  // together. As with a trap, the mxcsr image takes the host's value.
  ppc::PPCContext expected = before;
  expected.mxcsr = host_mxcsr;
  EXPECT_EQ(std::memcmp(&expected, &context(), sizeof(expected)), 0);
  // These objects are locals, while the runtime belongs to the fixture and outlives them, so its
  // pointers are cleared before they go out of scope.
  dpcs.Stop();
  runtime_.GetState().SetDispatcher(nullptr);
  runtime_.GetState().SetThreadRegistry(nullptr);
  runtime_.GetState().SetObjectTable(nullptr);
}

TEST_F(FunctionDispatcherTest, TheGraphicsInterruptNeedsACallbackAndAGuestThread) {
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase, &Record));
  // An earlier test may have filled the record; a null bound state afterwards means that Record
  // did not run.
  g_seen = {};
  dispatcher_->RaiseGraphicsInterrupt(1, 0);  // no callback: nothing
  EXPECT_EQ(g_seen.bound, nullptr);

  dispatcher_->SetGraphicsInterrupt(kCodeBase, 0xABCD0123);
  dispatcher_->RaiseGraphicsInterrupt(1, 0);  // no guest thread on this host thread
  EXPECT_EQ(g_seen.bound, nullptr);
  EXPECT_TRUE(sink_.Contains("RaiseGraphicsInterrupt(00000001) on a host thread that runs no guest thread"));

}

TEST_F(FunctionDispatcherTest, ThunksComeFromTheCallersModuleUntilTheReserveIsUsedUp) {
  // A caller address of 0 stands for the entrypoint module, and none is registered yet.
  EXPECT_EQ(dispatcher_->AllocateThunk(&Nothing, 0), 0u);
  EXPECT_TRUE(sink_.Contains("AllocateThunk: caller_address=0 but no entrypoint registered"));
  ASSERT_TRUE(RegisterImage());
  EXPECT_EQ(dispatcher_->AllocateThunk(&Nothing, 0x90000000), 0u);
  EXPECT_TRUE(sink_.Contains("AllocateThunk: caller_address 90000000 not in any registered module"));

  // The thunk reserve starts right behind the module's code range.
  const u32 first = kCodeBase + kCodeSize;
  EXPECT_EQ(dispatcher_->AllocateThunk(&Nothing, 0), first);
  EXPECT_EQ(dispatcher_->GetFunction(first), &Nothing);
  // The reserve holds 16384 thunks of 4 bytes, 0x10000 bytes in all. The first is already taken,
  // so the loop starts at 1 and the last thunk lands at first + 0xFFFC.
  for (u32 i = 1; i < 16384; ++i) ASSERT_EQ(dispatcher_->AllocateThunk(&Record, kCodeBase + 8), first + 4 * i);
  EXPECT_EQ(dispatcher_->AllocateThunk(&Nothing, kCodeBase), 0u);
  EXPECT_TRUE(sink_.Contains("Thunk address space exhausted for module at 82010000"));
  EXPECT_EQ(dispatcher_->GetModuleTables()[0].next_thunk, dispatcher_->GetModuleTables()[0].thunk_end);
  // The reserve counts as part of its module: its last slot still resolves to the code base, the
  // address behind it does not.
  EXPECT_EQ(dispatcher_->FindCallerModuleBase(first + 0xFFFC), kCodeBase);
  EXPECT_EQ(dispatcher_->FindCallerModuleBase(first + 0x10000), 0u);
}

TEST_F(FunctionDispatcherTest, RangesMayNotOverlap) {
  ASSERT_TRUE(RegisterImage());
  // Refused although its ranges lie clear of the first module, because the last argument asks for
  // a second entrypoint.
  EXPECT_FALSE(dispatcher_->InitializeFunctionTable(0x90010000, 0x1000, 0x90000000, 0x10000, true));
  EXPECT_TRUE(sink_.Contains("InitializeFunctionTable: entrypoint already registered at 82010000"));
  // The first module's extended image ends at 0x82100000 + 2 * 0x40000 + 0x20000 = 0x821A0000.
  EXPECT_FALSE(dispatcher_->InitializeFunctionTable(0x82190000, 0x1000, 0x82190000, 0x10000, false));
  // The end follows the same sum: 0x82190000 + 0x10000 + 2 * 0x1000 + 0x20000 = 0x821C2000.
  EXPECT_TRUE(sink_.Contains("Module image range [82190000, 821C2000) overlaps existing [82000000, 821A0000)"));
  // A code range reaching into the thunk reserve, with its image elsewhere.
  EXPECT_FALSE(dispatcher_->InitializeFunctionTable(0x8205FFFC, 0x1000, 0x84000000, 0x10000, false));
  // Both code ranges include their 0x10000-byte reserve. They share just the 4 bytes from
  // 0x8205FFFC, the first module's last thunk slot, and that is enough to refuse.
  EXPECT_TRUE(sink_.Contains("Module code range [8205FFFC, 82070FFC) overlaps existing [82010000, 82060000)"));
  EXPECT_EQ(dispatcher_->GetModuleTables().size(), 1u);
  EXPECT_FALSE(dispatcher_->SetFunction(0x84000000, &Nothing));
  EXPECT_TRUE(sink_.Contains("SetFunction: address 84000000 outside all registered module ranges"));
}

// The library side of a registration: binds three functions of the module at 0x88010000.
void RegisterLibrary(IFunctionRegistrar* registrar) {
  for (u32 i = 0; i < 3; ++i) EXPECT_TRUE(registrar->SetFunction(0x88010000 + 4 * i, &Nothing));
}

TEST_F(FunctionDispatcherTest, ModulesRegisterAndUnregisterAsBatches) {
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->InitializeFunctionTable(0x88010000, 0x10000, 0x88000000, 0x10000, false));
  static const std::byte code[64]{};
  dispatcher_->RegisterModule("library", 0x88010000, &RegisterLibrary, code);
  EXPECT_TRUE(sink_.Contains("Module 'library' registered 3 functions"));
  EXPECT_EQ(dispatcher_->GetRecompiledCodeRecordCount(), 1u);
  EXPECT_TRUE(ppc::IsRecompiledCode(reinterpret_cast<uintptr_t>(code + 8)));
  // The caller address picks the reserve: the thunk comes from behind the library's code,
  // 0x88010000 + 0x10000, not from the entrypoint module.
  const u32 thunk = dispatcher_->AllocateThunk(&Record, 0x88010004);
  EXPECT_EQ(thunk, 0x88020000u);

  // Registering the name again unregisters the earlier batch (and its range) first.
  dispatcher_->RegisterModule("library", 0x88010000, {}, {});
  EXPECT_TRUE(sink_.Contains("RegisterModule: 'library' is already registered, cleaning up prior batch"));
  EXPECT_TRUE(sink_.Contains("Unregistering module: library (3 functions)"));
  EXPECT_EQ(dispatcher_->GetFunction(0x88010000), nullptr);
  EXPECT_EQ(dispatcher_->GetFunction(thunk), nullptr);
  EXPECT_FALSE(ppc::IsRecompiledCode(reinterpret_cast<uintptr_t>(code + 8)));
  EXPECT_EQ(dispatcher_->GetModuleTables().size(), 1u);
  EXPECT_EQ(dispatcher_->UnregisterModule("library"), std::nullopt);  // its range went with the batch

  // The range went with the earlier batch, so it has to be declared again before functions can be
  // bound in it.
  ASSERT_TRUE(dispatcher_->InitializeFunctionTable(0x88010000, 0x10000, 0x88000000, 0x10000, false));
  dispatcher_->RegisterModule("library", 0x88010000, &RegisterLibrary, {});
  // The new range hands out its reserve from the start, so the address of the removed thunk is
  // used again.
  EXPECT_EQ(dispatcher_->AllocateThunk(&Record, 0x88010000), 0x88020000u);
  EXPECT_EQ(dispatcher_->AllocateThunk(&Record, 0x88010000), 0x88020004u);
  auto thunks = dispatcher_->UnregisterModule("library");
  ASSERT_TRUE(thunks);
  // The returned range is half-open: two thunks of 4 bytes end at 0x88020008.
  EXPECT_EQ(*thunks, std::pair(0x88020000u, 0x88020008u));
  EXPECT_EQ(dispatcher_->GetFunction(0x88020004), nullptr);
  EXPECT_EQ(dispatcher_->FindCallerModuleBase(0x88010000), 0u);
  EXPECT_EQ(dispatcher_->UnregisterModule("library"), std::nullopt);
  EXPECT_TRUE(sink_.Contains("UnregisterModule: module 'library' not found"));
  EXPECT_EQ(dispatcher_->GetFunction(kCodeBase), nullptr);
}

TEST_F(FunctionDispatcherTest, SetFunctionFillsTheGuestFunctionTable) {
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase + 0x40, &Record));
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase + 0x40, &Nothing));  // a later binding wins
  // The table begins where the image ends and holds an 8-byte host pointer for each 4 bytes of
  // code, so code offset 0x40 becomes table offset 0x80.
  const u8* entry = membase() + kImageBase + kImageSize + 2 * 0x40;
  ppc::PPCFunc* in_table;
  std::memcpy(&in_table, entry, sizeof(in_table));
  EXPECT_EQ(in_table, &Nothing);
  EXPECT_EQ(dispatcher_->GetFunction(kCodeBase + 0x40), &Nothing);
}

TEST_F(FunctionDispatcherTest, AddRecompiledCodeKeepsOnlyWhatTheLibraryTook) {
  // An empty span adds no record.
  dispatcher_->AddRecompiledCode({});
  EXPECT_EQ(dispatcher_->GetRecompiledCodeRecordCount(), 0u);
  static const std::byte code[32]{};
  dispatcher_->AddRecompiledCode(code);
  EXPECT_EQ(dispatcher_->GetRecompiledCodeRecordCount(), 1u);
  EXPECT_TRUE(ppc::IsRecompiledCode(reinterpret_cast<uintptr_t>(code)));
  dispatcher_.reset();  // the destructor gives the span back
  EXPECT_FALSE(ppc::IsRecompiledCode(reinterpret_cast<uintptr_t>(code)));
}

void RegisterAgain(IFunctionRegistrar* registrar) {
  // The registrar passed to the callback is the dispatcher itself, which makes the cast valid and
  // lets the callback reach RegisterModule.
  static_cast<FunctionDispatcher*>(registrar)->RegisterModule("inner", 0, {}, {});
}

TEST_F(FunctionDispatcherTest, RegisteringInsideARegistrationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH matches the child's stderr, so the capturing sink is taken off first.
  EXPECT_DEATH((log::SetSink(nullptr), dispatcher_->RegisterModule("outer", 0, &RegisterAgain, {})),
               "RegisterModule called while already registering \\(reentrancy\\)");
}

}  // namespace
}  // namespace kiv::test
