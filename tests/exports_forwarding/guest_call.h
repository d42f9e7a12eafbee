#pragma once
// A guest register file and a little guest memory for calling forwarded exports directly.
#include <array>
#include <cstring>

#include "ppc/context.h"

namespace kiv::kernel::test {

struct GuestCall {
  ppc::PPCContext ctx{};
  alignas(64) std::array<u8, 4096> memory{};

  GuestCall() {
    // A recognisable pattern in every register, so a stray write shows.
    auto* bytes = reinterpret_cast<u8*>(&ctx);
    for (std::size_t i = 0; i < sizeof(ctx); ++i) bytes[i] = static_cast<u8>(i * 7 + 1);
    ctx.stop_flag = nullptr;
    ctx.thread_state = nullptr;
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<u8>(i * 13 + 5);
  }

  void Call(ppc::PPCFunc* fn) { fn(ctx, memory.data()); }

  bool ContextEquals(const GuestCall& other) const { return std::memcmp(&ctx, &other.ctx, sizeof(ctx)) == 0; }
  bool MemoryEquals(const GuestCall& other) const { return memory == other.memory; }
};

}  // namespace kiv::kernel::test
