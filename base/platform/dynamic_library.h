#pragma once
// A host shared library loaded by name and closed when its owner drops it.
#include <expected>
#include <string>
#include <string_view>

#include "base/types.h"
#include "kiv/error.h"

namespace kiv::platform {

class DynamicLibrary {
 public:
  // How the library's own undefined symbols resolve: 0 on first use, 1 all at load (a missing one
  // fails the load instead of a later call).
  enum SymbolResolution : u8 { kLazy = 0, kImmediate = 1 };

  // Loads the library by file name (searched as the dynamic loader searches) or by path. Its symbols
  // stay local to it, so two libraries may carry the same names.
  static std::expected<DynamicLibrary, Error> LoadNamed(std::string_view name, u8 resolution);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of an exported symbol, or null.
  void* GetRawSymbol(std::string_view name) const noexcept;
  const std::string& GetName() const noexcept { return name_; }

 private:
  DynamicLibrary(void* handle, std::string name) noexcept : handle_(handle), name_(std::move(name)) {}

  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace kiv::platform
