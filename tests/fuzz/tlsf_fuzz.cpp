// The TLSF pool whose metadata lives in memory a title can write: a byte stream decoded into
// aligned allocations, frees of live blocks and of arbitrary pointers, size queries and consistency
// checks, with writes of arbitrary bytes over the pool's memory between them.
//   input: [pool size] [operations...]
// The pool sits in a heap buffer of exactly its size, so ASan sees any access outside it. While
// nothing was scribbled: blocks are aligned, at least the size asked, inside the pool and apart from
// each other, keep their contents, free exactly once, and the pool stays consistent. After a
// scribble the pool may refuse everything, but every block it still hands out lies inside its memory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/memory/tlsf.h"
#include "support/fuzz_support.h"

namespace kiv::memory::tlsf {
namespace {

using fuzz::Check;

struct Live {
  u64 size;  // the size asked for, which the contents fill
  u8 tag;
};

class Harness {
 public:
  Harness(FuzzedDataProvider& input, u64 bytes)
      : input_(input), bytes_(bytes), memory_(static_cast<u8*>(std::malloc(bytes))) {
    std::memset(memory_.get(), 0xA5, bytes);
  }

  void Run() {
    if (!Pool::Create(memory_.get(), bytes_, &pool_)) return;
    for (int step = 0; step < 256 && input_.remaining_bytes() > 0; ++step) Step();
    if (!scribbled_) Check(pool_.Check() == 0 && !pool_.corrupted(), "an unscribbled pool is inconsistent");
  }

 private:
  void Step() {
    switch (input_.ConsumeIntegralInRange<u8>(0, 7)) {
      case 0:
      case 1:
      case 2: Allocate(); break;
      case 3:
      case 4: FreeLive(); break;
      case 5: FreeAnything(); break;
      case 6: Scribble(); break;
      default:
        if (!scribbled_) Check(pool_.Check() == 0, "the consistency check fails on an unscribbled pool");
        else (void)pool_.Check();
        break;
    }
  }

  bool Inside(const u8* p, u64 size) const {
    return p >= memory_.get() + kControlSize && p <= memory_.get() + bytes_ && size <= static_cast<u64>(memory_.get() + bytes_ - p);
  }

  void Allocate() {
    const u64 alignment = u64{1} << input_.ConsumeIntegralInRange<u32>(0, 12);
    const u64 size = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<u64>(0, 0x200)
                                          : input_.ConsumeIntegralInRange<u64>(0, bytes_ + 0x100);
    u64 block_size = 0;
    auto* p = static_cast<u8*>(pool_.Allocate(alignment, size, &block_size));
    if (!p) {
      Check(size != 0 || block_size == 0, "a failed allocation reported a size");
      return;
    }
    Check(size != 0, "a zero-size request gave a block");
    Check(block_size >= size, "a block is smaller than asked");
    Check(Inside(p, block_size), "a block lies outside the pool's memory");
    if (scribbled_) return;
    Check(reinterpret_cast<uintptr_t>(p) % std::max<u64>(alignment, kAlignSize) == 0, "a block is misaligned");
    Check(pool_.BlockSize(p) == block_size, "BlockSize disagrees with the allocation");
    const u64 offset = static_cast<u64>(p - memory_.get());
    auto next = live_.lower_bound(offset);
    Check(next == live_.end() || offset + size <= next->first, "a block overlaps the next live block");
    if (next != live_.begin()) {
      auto previous = std::prev(next);
      Check(previous->first + previous->second.size <= offset, "a block overlaps the previous live block");
    }
    const u8 tag = static_cast<u8>(offset * 31 + size);
    std::memset(p, tag, size);
    live_[offset] = {size, tag};
  }

  void FreeLive() {
    if (live_.empty()) return;
    auto it = live_.begin();
    std::advance(it, input_.ConsumeIntegralInRange<size_t>(0, live_.size() - 1));
    u8* p = memory_.get() + it->first;
    if (!scribbled_) {
      for (u64 i = 0; i < it->second.size; ++i) Check(p[i] == it->second.tag, "a live block's contents changed");
    }
    const bool freed = pool_.Free(p);
    if (!scribbled_) Check(freed, "a live block does not free");
    live_.erase(it);
    if (!scribbled_) Check(!pool_.Free(p), "a block freed twice");
  }

  // Any pointer in or near the pool; one that starts no live block is refused and changes nothing.
  void FreeAnything() {
    const s64 offset = input_.ConsumeIntegralInRange<s64>(-64, static_cast<s64>(bytes_) + 64);
    u8* p = memory_.get() + offset;  // only compared and subtracted by the pool unless it is a live block
    const bool live = offset >= 0 && live_.contains(static_cast<u64>(offset));
    (void)pool_.BlockSize(p);
    const bool freed = pool_.Free(p);
    if (scribbled_) {
      if (live) live_.erase(static_cast<u64>(offset));
      return;
    }
    Check(freed == live, live ? "a live block does not free" : "a pointer that is no live block freed");
    if (live) live_.erase(static_cast<u64>(offset));
    Check(pool_.Check() == 0, "a refused free left the pool inconsistent");
  }

  // The title writes over the pool's memory: metadata or block contents alike.
  void Scribble() {
    const u64 offset = input_.ConsumeIntegralInRange<u64>(0, bytes_ - 1);
    const u64 count = std::min<u64>(input_.ConsumeIntegralInRange<u64>(1, 16), bytes_ - offset);
    for (u64 i = 0; i < count; ++i) memory_.get()[offset + i] = input_.ConsumeIntegral<u8>();
    scribbled_ = true;
  }

  struct FreeDeleter {
    void operator()(u8* p) const { std::free(p); }
  };

  FuzzedDataProvider& input_;
  const u64 bytes_;
  std::unique_ptr<u8, FreeDeleter> memory_;
  Pool pool_;
  std::map<u64, Live> live_;  // offset -> block
  bool scribbled_ = false;
};

}  // namespace
}  // namespace kiv::memory::tlsf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::memory::tlsf;
  FuzzedDataProvider input(data, size);
  // From too small to hold a pool to a few of the largest small-block classes.
  const kiv::u64 bytes = input.ConsumeIntegralInRange<kiv::u64>(kControlSize, kControlSize + 0x20000) & ~kiv::u64{7};
  Harness(input, bytes).Run();
  return 0;
}
