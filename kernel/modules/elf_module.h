#pragma once
// A 32-bit big-endian PowerPC ELF executable placed in the guest heaps: every loadable segment is
// reserved and committed read-write at its address, zero-filled and copied from the file.
#include <string>
#include <string_view>
#include <vector>

#include "kernel/modules/guest_module.h"

namespace kiv::kernel {

class ELFModule final : public GuestModule {
 public:
  explicit ELFModule(FunctionDispatcher* dispatcher) : GuestModule(dispatcher) {}

  const std::string& GetName() const override { return name_; }
  // The kept header's entry-point word is not 0 (false before a successful load).
  bool IsExecutable() const override;
  u32 GetBaseAddress() const override { return base_address_; }
  u32 GetImageSize() const override { return image_size_; }
  u32 GetEntryPoint() const override { return entry_point_; }

  bool IsLoaded() const noexcept { return loaded_; }
  const std::string& GetPath() const noexcept { return path_; }

  // False with the reason logged on "system" (nothing logged for data that is no ELF file at all).
  bool Load(std::string_view name, std::string_view path, const void* data, size_t size);
  // Clears the loaded flag; the segments' memory stays with the heaps.
  bool Unload();

 private:
  std::string name_;
  std::string path_;
  bool loaded_ = false;
  std::vector<u8> header_;
  u32 entry_point_ = 0;
  u32 base_address_ = 0;
  u32 image_size_ = 0;
};

}  // namespace kiv::kernel
