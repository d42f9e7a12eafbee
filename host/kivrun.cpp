// kivrun: the host program. Loads libkivkernel.so, attaches it to the stand-in host (settings
// registry, logger, sibling modules), applies settings given as section.key=value, starts and
// stops it.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/standins/file_system_factory.h"
#include "host/standins/interface_map.h"
#include "host/standins/logger.h"
#include "host/standins/settings_registry.h"
#include "host/standins/xam_exports.h"
#include "host/standins/xbdm_exports.h"
#include "kiv/interface.h"
#include "kiv/kernel_control.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kivrun [--library PATH] [section.key=value ...]\n"
               "  Loads the kernel module, attaches it to this host, applies the settings, starts and stops it.\n");
  return 2;
}

std::string DefaultLibrary(const char* argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto beside = (ec ? std::filesystem::path(argv0) : exe).parent_path().parent_path() / "libkivkernel.so";
  return std::filesystem::exists(beside) ? beside.string() : "libkivkernel.so";
}

}  // namespace

int main(int argc, char** argv) {
  std::string library = DefaultLibrary(argv[0]);
  std::vector<std::string_view> assignments;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (arg == "--help" || arg == "-h" || arg.find('=') == std::string_view::npos) {
      return Usage();
    } else {
      assignments.push_back(arg);
    }
  }

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "kivrun: %s\n", dlerror());
    return 1;
  }
  auto identity = reinterpret_cast<KiVBuildIdentityFn>(dlsym(handle, "KiVBuildIdentity"));
  auto create = reinterpret_cast<KiVCreateInterfaceFn>(dlsym(handle, "KiVCreateInterface"));
  if (!identity || !create) {
    std::fprintf(stderr, "kivrun: %s is not a module library\n", library.c_str());
    return 1;
  }
  std::printf("kivkernel %s\n", identity());

  auto* module = static_cast<kiv::IModule*>(create(kiv::IModule::kInterfaceName.data(), kiv::IModule::kInterfaceVersion));
  if (!module) {
    std::fprintf(stderr, "kivrun: %s offers no kiv::IModule 2\n", library.c_str());
    return 1;
  }
  kiv::host::SettingsRegistry registry;
  kiv::host::Logger logger;
  kiv::host::InterfaceMap host;
  kiv::host::InterfaceMap controls;
  host.Add<kiv::ISettingsRegistry>(&registry);
  host.Add<kiv::ILogger>(&logger);
  kiv::host::HostFileSystemFactory file_systems;
  host.Add<kiv::filesystem::IFileSystemFactory>(&file_systems);
  controls.Add<kiv::ISettingsRegistryControl>(&registry);
  kiv::host::StandinXamExports xam_exports;
  kiv::host::StandinXbdmExports xbdm_exports;
  controls.Add<kiv::xam::IXAMExports>(&xam_exports);
  controls.Add<kiv::xbdm::IXBDMExports>(&xbdm_exports);

  if (auto attached = module->Attach(host); !attached) {
    std::fprintf(stderr, "kivrun: attach failed: %s\n", attached.error().message.c_str());
    return 1;
  }
  int status = 0;
  for (std::string_view assignment : assignments) {
    auto eq = assignment.find('=');
    auto dot = assignment.substr(0, eq).find('.');
    if (dot == std::string_view::npos) {
      std::fprintf(stderr, "kivrun: %.*s: expected section.key=value\n", static_cast<int>(assignment.size()), assignment.data());
      status = 2;
      continue;
    }
    if (auto set = registry.Set(assignment.substr(0, dot), assignment.substr(dot + 1, eq - dot - 1), assignment.substr(eq + 1));
        !set) {
      std::fprintf(stderr, "kivrun: %s\n", set.error().message.c_str());
      status = 2;
    }
  }

  if (status == 0) {
    using kiv::kernel::IKernelControl;
    auto* control = static_cast<IKernelControl*>(
        module->QueryInterface(IKernelControl::kInterfaceName, IKernelControl::kInterfaceVersion));
    if (!control) {
      std::fprintf(stderr, "kivrun: the module offers no kiv::kernel::IKernelControl 2\n");
      module->Detach();
      return 1;
    }
    control->SetControls(&controls);
    if (auto started = module->Start(); !started) {
      std::fprintf(stderr, "kivrun: start failed: %s\n", started.error().message.c_str());
      status = 1;
    } else {
      std::printf("started; settings sections:");
      for (const auto& section : registry.Sections()) std::printf(" %s", section.c_str());
      std::printf("\n");
      module->Stop();
    }
  }
  module->Detach();
  return status;
}
