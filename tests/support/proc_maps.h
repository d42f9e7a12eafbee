#pragma once
// Reads this process's memory map, so tests can check the host protection the kernel really
// applied (the shadow of base/memory is what we check against it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

struct MapsEntry {
  uintptr_t begin;
  uintptr_t end;
  std::string permissions;  // e.g. "rw-s", "---p"
  std::string name;         // the path or [anon] name, may be empty
};

std::vector<MapsEntry> ReadProcMaps();

// The entry holding `address`, if any.
std::optional<MapsEntry> FindMapping(const void* address);

// The permissions of the mapping holding `address` ("" when unmapped).
std::string PermissionsAt(const void* address);

}  // namespace kiv::test
