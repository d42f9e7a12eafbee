// Every global allocation and release form reaches the block allocator with the kind, alignment and
// throw flag of its row.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/memory/block_allocator.h"

namespace kiv::memory::detail {
namespace {

// Records the calls of one test; the observer may not allocate, so a fixed array.
struct Recorder {
  static inline BlockCall calls[8];
  static inline int count = 0;

  static void Observe(const BlockCall& call) noexcept {
    if (count < 8) calls[count] = call;
    ++count;
  }
  Recorder() {
    count = 0;
    previous_ = SetBlockObserver(&Observe);
  }
  ~Recorder() { SetBlockObserver(previous_); }

 private:
  BlockObserver previous_;
};

// Keeps the optimiser from removing a new/delete pair whose block is never used.
void Escape(void* p) { asm volatile("" : : "r"(p) : "memory"); }

constexpr std::align_val_t kAlign64{64};
constexpr auto kSingle = AllocType::kSingle;
constexpr auto kArray = AllocType::kArray;

struct AllocationForm {
  const char* form;
  void* (*allocate)();
  u64 size, alignment;
  AllocType kind;
  bool throwing;
};

const AllocationForm kAllocationForms[] = {
    {"new(size)", [] { return ::operator new(24); }, 24, 0, kSingle, true},
    {"new[](size)", [] { return ::operator new[](24); }, 24, 0, kArray, true},
    {"new(size, alignment)", [] { return ::operator new(24, kAlign64); }, 24, 64, kSingle, true},
    {"new[](size, alignment)", [] { return ::operator new[](24, kAlign64); }, 24, 64, kArray, true},
    {"new(size, nothrow)", [] { return ::operator new(24, std::nothrow); }, 24, 0, kSingle, false},
    {"new[](size, nothrow)", [] { return ::operator new[](24, std::nothrow); }, 24, 0, kArray, false},
    {"new(size, alignment, nothrow)", [] { return ::operator new(24, kAlign64, std::nothrow); }, 24, 64, kSingle,
     false},
    {"new[](size, alignment, nothrow)", [] { return ::operator new[](24, kAlign64, std::nothrow); }, 24, 64, kArray,
     false},
};

TEST(AllocationOperators, AllocationFormsForwardKindAlignmentAndThrowFlag) {
  for (const auto& row : kAllocationForms) {
    SCOPED_TRACE(row.form);
    void* block;
    {
      Recorder recorder;
      block = row.allocate();
      ASSERT_EQ(Recorder::count, 1);
    }
    const BlockCall& call = Recorder::calls[0];
    EXPECT_EQ(call.op, BlockCall::Op::kNew);
    EXPECT_EQ(call.block, block);
    EXPECT_EQ(call.size, row.size);
    EXPECT_EQ(call.alignment, row.alignment);
    EXPECT_EQ(call.kind, row.kind);
    EXPECT_EQ(call.throwing, row.throwing);
    ASSERT_NE(block, nullptr);
    if (row.alignment) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % row.alignment, 0u);
    }
    std::free(block);  // blocks cross modules: free() must take them
  }
}

struct ReleaseForm {
  const char* form;
  void (*release)(void*);
  u64 size;
  AllocType kind;
};

const ReleaseForm kReleaseForms[] = {
    {"delete(p)", [](void* p) { ::operator delete(p); }, 0, kSingle},
    {"delete[](p)", [](void* p) { ::operator delete[](p); }, 0, kArray},
    {"delete(p, size)", [](void* p) { ::operator delete(p, 24); }, 24, kSingle},
    {"delete[](p, size)", [](void* p) { ::operator delete[](p, 24); }, 24, kArray},
    {"delete(p, alignment)", [](void* p) { ::operator delete(p, kAlign64); }, 0, kSingle},
    {"delete[](p, alignment)", [](void* p) { ::operator delete[](p, kAlign64); }, 0, kArray},
    {"delete(p, size, alignment)", [](void* p) { ::operator delete(p, 24, kAlign64); }, 24, kSingle},
    {"delete[](p, size, alignment)", [](void* p) { ::operator delete[](p, 24, kAlign64); }, 24, kArray},
    {"delete(p, nothrow)", [](void* p) { ::operator delete(p, std::nothrow); }, 0, kSingle},
    {"delete[](p, nothrow)", [](void* p) { ::operator delete[](p, std::nothrow); }, 0, kArray},
    {"delete(p, alignment, nothrow)", [](void* p) { ::operator delete(p, kAlign64, std::nothrow); }, 0, kSingle},
    {"delete[](p, alignment, nothrow)", [](void* p) { ::operator delete[](p, kAlign64, std::nothrow); }, 0, kArray},
};

