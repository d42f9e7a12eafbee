/*
 * Offers the host's file system and image readers through the module's factory interface; it keeps
 * no state, and each file system it creates is a new object owned by the caller.
 */
#include "host/standins/file_system_factory.h"

#include "host/standins/host_file_system.h"
#include "host/standins/xex_image.h"

namespace kiv::host {

std::unique_ptr<filesystem::IFileSystem> HostFileSystemFactory::CreateFileSystem() {
  return std::make_unique<HostFileSystem>();
}

std::expected<std::unique_ptr<filesystem::IXEXImage>, Error> HostFileSystemFactory::OpenXEXImage(
    std::span<const std::uint8_t> bytes) {
  // The namespace is needed: the bare name would find this method first and call it again without
  // end.
  return host::OpenXEXImage(bytes);
}

std::expected<filesystem::PEInfo, Error> HostFileSystemFactory::ReadPEInfo(std::span<const std::uint8_t> image) {
  return host::ReadPEInfo(image);
}

filesystem::OptionalHeaderMatch HostFileSystemFactory::FindOptionalHeader(std::span<const std::uint8_t> header,
                                                                         std::uint32_t key) {
  return host::FindOptionalHeader(header, key);
}

}  // namespace kiv::host
