#pragma once
// The loaded image of one guest executable or library in guest memory: where it lies, its entry
// point, its sections and symbols. XEX and ELF modules derive from it; a module object owns one.
#include <span>
#include <string>
#include <vector>

#include "base/types.h"
#include "kernel/modules/binary_data.h"

namespace kiv::kernel {

class FunctionDispatcher;
class GuestAddressSpace;

class GuestModule {
 public:
  // The address space is the dispatcher's (none without a dispatcher).
  explicit GuestModule(FunctionDispatcher* dispatcher);
  GuestModule(const GuestModule&) = default;
  GuestModule& operator=(const GuestModule&) = default;
  virtual ~GuestModule();

  virtual const std::string& GetName() const = 0;
  virtual bool IsExecutable() const = 0;
  virtual u32 GetBaseAddress() const { return 0; }
  virtual u32 GetImageSize() const { return 0; }
  virtual u32 GetEntryPoint() const { return 0; }
  virtual u32 GetExportTableAddress() const { return 0; }
  virtual u32 GetExceptionDirectoryRVA() const { return 0; }
  virtual u32 GetExceptionDirectorySize() const { return 0; }
  virtual u32 GetExceptionDirectoryAddress() const { return 0; }
  virtual std::span<const BinarySection> GetBinarySections() const { return sections_; }
  // The first section with address <= a < address + size, or null.
  virtual const BinarySection* FindSectionByAddress(u32 address) const;
  virtual std::span<const BinarySymbol> GetBinarySymbols() const { return symbols_; }

  GuestAddressSpace* GetAddressSpace() const noexcept { return address_space_; }
  // The executable flag of the first section holding the address; false when none does.
  bool IsExecutableAddress(u32 address) const;

 protected:
  FunctionDispatcher* dispatcher_;
  GuestAddressSpace* address_space_;
  std::vector<BinarySection> sections_;
  std::vector<BinarySymbol> symbols_;
};

}  // namespace kiv::kernel
