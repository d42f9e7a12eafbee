// Attach, SetControls, Start, Stop and Detach with their undo steps, through a recording host.
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "host/standins/recording_counters.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/runtime_interfaces.h"
#include "kernel/settings.h"
#include "ppc/kernel_hooks.h"
#include "support/module_host.h"

namespace kiv::kernel {
namespace {

using test::ModuleHost;
using Calls = std::vector<std::string>;

// Drives the kernel module through its life cycle against a ModuleHost, whose host, registry and
// logger record the calls they get and can be told to refuse. The module is reached through static
// accessors, so its state outlives a single test, and each test whose Attach succeeds also calls
// Detach. Attach registers log categories, then settings sections, then counters, and publishes
// the services; SetControls has to follow it, and Start needs both. The query test works apart
// from that cycle: it publishes a set of interface pointers and asks for them by name and version.
TEST(KernelModuleAttach, RegistersCategoriesOwnersAndFillsTheServices) {
  ModuleHost h;
  int ui_face = 0, fs_face = 0;
  // The faces are plain ints because only their addresses matter: the test checks that the pointer
  // the host gave out arrives in the services unchanged.
  h.host.Add("kiv::ui::IUISystem", 2, &ui_face);
  h.host.Add("kiv::filesystem::IFileSystemFactory", 2, &fs_face);

  ASSERT_EQ(GetKernelServices(), nullptr);
  ASSERT_TRUE(ModuleHost::Module().Attach(h.host));

  EXPECT_EQ(h.logger.Calls(), (Calls{"register kernel,cpu,title"}));
  EXPECT_EQ(h.registry.Calls(), (Calls{"register runtime", "register kernel", "register title"}));
  KernelServices* services = GetKernelServices();
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(static_cast<void*>(services->ui), &ui_face);
  EXPECT_EQ(static_cast<void*>(services->file_system_factory), &fs_face);
  // An interface the host does not offer is left null and does not make Attach fail.
  EXPECT_EQ(services->input, nullptr);
  EXPECT_EQ(services->xam_title_lifecycle, nullptr);
  EXPECT_EQ(services->controls, nullptr);
  EXPECT_EQ(&GetKernelSettings(), services->settings);
  EXPECT_EQ(GetKernelSettings().GetSection(), "kernel");

  ModuleHost::Module().Detach();
  EXPECT_EQ(GetKernelServices(), nullptr);
  // The recorder keeps the whole history, so the list repeats the three registrations before the
  // removals, which run in reverse order.
  EXPECT_EQ(h.registry.Calls(), (Calls{"register runtime", "register kernel", "register title", "unregister title",
                                       "unregister kernel", "unregister runtime"}));
  EXPECT_EQ(h.logger.Calls(), (Calls{"register kernel,cpu,title", "unregister kernel,cpu,title"}));
  EXPECT_TRUE(h.registry.Sections().empty());
  EXPECT_TRUE(h.logger.Registered().empty());
}

// One run of the refusal test: the section the registry turns down, and the full list of registry
// calls expected, including the refused attempt itself.
struct RefusalCase {
  const char* refused;
  Calls registry_calls;
};
// GoogleTest finds this overload by argument lookup and uses it to print the parameter instead of
// dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "refuses " << c.refused; }

class KernelModuleAttachRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(KernelModuleAttachRefusal, UndoesEverythingItRegistered) {
  ModuleHost h;
  h.registry.Refuse(GetParam().refused);
  auto attached = ModuleHost::Module().Attach(h.host);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message, fmt::format("the registry refuses section \"{}\"", GetParam().refused));
  // The refused section shows up as an attempt but is never unregistered, since it was not taken.
  // Refusing "kernel" gives register runtime, register kernel, unregister runtime, and "title" is
  // not tried at all.
  EXPECT_EQ(h.registry.Calls(), GetParam().registry_calls);
  EXPECT_TRUE(h.registry.Sections().empty());
  // The categories were registered before the sections, so they have to be taken back whichever
  // section is refused.
  EXPECT_EQ(h.logger.Calls(), (Calls{"register kernel,cpu,title", "unregister kernel,cpu,title"}));
  EXPECT_TRUE(h.logger.Registered().empty());
  EXPECT_EQ(GetKernelServices(), nullptr);
}

// Covers a refusal at the first, middle and last section, so the undo has zero, one and two
// earlier sections to remove. The lambda names each run after its section.
INSTANTIATE_TEST_SUITE_P(
    EachOwner, KernelModuleAttachRefusal,
    ::testing::Values(RefusalCase{"runtime", {"register runtime"}},
                      RefusalCase{"kernel", {"register runtime", "register kernel", "unregister runtime"}},
                      RefusalCase{"title",
                                  {"register runtime", "register kernel", "register title", "unregister kernel",
                                   "unregister runtime"}}),
    [](const auto& info) { return std::string(info.param.refused); });

TEST(KernelModuleAttach, RefusedCategoriesUndoNothingAndRegisterNoOwner) {
  ModuleHost h;
  h.logger.RefuseRegistration(true);
  auto attached = ModuleHost::Module().Attach(h.host);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message, "the logger refuses the categories");
  // No unregister call follows, because a refused registration left nothing to undo, and the empty
  // registry list shows that Attach stopped there.
  EXPECT_EQ(h.logger.Calls(), (Calls{"register kernel,cpu,title"}));
  EXPECT_TRUE(h.registry.Calls().empty());
  EXPECT_EQ(GetKernelServices(), nullptr);
}

