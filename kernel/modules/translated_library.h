#pragma once
// What a host library carrying the translated code of a guest DLL exports, found by name:
//   extern "C" const TranslatedModuleImage* KiVGetModuleImage();     (null allowed)
//   extern "C" void KiVRegisterModule(kiv::kernel::IFunctionRegistrar*);
// The second binds every translated function of the library to its guest address. Libraries are
// compiled against this layout; only the fields named here are read.
#include <cstddef>
#include <cstdint>

#include "kernel/modules/function_registrar.h"

namespace kiv::kernel {

struct TranslatedCode {
  const void* data;
  std::size_t size;  // in bytes
};

struct TranslatedModuleImage {
  std::uint32_t code_base;
  std::uint32_t code_size;
  std::uint32_t image_base;
  std::uint32_t image_size;
  std::uint8_t reserved[32];
  // Fills the span of the library's translated host code; null when the library offers none.
  void (*get_code)(TranslatedCode* out);
};
static_assert(offsetof(TranslatedModuleImage, image_size) == 12);
static_assert(offsetof(TranslatedModuleImage, get_code) == 48);

using GetModuleImageEntry = const TranslatedModuleImage* (*)();
using RegisterModuleEntry = void (*)(IFunctionRegistrar* registrar);

inline constexpr const char* kGetModuleImageSymbol = "KiVGetModuleImage";
inline constexpr const char* kRegisterModuleSymbol = "KiVRegisterModule";

}  // namespace kiv::kernel
