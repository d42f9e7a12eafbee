#pragma once
// The payload of a thread's kernel object (object kind 9): the thread's id and the registry that
// finds it. When the object dies the registry learns of it, and lets the thread go once it has
// finished too.
#include <utility>

#include "base/types.h"

namespace kiv::platform {
class WaitHandle;
}

namespace kiv::kernel {

class ThreadRegistry;

struct ThreadRef {
  ThreadRef(u32 id, ThreadRegistry* owner) noexcept : thread_id(id), registry(owner) {}
  ThreadRef(ThreadRef&& other) noexcept
      : thread_id(other.thread_id), registry(std::exchange(other.registry, nullptr)) {}
  ThreadRef& operator=(ThreadRef&&) = delete;
  ~ThreadRef();

  u32 thread_id = 0;
  ThreadRegistry* registry = nullptr;

  // The host thread a wait on the object waits for; null when the registry no longer has it.
  platform::WaitHandle* ResolveWaitHandle() const noexcept;
};

}  // namespace kiv::kernel
