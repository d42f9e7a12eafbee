#pragma once
// Guest strings for the title-shim tests: narrow ones with their terminator, wide ones as big-endian
// units at any alignment.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/endian.h"
#include "support/guest_arena_fixture.h"

namespace kiv::test {

class ShimFixture : public GuestArenaFixture {
 protected:
  // A NUL-terminated copy of the text (which may hold bytes of 0x80 and above).
  u32 Str(const std::string& text, u32 misalign = 0) {
    return Place(std::span<const u8>(reinterpret_cast<const u8*>(text.c_str()), text.size() + 1), misalign);
  }
  std::string ReadStr(u32 address) const { return std::string(reinterpret_cast<const char*>(Host(address))); }

  // Big-endian units followed by a zero unit.
  u32 Wide(const std::u16string& units, u32 misalign = 0) {
    std::vector<u8> bytes;
    for (char16_t unit : units) {
      bytes.push_back(static_cast<u8>(unit >> 8));
      bytes.push_back(static_cast<u8>(unit));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return Place(bytes, misalign);
  }
  u16 Unit(u32 address, u32 index) const { return LoadBE<u16>(Host(address + 2 * index)); }
};

}  // namespace kiv::test
