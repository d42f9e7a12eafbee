#pragma once
// The file-system module's interfaces, as this module calls them. The title's files come from
// "kiv::filesystem::IFileSystemFactory" 2.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv::filesystem {

struct FileStat {
  std::string name;
  std::string path;
  std::string absolute_path;
  std::uint16_t attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t allocation_size = 0;
  std::uint64_t creation_time = 0;  // 100 ns units
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
};

struct FileOpenRequest {
  std::uint8_t create_disposition = 0;  // 0 to 5
  std::uint32_t desired_access = 0;
  bool directory = false;
  bool non_directory = false;
};

struct FileVolumeInfo {
  std::string file_system_name;
  std::uint32_t attributes = 0;
  std::uint32_t maximum_component_length = 0;
  std::uint32_t total_allocation_units = 0;
  std::uint32_t available_allocation_units = 0;
  std::uint32_t sectors_per_allocation_unit = 0;
  std::uint32_t bytes_per_sector = 0;
};

class IFileSearch {
 public:
  virtual ~IFileSearch() = default;
  virtual std::optional<FileStat> Next() = 0;
  virtual void Restart() = 0;
  virtual std::uint32_t GetIndex() const = 0;
};

class IFile {
 public:
  virtual ~IFile() = default;
  virtual FileStat Stat() = 0;
  virtual void Refresh() = 0;
  virtual FileVolumeInfo QueryVolume() = 0;
  virtual std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buffer, std::uint64_t offset) = 0;
  virtual std::expected<std::size_t, Error> Write(std::span<const std::uint8_t> buffer, std::uint64_t offset) = 0;
  virtual std::expected<void, Error> SetLength(std::uint64_t length) = 0;
  virtual std::expected<void, Error> Flush() = 0;
  virtual std::expected<void, Error> SetAttributes(std::uint32_t attributes) = 0;
  virtual std::expected<void, Error> SetTimes(std::optional<std::uint64_t> creation, std::optional<std::uint64_t> access,
                                              std::optional<std::uint64_t> write) = 0;
  virtual void SetDeleteOnClose(bool value) = 0;
  virtual std::expected<std::unique_ptr<IFileSearch>, Error> Search(std::string_view pattern) = 0;
  virtual std::optional<std::span<const std::uint8_t>> MapView() = 0;
};

struct FileOpenResult {
  std::unique_ptr<IFile> file;
  std::uint8_t action = 0;  // the information word of the guest status block
};

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  virtual std::expected<void, Error> MountTitle(const std::filesystem::path& game, const std::filesystem::path& update,
                                                bool writable) = 0;
  virtual void SetOverlay(const std::filesystem::path& mods, std::vector<std::string> hidden) = 0;
  virtual void Shutdown() = 0;
  virtual std::expected<FileStat, Error> Stat(std::string_view path) = 0;
  virtual std::expected<FileOpenResult, Error> OpenFile(std::string_view path, const FileOpenRequest& request) = 0;
  virtual std::expected<FileOpenResult, Error> OpenFileAt(IFile& directory, std::string_view relative_path,
                                                          const FileOpenRequest& request) = 0;
  virtual std::optional<std::string> ResolveLink(std::string_view link) = 0;
  virtual void CreateLink(std::string_view link, std::string_view target) = 0;
  virtual void DeleteLink(std::string_view link) = 0;
  virtual std::expected<void, Error> RenameFile(IFile& file, std::string_view new_path, bool replace,
                                                IFile* target_directory) = 0;
};

// The parsed XEX image; its operations come with module loading.
class IXEXImage {
 public:
  virtual ~IXEXImage() = default;
};

struct PEInfo {
  std::uint32_t image_base = 0;
  std::uint32_t image_size = 0;
  std::uint32_t entry_point = 0;
};

struct OptionalHeaderMatch {
  std::uint32_t directory_index = 0;
  std::uint32_t value = 0;
  bool found = false;
};

class IFileSystemFactory : public IInterface {
 public:
  static constexpr std::string_view kInterfaceName = "kiv::filesystem::IFileSystemFactory";
  static constexpr std::uint32_t kInterfaceVersion = 2;

  virtual std::unique_ptr<IFileSystem> CreateFileSystem() = 0;
  virtual std::expected<std::unique_ptr<IXEXImage>, Error> OpenXEXImage(std::span<const std::uint8_t> bytes) = 0;
  virtual PEInfo ReadPEInfo(std::span<const std::uint8_t> image) = 0;
  virtual OptionalHeaderMatch FindOptionalHeader(std::span<const std::uint8_t> header, std::uint32_t key) = 0;
};

// From the XAM module: the title's data (strings, achievements).
class IXDBFTitleData {
 public:
  virtual ~IXDBFTitleData() = default;
  virtual bool IsValid() const = 0;
  virtual std::string GetString(std::uint32_t language, std::uint16_t string_id) const = 0;
  virtual std::span<const std::uint8_t> GetAchievements() const = 0;  // 36-byte records
  virtual std::uint32_t ResolveLanguage(std::uint32_t language) const = 0;
};

}  // namespace kiv::filesystem