TEST(KernelModuleAttach, ControlsSetBeforeAttachAreCleared) {
  ModuleHost h;
  ModuleHost::Control().SetControls(&h.controls);
  ASSERT_TRUE(ModuleHost::Module().Attach(h.host));
  // Attach clears the controls pointer, so a caller has to set the controls after attaching.
  // Setting them earlier, as here, makes Start fail with code 12.
  EXPECT_EQ(GetKernelServices()->controls, nullptr);
  auto started = ModuleHost::Module().Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 12);
  EXPECT_EQ(started.error().message, "the kernel was given no controls");
  EXPECT_EQ(started.error().status, 0u);
  ModuleHost::Module().Detach();
}

TEST(KernelModuleStart, WithoutExportInterfacesInstallsTheHooksAndStopRemovesThem) {
  ModuleHost h;
  h.AttachAndControl();
  // Attaching and setting controls do not install the hooks; that is left to Start.
  EXPECT_EQ(ppc::GetKernelHooks(), nullptr);
  int graphics = 0;
  h.host.Add("kiv::gpu::IGraphicsSystem", 1, &graphics);  // asked for again at Start
  ASSERT_TRUE(ModuleHost::Module().Start());
  EXPECT_NE(ppc::GetKernelHooks(), nullptr);
  // This interface was added after Attach, so the pointer can only have come from the new query at
  // Start.
  EXPECT_EQ(static_cast<void*>(GetKernelServices()->graphics), &graphics);
  ModuleHost::Module().Stop();
  EXPECT_EQ(ppc::GetKernelHooks(), nullptr);
  ModuleHost::Module().Stop();  // only what the flags say: nothing
  ModuleHost::Module().Detach();
}

TEST(KernelModuleStart, FailsClearlyWhenNeverAttached) {
  ModuleHost h;
  ModuleHost::Control().SetControls(&h.controls);
  auto started = ModuleHost::Module().Start();
  ASSERT_FALSE(started);
  // Controls alone are not enough: the missing attachment gives code 6, not the 12 used for
  // missing controls.
  EXPECT_EQ(started.error().code, 6);
  EXPECT_EQ(ppc::GetKernelHooks(), nullptr);
}

// A refused Attach keeps the host it was given and leaves controls set earlier in place, but the
// module is not attached: Start must not ask that host or bind anything.
TEST(KernelModuleStart, FailsClearlyAfterARefusedAttach) {
  ModuleHost h;
  ModuleHost::Control().SetControls(&h.controls);
  h.logger.RefuseRegistration(true);
  ASSERT_FALSE(ModuleHost::Module().Attach(h.host));
  // Drops whatever was asked during the refused Attach, so that the empty list checked below
  // speaks for Start alone.
  h.host.ClearQueries();
  auto started = ModuleHost::Module().Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 6);
  EXPECT_TRUE(h.host.Queries().empty());
  EXPECT_EQ(ppc::GetKernelHooks(), nullptr);
}

