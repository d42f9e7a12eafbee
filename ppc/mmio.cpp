/*
 * Routes guest register accesses to per-window recipients without taking a lock on the access
 * path. An access raises the window's call count, loads the recipient and calls it. Attaching and
 * detaching serialise on one mutex, withdraw the pointer and wait for the count to reach zero
 * before touching the stored recipient.
 */
#include "ppc/mmio.h"

#include <sched.h>

#include <atomic>
#include <mutex>

namespace kiv::ppc {
namespace {

struct Window {
  // Points at `storage` while a recipient is attached. A caller holds `calls` raised while it uses
  // the recipient, so a detach can wait for it.
  std::atomic<const MMIORecipient*> recipient{nullptr};
  std::atomic<u32> calls{0};
  MMIORecipient storage;
};

Window g_windows[kMMIOBlockCount];
std::mutex g_attach_mutex;

void WaitForCalls(Window& window) noexcept {
  while (window.calls.load(std::memory_order_seq_cst) != 0) sched_yield();
}

// Runs `use` on the attached recipient of the window holding the address.
template <typename Use>
bool WithRecipient(u32 guest_address, Use&& use) noexcept {
  const int block = FindMMIOBlock(guest_address);
  if (block < 0) return false;
  Window& window = g_windows[block];
  // The count must rise before the pointer is loaded. In sequentially consistent order, either
  // this call sees the null a detach stored, or the detach sees the raised count and waits;
  // swapped, storage could change while in use.
  window.calls.fetch_add(1, std::memory_order_seq_cst);
  const MMIORecipient* recipient = window.recipient.load(std::memory_order_seq_cst);
  if (recipient) use(*recipient, guest_address - kMMIOWindowBases[block]);
  window.calls.fetch_sub(1, std::memory_order_seq_cst);
  return recipient != nullptr;
}

}  // namespace

int FindMMIOBlock(u32 guest_address) noexcept {
  for (u32 block = 0; block < kMMIOBlockCount; ++block) {
    // The unsigned difference wraps for addresses below the base: 0x7FC7FFFF gives 0xFFFFFFFF and
    // fails the single test.
    if (guest_address - kMMIOWindowBases[block] < kMMIOWindowSize) return static_cast<int>(block);
  }
  return -1;
}

bool AttachMMIO(u32 block, const MMIORecipient& recipient) noexcept {
  if (block >= kMMIOBlockCount || !recipient.read || !recipient.write) return false;
  std::lock_guard lock(g_attach_mutex);
  Window& window = g_windows[block];
  // Until the new recipient is published, accesses to this window find none and return false.
  window.recipient.store(nullptr, std::memory_order_seq_cst);
  WaitForCalls(window);
  window.storage = recipient;
  window.recipient.store(&window.storage, std::memory_order_seq_cst);
  return true;
}

void DetachMMIO(u32 block, void* context) noexcept {
  if (block >= kMMIOBlockCount) return;
  std::lock_guard lock(g_attach_mutex);
  Window& window = g_windows[block];
  // An owner that has already been replaced must not remove its successor, so the context has to
  // match.
  if (!window.recipient.load(std::memory_order_relaxed) || window.storage.context != context) return;
  window.recipient.store(nullptr, std::memory_order_seq_cst);
  WaitForCalls(window);
  window.storage = {};
}

bool ReadMMIO(u32 guest_address, u32* value) noexcept {
  u32 result = 0;
  const bool routed = WithRecipient(guest_address, [&](const MMIORecipient& r, u32 offset) {
    result = r.read(r.context, offset);
  });
  if (value) *value = result;
  return routed;
}

bool WriteMMIO(u32 guest_address, u32 value) noexcept {
  return WithRecipient(guest_address,
                       [&](const MMIORecipient& r, u32 offset) { r.write(r.context, offset, value); });
}

}  // namespace kiv::ppc
