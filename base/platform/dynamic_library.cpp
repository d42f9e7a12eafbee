/*
 * Wraps dlopen, dlsym and dlclose in a move-only owner, where a non-null handle stands for one
 * load still to be closed.
 */
#include "base/platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

#include <fmt/format.h>

namespace kiv::platform {

std::expected<DynamicLibrary, Error> DynamicLibrary::LoadNamed(std::string_view name, u8 resolution) {
  std::string file(name);
  // Any value other than kImmediate selects lazy binding.
  const int mode = (resolution == kImmediate ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL;
  void* handle = file.empty() ? nullptr : dlopen(file.c_str(), mode);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and kept; an empty name never
    // reached dlopen.
    const char* reason = file.empty() ? "no name" : dlerror();
    return std::unexpected(Error(10, fmt::format("cannot load library {}: {}", file, reason ? reason : "unknown")));
  }
  return DynamicLibrary(handle, std::move(file));
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // Closes the library held so far, so symbols obtained through it must no longer be in use.
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) {
    dlclose(handle_);
  }
}

void* DynamicLibrary::GetRawSymbol(std::string_view name) const noexcept {
  if (handle_ == nullptr) {
    return nullptr;
  }
  // dlsym needs a terminated string, which a string_view does not promise.
  std::string symbol(name);
  return dlsym(handle_, symbol.c_str());
}

}  // namespace kiv::platform
