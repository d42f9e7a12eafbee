/*
 * Checks the table of hooks that the kernel installs for the PPC code library. Installation is
 * counted: the table stays in place until the last holder releases it. Its entries work on the
 * state bound to the calling host thread, so the second test runs them first on a thread without
 * one and then on its own thread after binding. The results of the register and argument checks
 * are read from the captured log.
 */
#include <thread>

#include "dispatch_fixture.h"
#include "kernel/objects/kernel_hooks.h"
#include "ppc/kernel_hooks.h"

namespace kiv::test {
namespace {

void Translated(ppc::PPCContext&, u8*) {}
void Other(ppc::PPCContext&, u8*) {}

// Looks for a part of a message, so a test can show that a detour's name was not logged at all,
// whatever the wording.
bool Mentions(const log::CaptureSink& sink, std::string_view text) {
  for (const auto& message : sink.Messages()) {
    if (message.text.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(KernelHooks, InstallationIsCounted) {
  ASSERT_EQ(ppc::GetKernelHooks(), nullptr);
  AcquireKernelHooks();
  AcquireKernelHooks();
  ReleaseKernelHooks();
  EXPECT_NE(ppc::GetKernelHooks(), nullptr);
  ReleaseKernelHooks();
  EXPECT_EQ(ppc::GetKernelHooks(), nullptr);
  // The count must stay at zero here; if it dropped below, the next acquire would not install the
  // table.
  ReleaseKernelHooks();  // one release too many changes nothing
  AcquireKernelHooks();
  EXPECT_NE(ppc::GetKernelHooks(), nullptr);
  ReleaseKernelHooks();
}

using KernelHooksTest = DispatchTest;

TEST_F(KernelHooksTest, EntriesAnswerForTheCallingThread) {
  AcquireKernelHooks();
  const ppc::KernelHooks& hooks = *ppc::GetKernelHooks();
  EXPECT_EQ(hooks.reserved2, nullptr);
  ASSERT_TRUE(RegisterImage());
  ASSERT_TRUE(dispatcher_->SetFunction(kCodeBase + 8, &Translated));

  std::thread([&] {  // a host thread with no bound state
    const ppc::HookContext none = hooks.get_context();
    EXPECT_EQ(none.context, nullptr);
    EXPECT_EQ(none.membase, nullptr);
    EXPECT_EQ(hooks.resolve_function(kCodeBase + 8), nullptr);
    ppc::PPCContext a{}, b{};
    b.gpr(20) = 1;
    hooks.check_local_writes("detour", &a, &b, nullptr);  // no state: no check
    hooks.check_arguments("detour", &Translated, 8, 64);
  }).join();
  EXPECT_FALSE(Mentions(sink_, "detour"));

  ThreadState::Bind(&*state_);
  const ppc::HookContext current = hooks.get_context();
  EXPECT_EQ(current.context, state_->GetContext());
  EXPECT_EQ(current.membase, membase());
  EXPECT_EQ(hooks.resolve_function(kCodeBase + 8), &Translated);
  EXPECT_EQ(hooks.resolve_function(kCodeBase + 12), nullptr);

  // The checks reach the PPC code library with the image's flags and usage records.
  static const ppc::PPCFunctionMapping mappings[] = {{kCodeBase + 8, &Translated}, {0, nullptr}};
  // The mask 0x3 records two argument registers, which is why a detour reading 2 passes below and
  // one reading 3 is reported. Both tables end with a zero entry.
  static const ppc::PPCCallUsage usage[] = {{kCodeBase + 8, 0x3}, {0, 0}};
  ppc::PPCImage image;
  image.mappings = mappings;
  image.call_usage = usage;
  runtime_.GetState().SetImage(image);
  ppc::PPCContext before{}, after{};
  after.gpr(20) = 1;
  // The second check with the same flag stays silent, so the message is counted once.
  std::atomic_flag once;
  hooks.check_local_writes("detour_a", &before, &after, &once);
  hooks.check_local_writes("detour_a", &before, &after, &once);
  EXPECT_EQ(sink_.Count("detour detour_a changed preserved registers: r20"), 1u);
  image.codegen_flags.non_volatile = true;  // non-volatile registers live outside the context
  runtime_.GetState().SetImage(image);
  hooks.check_local_writes("detour_b", &before, &after, nullptr);
  EXPECT_FALSE(Mentions(sink_, "detour_b"));

  hooks.check_arguments("detour_c", &Translated, 2, 0);
  EXPECT_FALSE(Mentions(sink_, "detour_c"));
  hooks.check_arguments("detour_d", &Translated, 3, 0);
  EXPECT_TRUE(sink_.Contains("detour detour_d reads 3 argument registers and 0 stack bytes; 82010008 was given 2 and no stack arguments"));
  hooks.check_arguments("detour_e", &Other, 8, 0);  // no mapping of the function: no record, no check
  EXPECT_FALSE(Mentions(sink_, "detour_e"));
  ThreadState::Bind(nullptr);
  ReleaseKernelHooks();
}

}  // namespace
}  // namespace kiv::test
