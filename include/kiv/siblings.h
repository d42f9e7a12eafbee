#pragma once
// The sibling modules' interfaces, as far as this module uses them. Each is asked for by its
// qualified name and version; later work completes their operations.
#include <cstdint>
#include <string_view>

#include "kiv/interface.h"

namespace kiv::hid {
class IInputSystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::hid::IInputSystem";
  static constexpr std::uint32_t kInterfaceVersion = 2;
};
}  // namespace kiv::hid

namespace kiv::apu {
class IAudioSystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::apu::IAudioSystem";
  static constexpr std::uint32_t kInterfaceVersion = 1;
};
}  // namespace kiv::apu

namespace kiv::gpu {
class IGraphicsSystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::gpu::IGraphicsSystem";
  static constexpr std::uint32_t kInterfaceVersion = 1;
};
class IGraphicsControl : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::gpu::IGraphicsControl";
  static constexpr std::uint32_t kInterfaceVersion = 1;
};
}  // namespace kiv::gpu

namespace kiv::ui {
struct DisplayMode {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  float refresh = 60.0f;
};
class IUISystem : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::ui::IUISystem";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual DisplayMode GetDisplayMode() const = 0;
};
class IUIControl : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::ui::IUIControl";
  static constexpr std::uint32_t kInterfaceVersion = 1;
};
}  // namespace kiv::ui

namespace kiv::xam {
class IXAMLanguage : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMLanguage";
  static constexpr std::uint32_t kInterfaceVersion = 2;
};
class IXAMTitleLifecycle : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMTitleLifecycle";
  static constexpr std::uint32_t kInterfaceVersion = 2;
};
class IXAMTitleServices : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMTitleServices";
  static constexpr std::uint32_t kInterfaceVersion = 2;
};
}  // namespace kiv::xam
