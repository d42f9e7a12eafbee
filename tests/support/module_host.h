#pragma once
// A host for tests: the recording settings registry and logger behind an interface map, a separate
// controls map, and the module reached through its C entry points.
#include <gtest/gtest.h>

#include "host/standins/file_system_factory.h"
#include "host/standins/interface_map.h"
#include "host/standins/logger.h"
#include "host/standins/settings_registry.h"
#include "kiv/kernel_control.h"
#include "kiv/interface.h"

extern "C" void* KiVCreateInterface(const char* name, std::uint32_t version);
extern "C" std::uint32_t KiVEnumerateInterfaces(kiv::InterfaceInfo* out, std::uint32_t capacity);
extern "C" const char* KiVBuildIdentity();

namespace kiv::test {

struct ModuleHost {
  host::RecordingSettingsRegistry registry;
  host::RecordingLogger logger;
  host::InterfaceMap host;
  host::InterfaceMap controls;
  host::HostFileSystemFactory file_systems;

  ModuleHost() {
    host.Add<ISettingsRegistry>(&registry);
    host.Add<ILogger>(&logger);
    host.Add<filesystem::IFileSystemFactory>(&file_systems);
    controls.Add<ISettingsRegistryControl>(&registry);
  }

  static IModule& Module() {
    return *static_cast<IModule*>(KiVCreateInterface(IModule::kInterfaceName.data(), IModule::kInterfaceVersion));
  }
  static kernel::IKernelControl& Control() {
    return *static_cast<kernel::IKernelControl*>(
        Module().QueryInterface(kernel::IKernelControl::kInterfaceName, kernel::IKernelControl::kInterfaceVersion));
  }

  // Attach, then hand over the controls (the host's order).
  void AttachAndControl() {
    auto attached = Module().Attach(host);
    ASSERT_TRUE(attached) << attached.error().message;
    Control().SetControls(&controls);
  }
};

}  // namespace kiv::test
