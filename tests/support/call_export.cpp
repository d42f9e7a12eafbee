#include "support/call_export.h"

#include <sys/mman.h>

#include <cstdlib>

namespace kiv::testing {
namespace {

// The tests never look at the runtime; the resolver and the exports only require that one is set.
alignas(64) u8 g_runtime_stand_in[64];

}  // namespace

CallExport::CallExport() {
  void* memory = ::mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::abort();
  memory_ = static_cast<u8*>(memory);
  thread_ = std::make_unique<kernel::ThreadState>(1, kStackPointer, 0, nullptr,
                                                  reinterpret_cast<kernel::TitleRuntime*>(g_runtime_stand_in));
}

CallExport::~CallExport() {
  thread_.reset();
  ::munmap(memory_, kMemorySize);
}

u64 CallExport::operator()(ppc::PPCFunc* function, std::initializer_list<u64> args) {
  ppc::PPCContext& ctx = context();
  ctx.r1 = kStackPointer;
  size_t n = 0;
  for (u64 arg : args) {
    if (n == 0) {
      ctx.r3 = arg;
    } else if (n < 8) {
      (&ctx.r4)[n - 1] = arg;
    } else {
      // The caller's parameter area: one 8-byte big-endian slot per argument from r1 + 0x50.
      StoreBE<u64>(memory_ + kStackPointer + 0x50 + 8 * (n - 8), arg);
    }
    ++n;
  }
  Invoke(function);
  return ctx.r3;
}

void CallExport::Invoke(ppc::PPCFunc* function) {
  kernel::ThreadState* previous = kernel::ThreadState::Get();
  kernel::ThreadState::Bind(thread_.get());
  struct Restore {
    kernel::ThreadState* state;
    ~Restore() { kernel::ThreadState::Bind(state); }
  } restore{previous};
  function(context(), memory_);
}

}  // namespace kiv::testing
