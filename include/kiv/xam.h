#pragma once
// Interfaces of the XAM module ("kivxam") that this module asks for, and the records it hands it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/error.h"
#include "kiv/export_body.h"
#include "kiv/filesystem.h"
#include "kiv/guest_services.h"
#include "kiv/interface.h"
#include "kiv/scope_guard.h"
#include "kiv/siblings.h"

namespace kiv::kernel {
class GuestAddressSpace;
class ITitleDebugOutput;
class ITitleExit;
class ITitleWorkspace;
}  // namespace kiv::kernel

namespace kiv::xam {

// From the controls object: the bodies of the forwarded xam.xex exports.
class IXAMExports : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMExports";
  static constexpr std::uint32_t kInterfaceVersion = 1;

  virtual std::span<const ExportBody> GetExportBodies() const = 0;
};

// The host's language for titles that follow it (an XLanguage, 1 to 17).
class IXAMLanguage : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMLanguage";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual std::uint8_t GetLanguage(ui::IUISystem* ui) = 0;
};

// The loaded title as the XAM module gets it. Every member outlives the attachment.
struct TitleAttachment {
  kernel::ITitleExit& exit;
  kernel::ITitleDebugOutput& debug_output;
  kernel::GuestAddressSpace& address_space;
  kernel::ITitleWorkspace& workspace;
  filesystem::IFileSystem& file_system;
  filesystem::IFileSystemFactory& file_system_factory;
  std::uint8_t* membase;
  std::filesystem::path data_folder;  // absolute, empty when the platform has none
};

class IXAMTitleLifecycle : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMTitleLifecycle";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  // At load; DetachTitle undoes it at teardown.
  virtual std::expected<void, Error> AttachTitle(const TitleAttachment& title) = 0;
  virtual void SetLanguage(std::uint8_t language) = 0;
  // At launch; DetachHost undoes it.
  virtual void AttachHost(ui::IUISystem* ui, hid::IInputSystem* input, const ui::DisplayMode& display) = 0;
  virtual void DetachHost() = 0;
  // The title is being torn down; its threads are then asked to stop.
  virtual void BeginTeardown() = 0;
  virtual void NotifyThreadsStopping() = 0;
  virtual void DetachTitle() = 0;
};

class IContentManager {
 public:
  virtual ~IContentManager() = default;
};

struct AchievementEvent {
  Achievement achievement;
};

class IAchievementManager {
 public:
  using EventCallback = std::move_only_function<void(const AchievementEvent&)>;

  virtual ~IAchievementManager() = default;
  virtual std::vector<Achievement> GetAchievements() = 0;
  virtual bool IsUnlocked(std::uint32_t id) = 0;
  virtual std::optional<std::uint64_t> GetUnlockTime(std::uint32_t id) = 0;
  virtual void SetAchievements(std::vector<Achievement> achievements) = 0;
  // Icons and texts from a metadata file ("achievements.toml"); its icon paths are relative to
  // the file's folder.
  virtual std::expected<void, Error> LoadMetadata(const std::filesystem::path& path) = 0;
  // Where the unlocks of the title are kept.
  virtual void SetDataFolder(const std::filesystem::path& folder, std::uint32_t title_id) = 0;
  // Releasing the guard ends the subscription.
  virtual ScopeGuard Subscribe(EventCallback callback) = 0;
};

class IXAMTitleServices : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::xam::IXAMTitleServices";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual std::uint32_t GetTitleID() = 0;
  virtual std::unique_ptr<filesystem::IXDBFTitleData> GetTitleData() = 0;
  virtual IContentManager& GetContentManager() = 0;
  virtual IAchievementManager& GetAchievementManager() = 0;
};

}  // namespace kiv::xam
