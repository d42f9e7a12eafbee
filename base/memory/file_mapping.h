#pragma once
// Host file mappings mapped several times over, so that different address ranges show the same
// bytes. The backing is an anonymous memory file: it has a name for diagnostics only and vanishes
// with its last descriptor, so there is never a stale mapping to clean up and no other process can
// open it.
#include <filesystem>
#include <string_view>

#include "base/memory/page_access.h"
#include "base/types.h"

namespace kiv::memory {

struct FileMappingHandle {
  int fd = -1;
  explicit operator bool() const noexcept { return fd >= 0; }
};

// A name unique to this process: the prefix followed by the process id.
std::filesystem::path CreateFileMappingName(std::string_view prefix);

// Nothing to remove: anonymous memory files never outlive their process. Present so that callers
// need not know how mappings are backed; it never touches another process's memory.
void RemoveStaleFileMappings(std::string_view prefix) noexcept;

// Creates a mapping of `size` bytes (sparse: nothing is backed until first touched). `commit` is
// accepted for symmetry with reserved mappings; the memory file is always lazily backed.
FileMappingHandle CreateFileMappingHandle(const std::filesystem::path& name, u64 size, PageAccess access,
                                          bool commit);
void CloseFileMappingHandle(FileMappingHandle& handle, const std::filesystem::path& name) noexcept;

// Maps `size` bytes of the file at `file_offset` exactly at `address`. Never replaces anything the
// process already has mapped there: returns null when the range is not free.
void* MapFileView(FileMappingHandle handle, void* address, u64 size, PageAccess access, u64 file_offset) noexcept;
bool UnmapFileView(void* address, u64 size) noexcept;

}  // namespace kiv::memory