TEST(AllocationOperators, ReleaseFormsForwardSizeAndKindButNeverTheAlignment) {
  for (const auto& row : kReleaseForms) {
    SCOPED_TRACE(row.form);
    // Another module's block: the release forms must take what malloc gave.
    void* block = nullptr;
    ASSERT_EQ(posix_memalign(&block, 64, 24), 0);
    Recorder recorder;
    row.release(block);
    ASSERT_EQ(Recorder::count, 1);
    const BlockCall& call = Recorder::calls[0];
    EXPECT_EQ(call.op, BlockCall::Op::kDelete);
    EXPECT_EQ(call.block, block);
    EXPECT_EQ(call.size, row.size);
    EXPECT_EQ(call.alignment, 0u);
    EXPECT_EQ(call.kind, row.kind);
  }
}

TEST(AllocationOperators, NewExpressionsTakeTheTypesAlignment) {
  struct alignas(128) Wide {
    char bytes[200];
  };
  Recorder recorder;
  auto* wide = new Wide;
  Escape(wide);
  delete wide;
  auto* ints = new int[3];
  Escape(ints);
  delete[] ints;
  ASSERT_EQ(Recorder::count, 4);
  EXPECT_EQ(Recorder::calls[0].alignment, 128u);
  EXPECT_EQ(Recorder::calls[0].size, sizeof(Wide));
  EXPECT_EQ(Recorder::calls[1].size, sizeof(Wide));  // sized, aligned delete: size on, alignment off
  EXPECT_EQ(Recorder::calls[1].alignment, 0u);
  EXPECT_EQ(Recorder::calls[2].kind, kArray);
  EXPECT_EQ(Recorder::calls[3].kind, kArray);
}

// An alignment that is not a power of two cannot be served: the one failure every build can cause
// without asking the C heap for an impossible size.
TEST(AllocationOperators, FailureThrowsOrGivesNullByForm) {
  // Read at run time, so that no compiler rejects the constant at the call.
  volatile std::size_t forty_eight = 48;
  const std::align_val_t kBadAlign{forty_eight};
  EXPECT_THROW((void)::operator new(16, kBadAlign), std::bad_alloc);
  EXPECT_THROW((void)::operator new[](16, kBadAlign), std::bad_alloc);
  EXPECT_EQ(::operator new(16, kBadAlign, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](16, kBadAlign, std::nothrow), nullptr);
}

#if !KIV_SANITIZER_BUILD  // the sanitizers report an impossible malloc size instead of failing it
constexpr std::size_t kImpossibleSize = std::size_t{1} << 62;

TEST(AllocationOperators, NothrowFormsTerminateWhenTheAllocatorThrowsRegardless) {
  EXPECT_DEATH(
      {
        std::set_new_handler([] { throw 42; });
        (void)::operator new(kImpossibleSize, std::nothrow);
      },
      "terminate called after throwing");
}

TEST(AllocationOperators, NothrowFormsGiveNullWhenTheNewHandlerGivesUp) {
  std::set_new_handler([] { throw std::bad_alloc(); });
  EXPECT_EQ(::operator new[](kImpossibleSize, std::nothrow), nullptr);
  std::set_new_handler(nullptr);
}
#endif

}  // namespace
}  // namespace kiv::memory::detail
