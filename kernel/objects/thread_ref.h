#pragma once
// The payload of a thread's kernel object (object kind 9): the thread's id and the registry that
// finds it. The thread registry replaces this minimal form: its destructor tells the registry, and
// a wait on it resolves the thread's host thread through FindThreadByID.
#include "base/types.h"

namespace kiv::platform {
class WaitHandle;
}

namespace kiv::kernel {

class ThreadRegistry;

struct ThreadRef {
  u32 thread_id = 0;
  ThreadRegistry* registry = nullptr;

  // The host thread a wait on the object waits for; null while no thread registry resolves ids.
  platform::WaitHandle* ResolveWaitHandle() const noexcept { return nullptr; }
};

}  // namespace kiv::kernel
