#pragma once
// The title's file system over host folders. MountTitle mounts the game folder at "\Device\Cdrom0"
// (links "game:" and "d:") and, when it exists, the update folder at "\Device\Update" (link
// "update:"); SetOverlay lays a mods folder over the game folder and hides names of it. Links made by
// the title name further devices or paths. Every path stays inside its mount's root.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/string/case_fold.h"
#include "host/standins/guest_path.h"
#include "host/standins/host_file.h"
#include "kiv/filesystem.h"

namespace kiv::host {

inline constexpr std::string_view kGameDevice = "\\Device\\Cdrom0";
inline constexpr std::string_view kUpdateDevice = "\\Device\\Update";

class HostFileSystem final : public filesystem::IFileSystem {
 public:
  std::expected<void, Error> MountTitle(const std::filesystem::path& game, const std::filesystem::path& update,
                                        bool writable) override;
  void SetOverlay(const std::filesystem::path& mods, std::vector<std::string> hidden) override;
  void Shutdown() override;
  std::expected<filesystem::FileStat, Error> Stat(std::string_view path) override;
  std::expected<filesystem::FileOpenResult, Error> OpenFile(std::string_view path,
                                                            const filesystem::FileOpenRequest& request) override;
  std::expected<filesystem::FileOpenResult, Error> OpenFileAt(filesystem::IFile& directory, std::string_view relative_path,
                                                              const filesystem::FileOpenRequest& request) override;
  std::optional<std::string> ResolveLink(std::string_view link) override;
  void CreateLink(std::string_view link, std::string_view target) override;
  void DeleteLink(std::string_view link) override;
  std::expected<void, Error> RenameFile(filesystem::IFile& file, std::string_view new_path, bool replace,
                                        filesystem::IFile* target_directory) override;
  std::expected<void, Error> RemoveDirectory(std::string_view path) override;
  std::expected<void, Error> RenamePath(std::string_view existing_path, std::string_view new_path,
                                        bool replace_existing = false) override;

  // Mounts a host folder at a device path (also used by tests for further devices).
  std::expected<void, Error> Mount(std::string_view device, const std::filesystem::path& folder, bool writable);

 private:
  struct Resolved {
    std::shared_ptr<const HostMount> mount;
    HostLocation location;
  };
  std::expected<GuestPath, Error> Parse(std::string_view path) const;
  std::expected<Resolved, Error> Resolve(std::shared_ptr<const HostMount> mount, const std::vector<std::string>& components) const;
  std::shared_ptr<const HostMount> FindMount(std::string_view device) const;
  // A guest path's mount and location: parsed, its device found, its components resolved.
  std::expected<Resolved, Error> ResolvePath(std::string_view path) const;
  std::expected<filesystem::FileOpenResult, Error> Open(Resolved resolved, const filesystem::FileOpenRequest& request);

  mutable std::shared_mutex mutex_;  // the mounts and the links
  std::vector<std::shared_ptr<const HostMount>> mounts_;
  std::unordered_map<std::string, std::string, string::CaseInsensitiveHash, string::CaseInsensitiveEqual> links_;
};

}  // namespace kiv::host
