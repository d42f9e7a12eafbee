#pragma once
// What a loaded guest module publishes about itself: its sections and its symbols.
#include <string>

#include "base/types.h"

namespace kiv::kernel {

struct BinarySection {
  std::string name;
  u32 address = 0;
  u32 size = 0;
  u8* host = nullptr;  // membase + address
  bool executable = false;
  bool writable = false;
};

struct BinarySymbol {
  enum Kind : u8 { kFunction = 0, kData = 1, kUndefined = 2, kOther = 3 };

  std::string name;
  u32 address = 0;
  u32 size = 0;
  u8 kind = kOther;
};

}  // namespace kiv::kernel
