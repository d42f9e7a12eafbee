#pragma once
// What the sample's translated functions share: big-endian words of guest memory, the thunk of an
// import, and a call through an import slot as translated code makes it (lwz, mtctr, bctrl): the
// slot holds the thunk address the loader bound it to, and the guest function table after the image
// holds the thunk's host function.
#include <atomic>
#include <cstdint>

#include "base/endian.h"
#include "first_title/layout.h"
#include "ppc/context.h"

namespace kiv::samples::first_title {

inline std::uint32_t Word(const std::uint8_t* base, std::uint32_t address) {
  return LoadBE<std::uint32_t>(base + address);
}
inline void SetWord(std::uint8_t* base, std::uint32_t address, std::uint32_t value) {
  StoreBE<std::uint32_t>(base + address, value);
}

// An import's thunk: its body calls the kernel's guest-callable entry.
template <ppc::PPCFunc* Import>
void Thunk(ppc::PPCContext& ctx, std::uint8_t* base) {
  Import(ctx, base);
}

// bctrl to the address in the import slot at `slot`, through the function table.
inline void CallThroughSlot(ppc::PPCContext& ctx, std::uint8_t* base, std::uint32_t slot) {
  const std::uint32_t target = Word(base, slot);
  const std::uint64_t entry = std::uint64_t{kImageBase} + kImageSize + 2 * std::uint64_t{target - kEntry};
  auto& function = *reinterpret_cast<ppc::PPCFunc**>(base + entry);
  std::atomic_ref<ppc::PPCFunc*>(function).load(std::memory_order_acquire)(ctx, base);
}

}  // namespace kiv::samples::first_title
