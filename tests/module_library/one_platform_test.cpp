// The module and its host share one copy of the platform libraries: the module's counters, log
// messages, kernel hooks and access-violation handler land in the same registries the host sees.
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/platform/exception_handler.h"
#include "host/standins/recording_counters.h"
#include "kernel/memory/address_space.h"
#include "ppc/kernel_hooks.h"
#include "support/module_host.h"

namespace kiv::kernel {
namespace {

using test::ModuleHost;

TEST(OnePlatform, TheModulesCountersAndMessagesReachTheHostsRegistryAndSink) {
  host::RecordingCounters counters;  // installed in the host's (this process's) counter registry
  counters.Refuse("interrupt_dispatches");
  log::CaptureSink log;
  ModuleHost h;
  ASSERT_TRUE(ModuleHost::Module().Attach(h.host));
  // Every one of the module's counters (their list and order: tests/kernel_module) reached the
  // registry this process installed.
  ASSERT_EQ(counters.Registered().size(), 6u);
  EXPECT_EQ(counters.Registered().front().first, "xma_frames_decoded");
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "counter interrupt_dispatches refused");
  ModuleHost::Module().Detach();
}

TEST(OnePlatform, TheStartedModulesKernelHooksAreTheHostsCodeLibrarys) {
  ASSERT_EQ(ppc::GetKernelHooks(), nullptr);
  ModuleHost h;
  h.AttachAndControl();
  ASSERT_TRUE(ModuleHost::Module().Start());
  EXPECT_NE(ppc::GetKernelHooks(), nullptr);
  ModuleHost::Module().Stop();
  EXPECT_EQ(ppc::GetKernelHooks(), nullptr);
  ModuleHost::Module().Detach();
}

bool Decline(platform::Exception*, void*) { return false; }

// The module's address space puts its handler into the one handler table: the host then finds one
// slot fewer.
TEST(OnePlatform, TheModulesAccessViolationHandlerJoinsTheHostsChain) {
  GuestAddressSpace space;
  ASSERT_TRUE(space.Initialize());
  int tokens[platform::ExceptionHandler::kMaxHandlers];
  size_t installed = 0;
  while (installed < std::size(tokens) && platform::ExceptionHandler::Install(Decline, &tokens[installed])) {
    ++installed;
  }
  EXPECT_EQ(installed, platform::ExceptionHandler::kMaxHandlers - 1);
  for (size_t i = 0; i < installed; ++i) platform::ExceptionHandler::Uninstall(Decline, &tokens[i]);
}

}  // namespace
}  // namespace kiv::kernel
