#pragma once
// What every guest module offers to the exports that inspect it: its path, its named sections, its
// title IDs and its XEX optional headers.
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace kiv::kernel {

// An XEX optional-header key. Its low byte is its form: 0 the directory value is the datum, 1 the
// directory's value word is the datum, any other the value is the data's offset in the header.
enum class XEXHeaderKey : u32 {
  kResourceInfo = 0x000002FF,
  kEntryPoint = 0x00010100,
  kImageBaseAddress = 0x00010201,
  kDefaultStackSize = 0x00020200,
  kExecutionInfo = 0x00040006,
  kAlternateTitleIDs = 0x000407FF,
};

constexpr u8 KeyForm(XEXHeaderKey key) noexcept { return static_cast<u8>(static_cast<u32>(key) & 0xFF); }

class ILoadedModule {
 public:
  virtual ~ILoadedModule() = default;
  virtual const std::string& GetPath() const = 0;
  virtual u32 GetSection(std::string_view name, u32* address, u32* size) const = 0;
  virtual u32 GetTitleID() const = 0;
  virtual std::vector<u32> GetAlternateTitleIDs() const = 0;
  virtual u32 GetOptHeader(XEXHeaderKey key, void** out) const = 0;
  virtual u32 GetOptHeaderGuestAddress(XEXHeaderKey key, u32* out) const = 0;
};

}  // namespace kiv::kernel
