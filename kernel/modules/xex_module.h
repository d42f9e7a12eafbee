#pragma once
// A guest module loaded from an XEX image: decoded into its committed range at Load, copied into
// guest memory, protected page by page and given its imports at LoadContinue.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "kernel/modules/guest_module.h"
#include "kiv/filesystem.h"

namespace kiv::kernel {

class BaseHeap;
class TitleRuntime;

// The value an import slot of an unbound variable reads.
constexpr u32 UnboundVariableMarker(u16 ordinal) noexcept { return 0xD000BEEFu | u32{ordinal & 0xFFFu} << 16; }

class XEXModule final : public GuestModule {
 public:
  struct ImportEntry {
    u16 ordinal = 0;
    u32 value_address = 0;  // the type-0 record's slot
    u32 thunk_address = 0;  // the type-1 record's call thunk
  };
  struct ImportLibrary {
    std::string name;
    std::vector<ImportEntry> imports;  // by ordinal
  };

  XEXModule(FunctionDispatcher* dispatcher, TitleRuntime& runtime);
  ~XEXModule() override;

  bool Load(std::string_view name, std::string_view path, const void* data, size_t size);
  // Run on a module loaded from a patch file, between the target's Load and LoadContinue: rewrites
  // the target's headers and pending image. 0; 1 this is no patch; 2 the header patch failed; 6 no
  // memory for the target's growth; 9 the data patch failed.
  int ApplyPatch(XEXModule* target);
  bool LoadContinue();
  bool Unload();
  u32 GetExportAddress(u16 ordinal) const;
  u32 GetExportAddress(std::string_view name) const;

  const std::string& GetName() const override { return name_; }
  bool IsExecutable() const override;
  u32 GetBaseAddress() const override { return base_address_; }
  u32 GetImageSize() const override;
  u32 GetEntryPoint() const override;
  u32 GetExportTableAddress() const override;
  u32 GetExceptionDirectoryRVA() const override { return pe_.exception_directory_rva; }
  u32 GetExceptionDirectorySize() const override { return pe_.exception_directory_size; }
  u32 GetExceptionDirectoryAddress() const override { return base_address_ + pe_.exception_directory_rva; }

  bool IsLoaded() const noexcept { return loaded_; }
  const filesystem::IXEXImage* GetImage() const noexcept { return image_.get(); }
  const filesystem::PEInfo& GetPE() const noexcept { return pe_; }
  const std::vector<ImportLibrary>& GetImportLibraries() const noexcept { return import_libraries_; }
  std::span<const u8> GetPendingImage() const noexcept { return pending_; }

 private:
  // The guest bytes [address, address + length) when they lie inside the image; else empty.
  std::span<u8> ImageBytes(u32 address, u32 length) const;
  // The pages the loader information describes, in bytes of the heap at the base address.
  u32 PageImageSize() const;
  // The end of the allocations that hold the image from its base on, at most the image's size.
  u64 AllocatedImageEnd(BaseHeap& heap) const;
  // The guest address of the PE export directory, 0 without one.
  u32 PEExportDirectory() const;
  bool SetupLibraryImports(std::string_view name, const filesystem::XEXImportLibrary& library);
  void PopulateBinaryData();

  TitleRuntime& runtime_;
  std::unique_ptr<filesystem::IXEXImage> image_;
  std::string name_;
  std::string path_;
  filesystem::PEInfo pe_;
  u32 base_address_ = 0;
  bool loaded_ = false;
  bool owns_range_ = false;  // the image's range was allocated by this module's Load
  u32 patch_growth_address_ = 0;  // the region a patch grew this image by, released with the image's
  bool continued_ = false;
  std::vector<u8> pending_;
  std::vector<ImportLibrary> import_libraries_;
};

}  // namespace kiv::kernel
