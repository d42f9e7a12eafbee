/*
 * Reads /proc/self/maps afresh on each query, so an answer describes the mappings at the time of
 * the call. The address lookup scans that list, and the permission lookup builds on it.
 */
#include "support/proc_maps.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kiv::test {

std::vector<MapsEntry> ReadProcMaps() {
  std::vector<MapsEntry> entries;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    MapsEntry e{};
    char perms[8] = {};
    int name_at = 0;
    // %n does not count towards sscanf's result, so 3 means both addresses and the permissions
    // were read.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %7s %*s %*s %*s %n", &e.begin, &e.end, perms,
                    &name_at) < 3) {
      continue;
    }
    e.permissions = perms;
    if (name_at > 0 && static_cast<size_t>(name_at) <= line.size()) e.name = line.substr(name_at);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<MapsEntry> FindMapping(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  for (auto& e : ReadProcMaps()) {
    // The end address is exclusive.
    if (a >= e.begin && a < e.end) return e;
  }
  return std::nullopt;
}

std::string PermissionsAt(const void* address) {
  auto e = FindMapping(address);
  return e ? e->permissions : std::string();
}

}  // namespace kiv::test
