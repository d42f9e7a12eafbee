#pragma once
// The process-wide record of the host interfaces that the module took at Attach.
#include <string_view>

#include "base/types.h"
#include "kiv/filesystem.h"
#include "kiv/interface.h"
#include "kiv/siblings.h"
#include "kiv/xam.h"

namespace kiv::kernel {

class KernelSettings;

struct KernelServices {
  filesystem::IFileSystemFactory* file_system_factory;  // version 2
  hid::IInputSystem* input;                             // version 2
  apu::IAudioSystem* audio;                             // version 1
  gpu::IGraphicsSystem* graphics;                       // version 1
  ui::IUISystem* ui;                                    // version 2
  xam::IXAMLanguage* xam_language;                      // version 2
  xam::IXAMTitleLifecycle* xam_title_lifecycle;         // version 2
  xam::IXAMTitleServices* xam_title_services;           // version 2
  IInterfaceProvider* controls;
  KernelSettings* settings;
  bool valid;
};

// The record while the module is attached, else null.
KIV_EXPORT KernelServices* GetKernelServices() noexcept;
// The record itself, valid or not (the module fills and clears it).
KernelServices& KernelServicesRecord() noexcept;

// The settings of the attached module; a fatal check while detached.
KIV_EXPORT KernelSettings& GetKernelSettings();

}  // namespace kiv::kernel
