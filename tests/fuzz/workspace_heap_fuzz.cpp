// The title workspace under allocate and free streams: sizes and zero requests from the input,
// frees of live blocks, of freed blocks, of addresses inside blocks and of any guest address.
//   input: [workspace size] [operations...]
// Blocks lie inside the workspace, never overlap a live block, are zeroed when asked, and the
// allocated total is their 16-byte-rounded sum; a free of no block is ignored and changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "kernel/memory/address_space.h"
#include "kernel/memory/workspace_heap.h"
#include "support/fuzz_support.h"

namespace kiv::kernel {
namespace {

using fuzz::Check;

constexpr u32 Round16(u32 size) { return (std::max<u32>(size, 1) + 15) & ~15u; }

class Harness {
 public:
  Harness(FuzzedDataProvider& input, WorkspaceHeap& workspace)
      : input_(input), workspace_(workspace), membase_(fuzz::AddressSpace().GetVirtualMembase()) {}

  void Run() {
    for (int step = 0; step < 256 && input_.remaining_bytes() > 0; ++step) {
      switch (input_.ConsumeIntegralInRange<u8>(0, 4)) {
        case 0:
        case 1: Allocate(); break;
        case 2: FreeLive(); break;
        default: FreeAnything(); break;
      }
      u32 total = 0;
      for (const auto& [address, size] : live_) total += Round16(size);
      Check(workspace_.GetAllocated() == total, "the allocated total is not the sum of the live blocks");
    }
  }

 private:
  void Allocate() {
    const u32 size = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<u32>(0, 0x200)
                                          : input_.ConsumeIntegralInRange<u32>(0, workspace_.GetSize() + 0x20);
    const bool zero = input_.ConsumeBool();
    auto block = workspace_.Allocate(size, zero);
    if (!block) {
      Check(block.error().status == 0xC0000017, "a refused allocation is not out of memory");
      return;
    }
    const u32 address = *block;
    const u32 bytes = Round16(size);
    Check(address % 16 == 0, "a block is not 16-byte aligned");
    Check(address >= workspace_.GetBase() && u64{address} + bytes <= u64{workspace_.GetBase()} + workspace_.GetSize(),
          "a block lies outside the workspace");
    auto next = live_.lower_bound(address);
    Check(next == live_.end() || address + bytes <= next->first, "a block overlaps the next live block");
    if (next != live_.begin()) {
      auto previous = std::prev(next);
      Check(previous->first + Round16(previous->second) <= address, "a block overlaps the previous live block");
    }
    u8* host = membase_ + address;
    if (zero) {
      for (u32 i = 0; i < std::max<u32>(size, 1); ++i) Check(host[i] == 0, "a block asked zeroed is not");
    }
    std::memset(host, 0xA5, bytes);  // what a title leaves behind for the next zeroed block
    live_[address] = size;
  }

  void FreeLive() {
    if (live_.empty()) return;
    auto it = std::next(live_.begin(), input_.ConsumeIntegralInRange<size_t>(0, live_.size() - 1));
    const u32 address = it->first;
    workspace_.Free(address);
    live_.erase(it);
    const u32 before = workspace_.GetAllocated();
    workspace_.Free(address);  // twice: no block any more
    Check(workspace_.GetAllocated() == before, "a second free changed the workspace");
  }

  void FreeAnything() {
    const u32 address = input_.ConsumeBool()
                            ? workspace_.GetBase() + input_.ConsumeIntegralInRange<u32>(0, workspace_.GetSize() + 0x40)
                            : input_.ConsumeIntegral<u32>();
    const u32 before = workspace_.GetAllocated();
    workspace_.Free(address);
    if (live_.erase(address)) return;
    Check(address == 0 || workspace_.GetAllocated() == before, "a free of no block changed the workspace");
  }

  FuzzedDataProvider& input_;
  WorkspaceHeap& workspace_;
  u8* const membase_;
  std::map<u32, u32> live_;  // address -> size asked
};

}  // namespace
}  // namespace kiv::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::kernel;
  FuzzedDataProvider input(data, size);
  const kiv::u32 requested = input.ConsumeIntegralInRange<kiv::u32>(0, 0x80000);
  auto workspace = WorkspaceHeap::Create(kiv::fuzz::AddressSpace(), WorkspaceHeap::ResolveSize(requested));
  kiv::fuzz::Check(workspace.has_value(), "a workspace of up to 512 KiB cannot be had");
  Harness(input, **workspace).Run();
  return 0;
}
