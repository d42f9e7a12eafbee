/*
 * Runs guest functions on the calling host thread: it loads arguments into a register file, binds
 * a thread state for the length of the call and reads r3 back. The constructors that take no
 * KernelThread end in the one with a runtime pointer and build their own thread state, while the
 * KernelThread form borrows that thread's. A failed scratch allocation aborts the process, so no
 * call runs without its block.
 */
#include "support/call_export.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "kernel/memory/base_heap.h"
#include "kernel/memory/heap_types.h"
#include "kernel/title_runtime.h"

namespace kiv::test {
namespace {

constexpr u32 kScratchHeap = 0x40000000;

}  // namespace

kernel::GuestAddressSpace& TestAddressSpace() {
  // Never destroyed: exports and handlers may still reach it while the process exits.
  static kernel::GuestAddressSpace* const space = [] {
    auto* created = new kernel::GuestAddressSpace();
    if (!created->Initialize()) std::abort();
    return created;
  }();
  return *space;
}

namespace {

// Builds the address space before the first test of a program that uses CallExport, so that its
// start-up report never lands in a test's capture sink.
class AddressSpaceEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { TestAddressSpace(); }
};
[[maybe_unused]] ::testing::Environment* const g_address_space_environment =
    ::testing::AddGlobalTestEnvironment(new AddressSpaceEnvironment);

}  // namespace

CallExport::CallExport() : CallExport(TestAddressSpace()) {}

// A runtime assembled from the space alone, for exports that only require that the thread has one.
CallExport::CallExport(kernel::GuestAddressSpace& space)
    : CallExport(space, nullptr) {}

CallExport::CallExport(kernel::GuestAddressSpace& space, kernel::TitleRuntime* runtime) : space_(&space) {
  if (!runtime) {
    own_runtime_ = std::make_unique<kernel::TitleRuntime>(&space);
    runtime = own_runtime_.get();
  }
  // The order matters: the stack pointer derives from base_, and the thread state takes the stack
  // pointer. With base_ at 0x40010000, r1 is 0x4001C000, with 0xC000 bytes below for the stack to
  // grow down and 0x4000 above for the parameter area.
  AllocateScratch();
  stack_pointer_ = base_ + kStackOffset;
  owned_thread_ = std::make_unique<kernel::ThreadState>(1, stack_pointer_, 0, &space, runtime);
  thread_ = owned_thread_.get();
}

CallExport::CallExport(kernel::KernelThread& thread)
    : space_(thread.GetAddressSpace()), thread_(thread.GetThreadState()), kernel_thread_(&thread) {
  if (!kernel::KernelThread::IsInThread(&thread) || thread_ == nullptr) std::abort();
  AllocateScratch();
  stack_pointer_ = static_cast<u32>(thread_->GetContext()->r1);
}

void CallExport::AllocateScratch() {
  kernel::BaseHeap* heap = space_->LookupHeap(kScratchHeap);
  if (!heap || !heap->Alloc(kScratchSize, kScratchSize, kernel::kAllocReserve | kernel::kAllocCommit,
                            kernel::kProtectRead | kernel::kProtectWrite, false, &base_)) {
    std::abort();
  }
  std::memset(Host(base_), 0, kScratchSize);
}

CallExport::~CallExport() {
  // The thread state was built with a pointer to the runtime, so it goes first; the block holding
  // its stack goes last. Both resets do nothing in the KernelThread form.
  owned_thread_.reset();
  own_runtime_.reset();
  space_->LookupHeap(base_)->Release(base_);
}

u64 CallExport::operator()(ppc::PPCFunc* function, std::initializer_list<u64> args) {
  ppc::PPCContext& ctx = context();
  ctx.r1 = stack_pointer();
  size_t n = 0;
  // The eighth argument has n = 7 and lands at index 6 from r4, which is r10, so r4 to r10 must
  // lie consecutively in the context. The ninth goes to r1 + 0x50, the tenth to r1 + 0x58.
  for (u64 arg : args) {
    if (n == 0) {
      ctx.r3 = arg;
    } else if (n < 8) {
      (&ctx.r4)[n - 1] = arg;
    } else {
      // The caller's parameter area: one 8-byte big-endian slot per argument from r1 + 0x50.
      Store<u64>(stack_pointer() + 0x50 + 8 * static_cast<u32>(n - 8), arg);
    }
    ++n;
  }
  Invoke(function);
  return ctx.r3;
}

void CallExport::Invoke(ppc::PPCFunc* function) {
  kernel::ThreadState* previous = kernel::ThreadState::Get();
  kernel::ThreadState::Bind(thread_);
  // The destructor rebinds the previous state even when the call leaves by an exception.
  struct Restore {
    kernel::ThreadState* state;
    ~Restore() { kernel::ThreadState::Bind(state); }
  } restore{previous};
  function(context(), membase());
}

void CallExport::FillWithPattern() {
  ppc::PPCContext& ctx = context();
  void* const thread_state = ctx.thread_state;
  u8* const stop_flag = ctx.stop_flag;
  auto* bytes = reinterpret_cast<u8*>(&ctx);
  // An odd multiplier gives 256 different bytes before the pattern repeats. This overwrites r1
  // too: operator() sets it again, Invoke does not.
  for (size_t i = 0; i < sizeof(ctx); ++i) bytes[i] = static_cast<u8>(i * 7 + 1);
  ctx.thread_state = thread_state;
  ctx.stop_flag = stop_flag;
  u8* scratch = Host(base_);
  for (u32 i = 0; i < kScratchSize; ++i) scratch[i] = static_cast<u8>(i * 13 + 5);
}

CallExport::Snapshot CallExport::TakeSnapshot() const {
  const u8* scratch = Host(base_);
  return {context(), std::vector<u8>(scratch, scratch + kScratchSize)};
}

bool CallExport::ContextEquals(const Snapshot& snapshot) const {
  return std::memcmp(&context(), &snapshot.context, sizeof(ppc::PPCContext)) == 0;
}

bool CallExport::ScratchEquals(const Snapshot& snapshot) const {
  return std::memcmp(Host(base_), snapshot.scratch.data(), kScratchSize) == 0;
}

}  // namespace kiv::test
