/*
 * Backs shared views with a memory file and places each at an exact address. Mapping and unmapping
 * also update the tracked ranges, under one mutex, so that record and the address space change
 * together.
 */
#include "base/memory/file_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <fmt/core.h>

#include "base/memory/tracked_ranges.h"

namespace kiv::memory {

std::filesystem::path CreateFileMappingName(std::string_view prefix) {
  return fmt::format("{}{}", prefix, ::getpid());
}

void RemoveStaleFileMappings(std::string_view) noexcept {}

FileMappingHandle CreateFileMappingHandle(const std::filesystem::path& name, u64 size, PageAccess, bool) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return {};
  // A new memory file has length 0, and touching a mapped page beyond the end raises SIGBUS, so
  // the size is set before the handle is returned.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return {};
  }
  return {fd};
}

void CloseFileMappingHandle(FileMappingHandle& handle, const std::filesystem::path&) noexcept {
  if (handle.fd >= 0) ::close(handle.fd);
  // Makes a second close do nothing; the old number may by then belong to another file. Existing
  // views stay mapped without the descriptor.
  handle.fd = -1;
}

void* MapFileView(FileMappingHandle handle, void* address, u64 size, PageAccess access, u64 file_offset) noexcept {
  if (!handle || size == 0) return nullptr;
  std::lock_guard lock(detail::TrackedRangesMutex());
  const auto begin = reinterpret_cast<uintptr_t>(address);
  if (detail::OverlapsTrackedRange(begin, size)) return nullptr;
  // The overlap test covers only tracked ranges; MAP_FIXED_NOREPLACE also refuses mappings made
  // elsewhere in the process. A file_offset that is not page-aligned fails here too.
  void* mapped = ::mmap(address, size, detail::ToProt(access), MAP_SHARED | MAP_FIXED_NOREPLACE, handle.fd,
                        static_cast<off_t>(file_offset));
  if (mapped == MAP_FAILED) return nullptr;
  // Kernels before 4.17 read the flag as a hint and may place the view elsewhere.
  if (mapped != address || !detail::AddTrackedRangeLocked(begin, size, access, /*owned=*/false)) {
    ::munmap(mapped, size);
    return nullptr;
  }
  return mapped;
}

bool UnmapFileView(void* address, u64 size) noexcept {
  std::lock_guard lock(detail::TrackedRangesMutex());
  detail::RemoveTrackedRangesInLocked(reinterpret_cast<uintptr_t>(address), size);
  return ::munmap(address, size) == 0;
}

}  // namespace kiv::memory
