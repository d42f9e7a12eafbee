/*
 * Ties the kernel module to its host and to its sibling modules. Attach registers log categories,
 * settings and counters and fills the shared KernelServices record; SetControls adds the provider
 * through which Start finds the xam and xbdm bodies. Start binds those bodies and then installs
 * the kernel hooks, Stop undoes what Start did, and Detach clears the record and the
 * registrations. The order is Attach, SetControls, Start, Stop, Detach.
 */
#include "kernel/kernel_module.h"

#include "base/platform/counters.h"
#include "kernel/exports/forwarding.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/objects/kernel_hooks.h"
#include "kernel/runtime_interfaces.h"
#include "kiv/xam.h"
#include "kiv/xbdm.h"

namespace kiv::kernel {
namespace {

// The input, audio, graphics and xam interfaces that Attach also queries are not listed here; it
// stores whatever the host returns for them without a check.
constexpr InterfaceInfo kRequired[] = {
    InterfaceInfoOf<ISettingsRegistry>(),
    InterfaceInfoOf<ILogger>(),
    InterfaceInfoOf<filesystem::IFileSystemFactory>(),
    InterfaceInfoOf<ui::IUISystem>(),
};

struct CounterRow {
  std::string_view name;
  u8 type;
};
constexpr CounterRow kCounters[] = {
    {"xma_frames_decoded", 0}, {"functions_dispatched", 0}, {"interrupt_dispatches", 0},
    {"active_threads", 1},     {"apc_queue_depth", 0},      {"critical_region_contentions", 1},
};

}  // namespace

KernelModule::KernelModule() = default;
KernelModule::~KernelModule() = default;

KernelModule& KernelModule::Get() {
  // Constructed on the first call, and the same instance is returned from then on.
  static KernelModule module;
  return module;
}

std::string_view KernelModule::GetModuleName() const { return "kivkernel"; }
std::span<const InterfaceInfo> KernelModule::GetRequiredInterfaces() const { return kRequired; }
std::span<const InterfaceInfo> KernelModule::GetProvidedInterfaces() const { return OfferedInterfaces(); }

std::expected<void, Error> KernelModule::Attach(IInterfaceProvider& host) {
  host_ = &host;
  registry_ = host.Query<ISettingsRegistry>();
  logger_ = host.Query<ILogger>();
  if (!registry_ || !logger_) {
    // Both are required interfaces; a host that lacks them cannot attach the module.
    registry_ = nullptr;
    logger_ = nullptr;
    host_ = nullptr;
    return std::unexpected(Error(12, "the host offers no settings registry or logger"));
  }

  const auto categories = RegisteredLogCategories();
  if (auto registered = logger_->RegisterCategories(categories); !registered) return registered;

  SettingOwner* const owners[] = {&GetRuntimeSettings(), &settings_, &GetTitlePaths()};
  for (size_t i = 0; i < std::size(owners); ++i) {
    // A refusal rolls back the owners already registered, newest first. If the third fails, i is 2
    // and the loop removes owners 1 and 0, then the log categories go as well.
    auto registered = registry_->RegisterOwner(*owners[i]);
    if (registered) continue;
    while (i-- > 0) registry_->UnregisterOwner(*owners[i]);
    logger_->UnregisterCategories(categories);
    return registered;
  }

  for (const auto& counter : kCounters) {
    auto id = platform::RegisterCounter(counter.name, static_cast<platform::CounterType>(counter.type));
    // A counter that cannot be registered costs only a warning; Attach goes on.
    if (!id) log::Write(g_system_log, log::kWarning, "{}", id.error().message);
  }

  KernelServices& services = KernelServicesRecord();
  // Resets the whole record, `controls` included, so a SetControls made before Attach is lost and
  // Start would refuse to run.
  services = KernelServices{};
  services.file_system_factory = host.Query<filesystem::IFileSystemFactory>();
  services.input = host.Query<hid::IInputSystem>();
  services.audio = host.Query<apu::IAudioSystem>();
  services.graphics = host.Query<gpu::IGraphicsSystem>();
  services.ui = host.Query<ui::IUISystem>();
  services.xam_language = host.Query<xam::IXAMLanguage>();
  services.xam_title_lifecycle = host.Query<xam::IXAMTitleLifecycle>();
  services.xam_title_services = host.Query<xam::IXAMTitleServices>();
  services.settings = &settings_;
  services.valid = true;
  return {};
}

void KernelModule::Detach() {
  KernelServices& services = KernelServicesRecord();
  services.valid = false;
  services = KernelServices{};
  if (registry_) {
    // Owners leave in the reverse of the order in which Attach registered them.
    registry_->UnregisterOwner(GetTitlePaths());
    registry_->UnregisterOwner(settings_);
    registry_->UnregisterOwner(GetRuntimeSettings());
  }
  if (logger_) logger_->UnregisterCategories(RegisteredLogCategories());
  host_ = nullptr;
  registry_ = nullptr;
  logger_ = nullptr;
}

// Can fail halfway: if the xbdm list is refused, the xam slots stay bound. Each flag is set only
// after its step succeeded, so Stop can then undo exactly what was done.
std::expected<void, Error> KernelModule::Start() {
  KernelServices& services = KernelServicesRecord();
  if (!services.controls) return std::unexpected(Error(12, "the kernel was given no controls"));
  // Not attached (never, or the Attach was refused): the host it was given may be gone.
  if (!services.valid) return std::unexpected(Error(6, "the kernel module was started without being attached"));

  // Queried again so that the record holds what the host offers now, not what it offered at
  // Attach.
  services.graphics = host_->Query<gpu::IGraphicsSystem>();

  // A sibling that the controls do not offer is no error; its slots are simply left as they are.
  if (auto* xam = services.controls->Query<xam::IXAMExports>()) {
    if (auto bound = BindXamExports(xam->GetExportBodies()); !bound) return bound;
    xam_bound_ = true;
  }
  if (auto* xbdm = services.controls->Query<xbdm::IXBDMExports>()) {
    if (auto bound = BindXbdmExports(xbdm->GetExportBodies()); !bound) return bound;
    xbdm_bound_ = true;
  }

  AcquireKernelHooks();
  hooks_installed_ = true;
  return {};
}

// Clearing each flag makes a second Stop, or one without a Start, do nothing.
void KernelModule::Stop() {
  if (xam_bound_) {
    UnbindXamExports();
    xam_bound_ = false;
  }
  if (xbdm_bound_) {
    UnbindXbdmExports();
    xbdm_bound_ = false;
  }
  if (hooks_installed_) {
    ReleaseKernelHooks();
    hooks_installed_ = false;
  }
}

void* KernelModule::QueryInterface(std::string_view name, u32 version) {
  // The cast comes before the conversion to void*, which loses the type: the caller must get the
  // address of the IKernelControl part, not of the whole object.
  if (AsksFor<IKernelControl>(name, version)) return static_cast<IKernelControl*>(this);
  return QueryRuntimeInterface(name, version);
}

// Only the pointer is kept, so the provider must still exist when Start queries it.
void KernelModule::SetControls(IInterfaceProvider* controls) { KernelServicesRecord().controls = controls; }

}  // namespace kiv::kernel
