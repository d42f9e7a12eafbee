#pragma once
// The descriptor of a title's translated image, as the host hands it to the title runtime: the
// guest code and image bounds, the translated functions, and what the translator recorded about
// how it generated them.
#include <functional>
#include <span>

#include "ppc/context.h"

namespace kiv::ppc {

// How the translator generated code: which parts of the register file it may leave unmaintained.
// Eight bools in this byte order.
struct PPCCodegenFlags {
  bool skip_lr = false;
  bool ctr = false;
  bool xer = false;
  bool reserved = false;
  bool skip_msr = false;
  bool cr = false;
  bool non_argument = false;
  bool non_volatile = false;
};
static_assert(sizeof(PPCCodegenFlags) == 8);

// What one translated function uses of the calling convention. Bits 0 to 7: argument registers
// r3 to r10 read; bit 8: the stack argument area read; bit 9: r3 written as a result.
struct PPCCallUsage {
  u32 guest_address;  // 0 ends a table
  u32 usage;
};

inline constexpr u32 kCallUsesStackArguments = 1u << 8;
inline constexpr u32 kCallReturnsValue = 1u << 9;

// One translated function: guest address 0 ends a table.
struct PPCFunctionMapping {
  u64 guest_address;
  PPCFunc* function;
};

struct PPCImage {
  u32 code_start = 0;
  u32 code_size = 0;  // 0: no translated code (tool mode)
  u32 image_start = 0;
  u32 image_size = 0;
  const PPCFunctionMapping* mappings = nullptr;
  bool shim_heap = false;
  // Called with the module registry while the title loads.
  std::function<void(void* module_registry)> load_hook;
  PPCCodegenFlags codegen_flags;
  // Fills the span of host machine code that the translated functions live in.
  std::function<void(std::span<const std::byte>& code)> recompiled_code_hook;
  const PPCCallUsage* call_usage = nullptr;
};

// A translated title's host library exports one C function of this name that returns its image
// descriptor; the host passes the descriptor to the title runtime.
inline constexpr const char* kTitleImageEntry = "KiVTitleImage";
using TitleImageEntry = const PPCImage* (*)();

}  // namespace kiv::ppc
