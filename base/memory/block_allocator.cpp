#include "base/memory/block_allocator.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>

namespace kiv::memory::detail {
namespace {

std::atomic<BlockObserver> g_observer{nullptr};

// The record is built only while an observer is installed: the release path stays a load and free().
[[gnu::always_inline]] inline void Observe(BlockCall::Op op, void* block, u64 size, u64 alignment, AllocType kind,
                                           bool throwing) noexcept {
  if (BlockObserver observer = g_observer.load(std::memory_order_acquire)) [[unlikely]] {
    observer(BlockCall{op, block, size, alignment, kind, throwing});
  }
}

// One attempt at the C heap; null on failure.
void* TryAllocate(u64 size, u64 alignment) noexcept {
  if (size == 0) size = 1;
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(size);
  if (!std::has_single_bit(alignment)) return nullptr;
  void* block = nullptr;
  // posix_memalign wants a multiple of sizeof(void*), which every power of two above 16 is.
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* Allocate(u64 size, u64 alignment, bool throwing) {
  const bool valid_alignment = alignment == 0 || std::has_single_bit(alignment);
  while (valid_alignment) {
    if (void* block = TryAllocate(size, alignment)) return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler) break;
    if (throwing) {
      handler();
    } else {
      try {
        handler();
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
  }
  if (throwing) throw std::bad_alloc();
  return nullptr;
}

}  // namespace

void* NewBlock(u64 size, u64 alignment, AllocType kind, bool throwing) {
  void* block = nullptr;
  try {
    block = Allocate(size, alignment, throwing);
  } catch (...) {
    Observe(BlockCall::Op::kNew, nullptr, size, alignment, kind, throwing);
    throw;
  }
  Observe(BlockCall::Op::kNew, block, size, alignment, kind, throwing);
  return block;
}

void DeleteBlock(void* block, u64 size, AllocType kind) noexcept {
  Observe(BlockCall::Op::kDelete, block, size, 0, kind, false);
  std::free(block);
}

BlockObserver SetBlockObserver(BlockObserver observer) noexcept {
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

}  // namespace kiv::memory::detail