TEST(KernelModuleDeathTest, KernelSettingsWhileDetachedIsFatal) {
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run.
  // The text is a regular expression matched against the child's error output.
  EXPECT_DEATH(GetKernelSettings(),
               "check failed: services. the kernel settings exist while the kernel module is connected");
}

TEST(KernelModuleQuery, RuntimeInterfacesAnswerOnlyWhileServed) {
  int table = 0, threads = 0, modules = 0, broadcaster = 0, dispatcher = 0;
  const RuntimeInterfaceFaces faces{&table, &threads, &modules, &broadcaster, &dispatcher};
  const RuntimeInterfaceFaces other{};

  // Nothing is published yet, so even a correct name and version gives null.
  EXPECT_EQ(KiVCreateInterface("kiv::kernel::IObjectTable", 2), nullptr);
  PublishServingTitleState(&faces);
  struct Case {
    const char* name;
    u32 version;
    void* expected;
  };
  // Name and version must both match exactly. IObjectTable answers at 2 but not at 1,
  // IModuleRegistry at 1 but not at 2, and a trailing space or a change of case gives null.
  for (const Case& c : {Case{"kiv::kernel::IObjectTable", 2, &table}, Case{"kiv::kernel::IObjectTable", 1, nullptr},
                        Case{"kiv::kernel::IThreadRegistry", 2, &threads}, Case{"kiv::kernel::IModuleRegistry", 1, &modules},
                        Case{"kiv::kernel::IModuleRegistry", 2, nullptr},
                        Case{"kiv::kernel::INotificationBroadcaster", 1, &broadcaster},
                        Case{"kiv::kernel::IOverlappedDispatcher", 1, &dispatcher},
                        Case{"kiv::kernel::IObjectTable ", 2, nullptr}, Case{"kiv::kernel::iobjecttable", 2, nullptr}}) {
    EXPECT_EQ(KiVCreateInterface(c.name, c.version), c.expected) << c.name << " " << c.version;
  }
  // Withdrawal takes effect only for the pointer that was published, so a late withdrawal by
  // another holder cannot remove the current one.
  WithdrawServingTitleState(&other);  // not its registration: stays
  EXPECT_EQ(KiVCreateInterface("kiv::kernel::IObjectTable", 2), &table);
  WithdrawServingTitleState(&faces);
  EXPECT_EQ(KiVCreateInterface("kiv::kernel::IObjectTable", 2), nullptr);
}

}  // namespace
}  // namespace kiv::kernel

namespace kiv::kernel {
namespace {

// Counter registration is the one step of Attach shown here whose refusal is tolerated.
TEST(KernelModuleAttach, RegistersTheCountersInOrderAndOnlyLogsARefusal) {
  host::RecordingCounters counters;
  counters.Refuse("interrupt_dispatches");
  log::CaptureSink log;
  ModuleHost h;
  ASSERT_TRUE(ModuleHost::Module().Attach(h.host));
  using Type = platform::CounterType;
  // The refused counter is listed because the recorder notes attempts, and the three after it show
  // that Attach carried on. Order and type are both compared, so moving a counter or changing its
  // kind breaks this list.
  EXPECT_EQ(counters.Registered(), (std::vector<std::pair<std::string, Type>>{
                                       {"xma_frames_decoded", Type::kCumulative},
                                       {"functions_dispatched", Type::kCumulative},
                                       {"interrupt_dispatches", Type::kCumulative},
                                       {"active_threads", Type::kGauge},
                                       {"apc_queue_depth", Type::kCumulative},
                                       {"critical_region_contentions", Type::kGauge}}));
  auto messages = log.Messages();
  // One refusal gives exactly one warning, and the size is asserted first because the lines below
  // index the list.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].category, "system");
  EXPECT_EQ(messages[0].level, log::kWarning);
  EXPECT_EQ(messages[0].text, "counter interrupt_dispatches refused");
  EXPECT_NE(GetKernelServices(), nullptr);
  ModuleHost::Module().Detach();
}

}  // namespace
}  // namespace kiv::kernel
