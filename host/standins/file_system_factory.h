#pragma once
// The file-system module's factory as the host offers it ("kiv::filesystem::IFileSystemFactory" 2):
// title file systems over host folders, and the XEX2 reader of xex_image.h.
#include "kiv/filesystem.h"

namespace kiv::host {

class HostFileSystemFactory final : public filesystem::IFileSystemFactory {
 public:
  std::unique_ptr<filesystem::IFileSystem> CreateFileSystem() override;
  std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> OpenXEXImage(std::span<const std::uint8_t> bytes) override;
  std::expected<filesystem::PEInfo, Error> ReadPEInfo(std::span<const std::uint8_t> image) override;
  filesystem::OptionalHeaderMatch FindOptionalHeader(std::span<const std::uint8_t> header, std::uint32_t key) override;
};

}  // namespace kiv::host
