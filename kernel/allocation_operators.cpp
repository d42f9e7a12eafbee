// The library's replaceable global allocation and release functions. Every one forwards to the
// block allocator with the allocation kind, the alignment (0 = default) and whether to throw; the
// release forms never pass the alignment on, because the block allocator does not need it.
//
// Inside libkivkernel.so these symbols are bound locally (see kernel/kivkernel.map), so the
// library's own allocations come here whatever the host process defines. Linked into a program
// (the tests, kivrun) they replace the program's operators, as a replacement operator does, so the
// process holds one block allocator; the build links them into every program that links the kernel
// archive (which it links whole, so a sanitizer runtime that already defines the operators does not
// keep this file out) and into the host programs directly.
#include <cstddef>
#include <new>

#include "base/memory/block_allocator.h"

namespace {

using kiv::memory::detail::AllocType;
using kiv::memory::detail::DeleteBlock;
using kiv::memory::detail::NewBlock;

constexpr kiv::u64 Align(std::align_val_t alignment) noexcept { return static_cast<kiv::u64>(alignment); }

}  // namespace

void* operator new(std::size_t size) { return NewBlock(size, 0, AllocType::kSingle, true); }
void* operator new[](std::size_t size) { return NewBlock(size, 0, AllocType::kArray, true); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return NewBlock(size, Align(alignment), AllocType::kSingle, true);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return NewBlock(size, Align(alignment), AllocType::kArray, true);
}

// noexcept: a block allocator that throws regardless ends the process here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NewBlock(size, 0, AllocType::kSingle, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return NewBlock(size, 0, AllocType::kArray, false);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewBlock(size, Align(alignment), AllocType::kSingle, false);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewBlock(size, Align(alignment), AllocType::kArray, false);
}

void operator delete(void* block) noexcept { DeleteBlock(block, 0, AllocType::kSingle); }
void operator delete[](void* block) noexcept { DeleteBlock(block, 0, AllocType::kArray); }
void operator delete(void* block, std::size_t size) noexcept { DeleteBlock(block, size, AllocType::kSingle); }
void operator delete[](void* block, std::size_t size) noexcept { DeleteBlock(block, size, AllocType::kArray); }
void operator delete(void* block, std::align_val_t) noexcept { DeleteBlock(block, 0, AllocType::kSingle); }
void operator delete[](void* block, std::align_val_t) noexcept { DeleteBlock(block, 0, AllocType::kArray); }
void operator delete(void* block, std::size_t size, std::align_val_t) noexcept {
  DeleteBlock(block, size, AllocType::kSingle);
}
void operator delete[](void* block, std::size_t size, std::align_val_t) noexcept {
  DeleteBlock(block, size, AllocType::kArray);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { DeleteBlock(block, 0, AllocType::kSingle); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { DeleteBlock(block, 0, AllocType::kArray); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  DeleteBlock(block, 0, AllocType::kSingle);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  DeleteBlock(block, 0, AllocType::kArray);
}
