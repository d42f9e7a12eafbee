#include "host/standins/file_system_factory.h"

#include "host/standins/file_status.h"
#include "host/standins/host_file_system.h"

namespace kiv::host {

std::unique_ptr<filesystem::IFileSystem> HostFileSystemFactory::CreateFileSystem() {
  return std::make_unique<HostFileSystem>();
}

std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> HostFileSystemFactory::OpenXEXImage(std::span<const std::uint8_t>) {
  return std::unexpected(FileError(6, "this file system reads no XEX images", kStatusNotSupported));
}

filesystem::PEInfo HostFileSystemFactory::ReadPEInfo(std::span<const std::uint8_t>) { return {}; }

filesystem::OptionalHeaderMatch HostFileSystemFactory::FindOptionalHeader(std::span<const std::uint8_t>, std::uint32_t) {
  return {};
}

}  // namespace kiv::host
