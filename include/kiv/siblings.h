#pragma once
// The sibling modules' interfaces, as far as this module uses them. Each is asked for by qualified
// name and version; later work completes their operations.
#include <cstdint>

#include "kiv/interface.h"

namespace kiv::hid {
class IInputSystem : public IInterface {};  // "kiv::hid::IInputSystem" 2
}  // namespace kiv::hid

namespace kiv::apu {
class IAudioSystem : public IInterface {};  // "kiv::apu::IAudioSystem" 1
}  // namespace kiv::apu

namespace kiv::gpu {
class IGraphicsSystem : public IInterface {};   // "kiv::gpu::IGraphicsSystem" 1
class IGraphicsControl : public IInterface {};  // "kiv::gpu::IGraphicsControl" 1
}  // namespace kiv::gpu

namespace kiv::ui {
struct DisplayMode {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  float refresh = 60.0f;
};
// "kiv::ui::IUISystem" 2
class IUISystem : public IInterface {
 public:
  virtual DisplayMode GetDisplayMode() const = 0;
};
class IUIControl : public IInterface {};  // "kiv::ui::IUIControl" 1
}  // namespace kiv::ui

namespace kiv::xam {
class IXAMLanguage : public IInterface {};        // "kiv::xam::IXAMLanguage" 2
class IXAMTitleLifecycle : public IInterface {};  // "kiv::xam::IXAMTitleLifecycle" 2
class IXAMTitleServices : public IInterface {};   // "kiv::xam::IXAMTitleServices" 2
}  // namespace kiv::xam
