#pragma once
// Fibers: cooperative contexts on one host thread, each with its own stack. A switch keeps the
// callee-saved registers, MXCSR and the x87 control word of the fiber it leaves and restores those
// of the fiber it enters. Two implementations: a hand-written x86-64 switch, and a ucontext one
// that the sanitizer builds use by default; both carry the sanitizers' fiber annotations.
// Exceptions never cross a switch: each fiber's start routine catches what it must.
#include <atomic>

#include "base/types.h"

namespace kiv::platform {

class Fiber {
 public:
  enum class Implementation : u8 { kAssembly, kUContext };

  // Makes the calling thread a fiber (its main fiber) and returns it; the same one when it is one.
  static Fiber* ConvertCurrentThread();
  // A fiber with a stack of at least `stack_bytes` (plus a guard page below it) that, when first
  // switched to, calls `start(argument)` on the switching thread. `start` must never return; it
  // switches away instead. Null when the stack cannot be had.
  static Fiber* Create(u64 stack_bytes, void (*start)(void*), void* argument);
  // Suspends the calling fiber and resumes `target`; returns when something switches back. A
  // switch to the running fiber does nothing.
  static void SwitchTo(Fiber* target);
  // The fiber running on the calling thread, or null.
  static Fiber* GetCurrent() noexcept;

  // Frees a fiber that is not running. On a main fiber made by ConvertCurrentThread, turns the
  // thread back into a plain thread, which goes on running.
  void Destroy();

  // Binds the fiber to the calling host thread: a main fiber is its converting thread's from the
  // start, a created one belongs to the first thread that claims it. False when another thread holds
  // it (its stack frames belong to that thread's state).
  bool ClaimForCurrentThread() noexcept;

  Implementation implementation() const noexcept { return implementation_; }

  struct State;

 private:
  Fiber() = default;
  ~Fiber() = default;

  Implementation implementation_ = Implementation::kAssembly;
  State* state_ = nullptr;
  std::atomic<const void*> owner_{nullptr};  // the identity of the host thread it is bound to
};

namespace detail {
// The implementation new fibers use: the hand-written switch, or ucontext in sanitizer builds.
// Fibers of one thread must share an implementation; tests switch it per process.
void SetFiberImplementation(Fiber::Implementation implementation) noexcept;
Fiber::Implementation GetFiberImplementation() noexcept;
}  // namespace detail

}  // namespace kiv::platform
