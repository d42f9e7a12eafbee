#pragma once
// The block allocator behind every host allocation of the library. Blocks come from the C heap, so
// a block may be released with free() and a malloc()ed block with DeleteBlock: objects cross module
// boundaries in both directions, and each module frees with its own release operator.
#include "base/types.h"

namespace kiv::memory::detail {

enum class AllocType : u8 {
  kSingle = 0,  // one object (operator new / delete)
  kArray = 1,   // an array (operator new[] / delete[])
};

// Allocates size bytes (a block of 1 byte when size is 0). An alignment of 0 means the default
// alignment of the C heap; any other alignment must be a power of two. Runs the new-handler on
// failure as operator new does; then throws std::bad_alloc when throwing, else returns null (a
// new-handler's std::bad_alloc included).
void* NewBlock(u64 size, u64 alignment, AllocType kind, bool throwing);

// Releases a block of NewBlock (or of malloc). The size is 0 when the caller does not know it; the
// alignment is never needed. A null pointer does nothing.
void DeleteBlock(void* block, u64 size, AllocType kind) noexcept;

// Test hook: an observer sees the arguments of every NewBlock and DeleteBlock call, on the calling
// thread, after the allocation (with its result) or before the release. It must not allocate.
struct BlockCall {
  enum class Op : u8 { kNew, kDelete };
  Op op;
  void* block;  // NewBlock: the result (null on failure); DeleteBlock: the argument
  u64 size;
  u64 alignment;  // 0 for DeleteBlock
  AllocType kind;
  bool throwing;  // false for DeleteBlock
};
using BlockObserver = void (*)(const BlockCall& call) noexcept;

// Installs an observer (null removes it) and returns the previous one.
BlockObserver SetBlockObserver(BlockObserver observer) noexcept;

}  // namespace kiv::memory::detail
