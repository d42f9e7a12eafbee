/*
 * Lets the host drive the kernel library through IModule and pass in a controls provider through
 * IKernelControl. The host reads the required and provided interfaces, attaches with its provider,
 * and later starts, stops and detaches the same object. Since Get returns one process-wide object,
 * its state outlasts a single attachment.
 */
#pragma once
// The module object behind the library's entry points.
#include <span>
#include <string_view>

#include "base/types.h"
#include "kernel/settings.h"
#include "kiv/interface.h"
#include "kiv/kernel_control.h"
#include "kiv/logger.h"
#include "kiv/settings_registry.h"

namespace kiv::kernel {

class KIV_EXPORT KernelModule final : public IModule, public IKernelControl {
 public:
  KernelModule();
  ~KernelModule() override;

  std::string_view GetModuleName() const override;
  std::span<const InterfaceInfo> GetRequiredInterfaces() const override;
  std::span<const InterfaceInfo> GetProvidedInterfaces() const override;
  std::expected<void, Error> Attach(IInterfaceProvider& host) override;
  void Detach() override;
  std::expected<void, Error> Start() override;
  void Stop() override;
  void* QueryInterface(std::string_view name, u32 version) override;

  void SetControls(IInterfaceProvider* controls) override;

  // The one module object, created thread-safely on first use, destroyed at process exit.
  static KernelModule& Get();

 private:
  KernelSettings settings_;
  // Null from construction on: the object from Get can exist before a host attaches, so a null
  // here is a normal state.
  IInterfaceProvider* host_ = nullptr;
  ISettingsRegistry* registry_ = nullptr;
  ILogger* logger_ = nullptr;
  bool hooks_installed_ = false;
  bool xam_bound_ = false;
  bool xbdm_bound_ = false;
};

}  // namespace kiv::kernel
