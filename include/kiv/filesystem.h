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
  // Removes an empty folder.
  virtual std::expected<void, Error> RemoveDirectory(std::string_view path) = 0;
  // Renames a file or folder by its path; an existing entry at the new path is replaced only when asked.
  virtual std::expected<void, Error> RenamePath(std::string_view existing_path, std::string_view new_path,
                                                bool replace_existing = false) = 0;
};

// One page descriptor of an XEX image's loader information: a run of pages of one kind (1 code,
// 2 data, 3 read-only data).
struct XEXPageDescriptor {
  std::uint32_t kind = 0;
  std::uint32_t page_count = 0;
};

// What the loader needs of an XEX image's security and loader information.
struct XEXLoaderInfo {
  std::uint32_t image_size = 0;
  std::uint32_t export_table_address = 0;  // 0 when the image exports through its PE directory
  std::uint32_t load_address = 0;
  std::vector<XEXPageDescriptor> page_descriptors;
};

// One import library as the image lists it: its name, the three words its record carries beside the
// name (id, version, minimum version), and the guest addresses of its import records.
struct XEXImportLibrary {
  std::string name;
  std::uint32_t words[3] = {};
  std::vector<std::uint32_t> import_addresses;
};

// The raw header bytes and the header length, which is also the file offset of the image data.
struct XEXDataInfo {
  const std::uint8_t* header = nullptr;
  std::uint32_t header_length = 0;
};

// A parsed XEX image. Optional-header keys carry their form in the low byte: 0 the directory value is
// the datum, 1 the directory's value word is the datum, any other the value is the data's offset in
// the header.
class IXEXImage {
 public:
  virtual ~IXEXImage() = default;
  // The raw big-endian header (starting with the magic).
  virtual const std::uint8_t* GetHeader() const = 0;
  virtual XEXDataInfo GetDataInfo() const = 0;
  // The directory value of the key (the datum for key forms 0 and 1, the data's offset otherwise).
  virtual std::optional<std::uint32_t> GetOptHeaderValue(std::uint32_t key) const = 0;
  virtual const XEXLoaderInfo& GetLoaderInfo() const = 0;
  virtual std::span<const XEXImportLibrary> GetImportLibraries() const = 0;
  virtual bool IsPatch() const = 0;
  // 0 for the retail key.
  virtual std::uint8_t GetKeyKind() const = 0;
  // Decodes the image data of `file` (the bytes the image was opened from) into `out`, which the
  // caller has zero-filled.
  virtual std::expected<void, Error> Decode(std::span<const std::uint8_t> file, std::span<std::uint8_t> out) const = 0;
  // The headers of this image with a delta patch's header changes applied.
  virtual std::expected<std::unique_ptr<IXEXImage>, Error> PatchHeaders(const IXEXImage& patch) const = 0;
  // Applies a delta patch's data to the decoded image.
  virtual std::expected<void, Error> ApplyDelta(const IXEXImage& patch, std::span<std::uint8_t> image) const = 0;
  // The host address of the key's data inside the header (for form 1 the directory's value word), or
  // null when the header is absent.
  virtual const std::uint8_t* FindOptHeader(std::uint32_t key) const = 0;
  virtual std::span<const std::uint32_t> GetAlternateTitleIDs() const = 0;
};

// A section of the PE image inside an XEX.
struct PESection {
  std::string name;
  std::uint32_t address = 0;  // relative to the image base until the loader rebases it
  std::uint32_t size = 0;
  std::uint32_t characteristics = 0;  // bit 29 executable, bit 30 readable, bit 31 writable
};

struct PEInfo {
  std::vector<PESection> sections;
  std::uint32_t exception_directory_rva = 0;
  std::uint32_t exception_directory_size = 0;
  // The offset in the decoded image from which it is copied into guest memory.
  std::uint32_t copy_offset = 0;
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
  virtual std::expected<PEInfo, Error> ReadPEInfo(std::span<const std::uint8_t> image) = 0;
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
