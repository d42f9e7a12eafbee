// A bound thunk hands the call on unchanged: the body sees the caller's context, membase and
// stack, and returns straight to the caller, so the thunk leaves no frame of its own.
#include <gtest/gtest.h>

#include "host/standins/xam_exports.h"
#include "host/standins/xbdm_exports.h"
#include "kernel/exports/forwarding.h"
#include "kernel/exports/forwarding_thunks.h"
#include "support/call_export.h"

extern "C" {
// Filled by the probe body: what it found on entry.
void* g_probe_return_address;
void* g_probe_caller_stack;
void* g_probe_context;
void* g_probe_membase;
void kiv_probe_body(kiv::ppc::PPCContext& ctx, kiv::u8* membase);
// Calls fn(ctx, membase) from one call site and records that site and the stack pointer there.
void kiv_call_from_known_site(kiv::ppc::PPCFunc* fn, kiv::ppc::PPCContext* ctx, kiv::u8* membase, void** site,
                              void** stack);
}

asm(R"(
    .text
    .p2align 4
    .type kiv_probe_body, @function
kiv_probe_body:
    movq (%rsp), %rax
    movq %rax, g_probe_return_address(%rip)
    leaq 8(%rsp), %rax
    movq %rax, g_probe_caller_stack(%rip)
    movq %rdi, g_probe_context(%rip)
    movq %rsi, g_probe_membase(%rip)
    ret
    .size kiv_probe_body, . - kiv_probe_body

    .p2align 4
    .type kiv_call_from_known_site, @function
kiv_call_from_known_site:
    pushq %rbx
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    leaq 1f(%rip), %r9
    movq %r9, (%rcx)
    movq %rsp, (%r8)
    call *%rax
1:
    popq %rbx
    ret
    .size kiv_call_from_known_site, . - kiv_call_from_known_site
)");

namespace kiv::kernel {
namespace {

struct ProbeCase {
  const char* name;
  ppc::PPCFunc* thunk;
  bool xam;
  std::size_t index;
};

TEST(ThunkJump, TheBodyReturnsStraightToTheCaller) {
  const ProbeCase cases[] = {
      {"__imp__XamUserGetXUID", &__imp__XamUserGetXUID, true, kXamImp_XamUserGetXUID},
      {"kivshim_XMemSet", &kivshim_XMemSet, true, kXamShim_XMemSet},
      {"__imp__DmAllocatePool", &__imp__DmAllocatePool, false, kXbdm_DmAllocatePool},
      {"__imp__DmWalkLoadedModules", &__imp__DmWalkLoadedModules, false, kXbdm_DmWalkLoadedModules},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    host::StandinXamExports xam;
    host::StandinXbdmExports xbdm;
    if (c.xam) {
      xam.bodies()[c.index].body = &kiv_probe_body;
      ASSERT_TRUE(BindXamExports(xam.GetExportBodies()));
    } else {
      xbdm.bodies()[c.index].body = &kiv_probe_body;
      ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));
    }
    test::CallExport call;
    call.FillWithPattern();
    const auto before = call.TakeSnapshot();
    void* site = nullptr;
    void* stack = nullptr;
    g_probe_return_address = nullptr;
    kiv_call_from_known_site(c.thunk, &call.context(), call.membase(), &site, &stack);
    EXPECT_EQ(g_probe_return_address, site);
    EXPECT_EQ(g_probe_caller_stack, stack);
    EXPECT_EQ(g_probe_context, &call.context());
    EXPECT_EQ(g_probe_membase, call.membase());
    EXPECT_TRUE(call.ContextEquals(before));
    UnbindXamExports();
    UnbindXbdmExports();
  }
}

// A body of the ordinary kind, which reads and writes the guest state it was handed.
void AddArguments(ppc::PPCContext& ctx, u8* membase) { ctx.r3 = ctx.r3 + ctx.r4 + membase[ctx.r5]; }

TEST(ThunkJump, ABoundThunkRunsItsBodyWithTheGuestRegisters) {
  host::StandinXbdmExports xbdm;
  xbdm.bodies()[kXbdm_DmGetMemory].body = &AddArguments;
  ASSERT_TRUE(BindXbdmExports(xbdm.GetExportBodies()));
  test::CallExport call;
  call.FillWithPattern();
  call.context().r3 = 40;
  call.context().r4 = 2;
  call.context().r5 = call.base() + 16;
  *call.Host(call.base() + 16) = 100;
  auto expected = call.TakeSnapshot();
  expected.context.r3 = 142;
  call.Invoke(&__imp__DmGetMemory);
  EXPECT_TRUE(call.ContextEquals(expected));
  EXPECT_EQ(call.context().r3, 142u);

  UnbindXbdmExports();
  call.Invoke(&__imp__DmGetMemory);  // back to the default stub, which leaves r3 alone
  EXPECT_EQ(call.context().r3, 142u);
}

}  // namespace
}  // namespace kiv::kernel
