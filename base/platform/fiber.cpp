/*
 * Gives a host thread several stacks and moves control between them. Create maps a stack and
 * prepares a context whose first activation leads to RunFiber, which calls the start routine.
 * SwitchTo saves the running context in its State and loads the target's, through the assembly
 * routine or through swapcontext. t_current records which fiber each thread runs, so a thread has
 * to pass through ConvertCurrentThread before its first switch. The sanitizer hooks surround the
 * switch so that those tools can follow the change of stack.
 */
#include "base/platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KIV_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define KIV_FIBER_TSAN 1
#endif

#include "base/platform/platform_log.h"

extern "C" void kiv_fiber_switch(void** save_sp, void* load_sp);
extern "C" void kiv_fiber_entry_thunk();

namespace kiv::platform {

// Which of sp and context is in use follows the fiber's implementation_; the other one keeps its
// initial value.
struct Fiber::State {
  // Assembly switch: the saved stack pointer. ucontext: the saved context.
  void* sp = nullptr;
  ucontext_t context{};

  bool is_thread = false;  // a main fiber made by ConvertCurrentThread
  void* mapping = nullptr;  // stack mapping with its guard page (created fibers)
  size_t mapping_bytes = 0;
  void (*start)(void*) = nullptr;
  void* argument = nullptr;

  // Sanitizer bookkeeping.
  const void* stack_bottom = nullptr;
  size_t stack_bytes = 0;
  void* asan_fake_stack = nullptr;
  // For a main fiber this is the thread's own TSan context, not one made here, so Destroy leaves
  // it alone.
  void* tsan_fiber = nullptr;
};

namespace {

#if defined(KIV_SANITIZER_BUILD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr Fiber::Implementation kDefaultImplementation = Fiber::Implementation::kUContext;
#else
constexpr Fiber::Implementation kDefaultImplementation = Fiber::Implementation::kAssembly;
#endif

// Read once as each fiber is made and kept in its implementation_, so a change affects later
// fibers only.
Fiber::Implementation g_implementation = kDefaultImplementation;
thread_local Fiber* t_current = nullptr;

[[noreturn]] void FiberFatal(const char* message) {
  log::Fatal(g_platform_log, fmt::format("check failed: {}", message));
}

// Sanitizer hooks around a switch: before leaving `from` for `to`, and after coming back.
void BeforeSwitch([[maybe_unused]] Fiber::State& from, [[maybe_unused]] Fiber::State& to) {
#if KIV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&from.asan_fake_stack, to.stack_bottom, to.stack_bytes);
#endif
#if KIV_FIBER_TSAN
  // Has to stand directly before the real switch, because TSan attributes what follows to the
  // target fiber.
  __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
}

// Runs once the fiber is resumed, on its own stack: `self` is the fiber that came back, not the
// one that was running just before.
void AfterSwitch([[maybe_unused]] Fiber::State& self) {
#if KIV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(self.asan_fake_stack, nullptr, nullptr);
#endif
}

void RunFiber(Fiber::State& state) {
#if KIV_FIBER_ASAN
  // On the first entry this stack has no saved fake stack to restore, hence null where AfterSwitch
  // passes a saved pointer.
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  state.start(state.argument);
  // With a null uc_link, falling out of UContextMain would end the whole thread, so a returning
  // start routine stops the process with a message instead.
  FiberFatal("a fiber's start routine returned");
}

extern "C" void kiv_fiber_main(Fiber::State* state) { RunFiber(*state); }

// makecontext passes int arguments only, so the State pointer arrives in two 32-bit halves:
// 0x00007F1234567890 comes as high 0x7F12 and low 0x34567890.
void UContextMain(unsigned high, unsigned low) {
  const auto address = (static_cast<uintptr_t>(high) << 32) | low;
  RunFiber(*reinterpret_cast<Fiber::State*>(address));
}

// The bounds of the calling thread's own stack, for the sanitizers.
void DescribeThreadStack(Fiber::State& state) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* bottom = nullptr;
  size_t bytes = 0;
  if (pthread_attr_getstack(&attributes, &bottom, &bytes) == 0) {
    state.stack_bottom = bottom;
    state.stack_bytes = bytes;
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace

namespace detail {
void SetFiberImplementation(Fiber::Implementation implementation) noexcept { g_implementation = implementation; }
Fiber::Implementation GetFiberImplementation() noexcept { return g_implementation; }
}  // namespace detail

namespace {
// One byte per host thread whose address names the thread for fiber ownership.
thread_local const char t_thread_identity = 0;
}  // namespace

// A failed exchange leaves the owner it found in `expected`, so a repeated claim by the same
// thread still returns true through the comparison. Nothing here sets owner_ back to null: a
// binding lasts as long as the fiber.
bool Fiber::ClaimForCurrentThread() noexcept {
  const void* expected = nullptr;
  return owner_.compare_exchange_strong(expected, &t_thread_identity, std::memory_order_acq_rel) ||
         expected == &t_thread_identity;
}

Fiber* Fiber::ConvertCurrentThread() {
  if (t_current) return t_current;
  auto* fiber = new Fiber();
  fiber->owner_.store(&t_thread_identity, std::memory_order_relaxed);
  fiber->implementation_ = g_implementation;
  // No start routine, stack mapping or saved context is needed: the thread is already running, and
  // the first switch away fills in sp or context.
  fiber->state_ = new State();
  fiber->state_->is_thread = true;
  DescribeThreadStack(*fiber->state_);
#if KIV_FIBER_TSAN
  fiber->state_->tsan_fiber = __tsan_get_current_fiber();
#endif
  t_current = fiber;
  return fiber;
}

Fiber* Fiber::Create(u64 stack_bytes, void (*start)(void*), void* argument) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // At least 16 KiB, rounded up to whole pages. With 4096-byte pages a request for 20000 bytes
  // gives 20480, and one for 1000 gives 16384.
  const size_t usable = (std::max<u64>(stack_bytes, 16 * 1024) + page - 1) / page * page;
  // The extra page sits at the low end. The stack grows down towards it, so running off the end
  // faults instead of overwriting whatever is mapped below.
  const size_t mapping_bytes = usable + page;
  void* mapping = mmap(nullptr, mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  if (mprotect(mapping, page, PROT_NONE) != 0) {  // the guard page below the stack
    munmap(mapping, mapping_bytes);
    return nullptr;
  }
  auto* fiber = new Fiber();
  fiber->implementation_ = g_implementation;
  State& state = *(fiber->state_ = new State());
  state.mapping = mapping;
  state.mapping_bytes = mapping_bytes;
  state.start = start;
  state.argument = argument;
  char* bottom = static_cast<char*>(mapping) + page;
  state.stack_bottom = bottom;
  state.stack_bytes = usable;
#if KIV_FIBER_TSAN
  state.tsan_fiber = __tsan_create_fiber(0);
#endif

  if (fiber->implementation_ == Implementation::kAssembly) {
    // A switch frame (see fiber_switch_x86_64.S) that "returns" into the entry thunk with the
    // stack pointer 16-byte aligned.
    auto top = reinterpret_cast<uintptr_t>(bottom + usable) & ~uintptr_t{15};
    // Eight slots of 8 bytes. After seven are restored and the eighth is taken as the return
    // address, the stack pointer is back at top, a multiple of 16.
    auto* frame = reinterpret_cast<u64*>(top - 64);
    // The shift binds tighter than the |, giving 0x00001F800000037F; in little-endian order the
    // low half comes first in memory.
    frame[0] = u64{0x1F80} << 32 | 0x037F;  // x87 control word at +0, MXCSR at +4: the defaults
    frame[1] = 0;                           // r15
    frame[2] = 0;                           // r14
    frame[3] = reinterpret_cast<u64>(&state);  // r13: the entry's argument
    frame[4] = reinterpret_cast<u64>(&kiv_fiber_main);  // r12: the entry
    frame[5] = 0;                                         // rbx
    frame[6] = 0;                                         // rbp
    frame[7] = reinterpret_cast<u64>(&kiv_fiber_entry_thunk);
    state.sp = frame;
  } else {
    // makecontext only modifies an existing context, so getcontext has to fill it first.
    getcontext(&state.context);
    state.context.uc_stack.ss_sp = bottom;
    state.context.uc_stack.ss_size = usable;
    state.context.uc_link = nullptr;
    const auto address = reinterpret_cast<uintptr_t>(&state);
    makecontext(&state.context, reinterpret_cast<void (*)()>(&UContextMain), 2,
                static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xFFFFFFFF));
  }
  return fiber;
}

void Fiber::SwitchTo(Fiber* target) {
  Fiber* from = t_current;
  if (!target || target == from) return;
  if (!from) FiberFatal("Fiber::SwitchTo on a thread that is not a fiber");
  // Each implementation saves into a different field of State, so a mixed switch would load a
  // context that was never filled in.
  if (from->implementation_ != target->implementation_) FiberFatal("Fiber::SwitchTo between implementations");
  // Set before the switch: the target must find itself current as soon as it runs, and the lines
  // after the switch wait until this fiber is resumed.
  t_current = target;
  BeforeSwitch(*from->state_, *target->state_);
  if (from->implementation_ == Implementation::kAssembly) {
    kiv_fiber_switch(&from->state_->sp, target->state_->sp);
  } else {
    swapcontext(&from->state_->context, &target->state_->context);
  }
  // Reached when some later SwitchTo names `from` as its target; that call has already set
  // t_current back to it.
  AfterSwitch(*from->state_);
}

Fiber* Fiber::GetCurrent() noexcept { return t_current; }

void Fiber::Destroy() {
  State* state = state_;
  if (state->is_thread) {
    // A main fiber uses the thread's own stack, so there is nothing to unmap and the thread may
    // drop it while running on it.
    if (t_current == this) t_current = nullptr;
  } else {
    // Unmapping the running fiber's stack would pull it away from under this very call.
    if (t_current == this) FiberFatal("Fiber::Destroy on the running fiber");
#if KIV_FIBER_TSAN
    __tsan_destroy_fiber(state->tsan_fiber);
#endif
    munmap(state->mapping, state->mapping_bytes);
  }
  delete state;
  delete this;
}

}  // namespace kiv::platform
