/*
 * Starts a title's threads, finds them by id or handle, and keeps a started thread until it has
 * finished and its kernel object has died. StartThread gives the thread an id, a KTHREAD block and
 * a handle, enters it in threads_ and then runs it; ThreadFinished and ReleaseThread report the
 * two ends, and whichever comes second takes it out. Look-ups return counted references, which can
 * outlast the map entry. TLS slots are claimed in a guest-memory bitmap, fibers and notify
 * routines have their own locks, and waits by handle pin their objects.
 */
#include "kernel/objects/thread_registry.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/log.h"
#include "base/status.h"
#include "base/platform/fiber.h"
#include "base/platform/thread.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_ref.h"
#include "kernel/objects/waits.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/spin_locks_and_apcs.h"

namespace kiv::kernel {
namespace {

constexpr u32 kTLSBitmap = 0x30;  // in the process block: eight words, a set bit is a free slot

}  // namespace

// A moved-from ThreadRef has a null registry, so only the one that ended up in the kernel object
// reports the death.
ThreadRef::~ThreadRef() {
  if (registry != nullptr) registry->ReleaseThread(thread_id);
}

platform::WaitHandle* ThreadRef::ResolveWaitHandle() const noexcept {
  return registry ? registry->GetThreadWaitHandle(thread_id) : nullptr;
}

ThreadReference::ThreadReference(KernelThread* thread) noexcept : thread_(thread) {
  if (thread_) thread_->references_.fetch_add(1, std::memory_order_acq_rel);
}

ThreadReference::~ThreadReference() {
  // The top bit of references_ means the registry has let the thread go, and the low bits count
  // references. With two references out, LetGo makes 0x80000002; the drops give 0x80000001, then
  // 0x80000000, and that last one deletes.
  if (thread_ && thread_->references_.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0x80000000u) delete thread_;
}

ThreadRegistry::ThreadRegistry(TitleRuntime* runtime, ObjectTable* table) : runtime_(runtime), table_(table) {}

ThreadRegistry::~ThreadRegistry() {
  std::unordered_map<u32, std::unique_ptr<KernelThread>> threads;
  {
    std::lock_guard lock(thread_lock_);
    // The map is emptied under the lock but the threads are let go outside it, because LetGo may
    // destroy them. A thread with references still out outlives the registry.
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) {
    thread->registry_ = nullptr;  // its object may outlive this registry
    LetGo(std::move(thread));
  }
}

std::expected<u32, Error> ThreadRegistry::StartThread(std::unique_ptr<KernelThread> thread) {
  // The id is used up even when the start fails below, so ids can have gaps.
  const u32 id = next_thread_id_.fetch_add(1, std::memory_order_acq_rel) + 1;
  thread->thread_id_ = id;
  thread->registry_ = this;
  GuestAddressSpace& space = *runtime_->GetState().GetAddressSpace();
  const ObjectBlock block =
      AllocObjectBlock(space, kKThreadSize, runtime_->GetState().GetObjectTypeAddress(ObjectKind::kThread), nullptr);
  if (block.body_address == 0) return std::unexpected(StatusError(0xC0000017));
  thread->kthread_ = block.body_address;
  space.Zero(block.body_address, kKThreadSize);
  ObjectBlock unowned = block;
  unowned.valid = false;  // the thread frees its KTHREAD itself
  auto handle = table_->Insert(KernelObject::Make<ThreadRef>(id, this), {.name = {}, .block = unowned});
  if (!handle) {
    // The failed Insert has destroyed the object, and its ThreadRef called ReleaseThread with an
    // id that is not in threads_ yet, which does nothing.
    thread->registry_ = nullptr;
    return std::unexpected(handle.error());
  }
  thread->handle_ = *handle;
  if (const u32 status = thread->Create(); status != 0) {
    thread->WriteExitState(status);
    thread->registry_ = nullptr;  // the object's death no longer concerns this thread
    // The ThreadRef is cut off before the handle closes, so its destructor does not call
    // ReleaseThread and a wait on the object resolves to null.
    if (auto pin = table_->LookupByHandle(*handle)) pin->As<ThreadRef>()->registry = nullptr;
    CloseHandleNoThrow(g_system_log, *table_, *handle);
    return std::unexpected(StatusError(status));
  }
  std::unique_lock lock(thread_lock_);
  // The flag is tested under the lock that also covers the emplace. Code that sets it and then
  // calls GetAllThreads therefore either finds this thread in the list or has it refused here.
  if (thread->IsGuestThread() && runtime_->GetState().IsTerminating()) {
    lock.unlock();
    thread->Abandon();
    thread->ReleaseReference();
    thread->registry_ = nullptr;
    if (auto pin = table_->LookupByHandle(*handle)) pin->As<ThreadRef>()->registry = nullptr;
    CloseHandleNoThrow(g_system_log, *table_, *handle);
    return std::unexpected(StatusError(0xC000010A));
  }
  KernelThread* raw = thread.get();
  // The entry must exist before Start, so that ThreadFinished finds it however soon the thread
  // ends. ReleaseThread erases nothing until finished_ is set, so raw is still valid at Start even
  // if the handle has been closed meanwhile.
  threads_.emplace(id, std::move(thread));
  lock.unlock();
  raw->Start();
  // The local copy is returned because raw may already be deleted once the thread has run.
  return *handle;
}

std::expected<u32, Error> ThreadRegistry::CreateThread(u32 start_address, u32 start_context) {
  return StartThread(std::make_unique<KernelThread>(*runtime_, 0, 0, start_address, start_context, 0, true, false, 0));
}

ThreadReference ThreadRegistry::FindThreadByID(u32 thread_id) {
  std::shared_lock lock(thread_lock_);
  auto it = threads_.find(thread_id);
  // The reference is counted while the lock is held. Removal needs the lock exclusively, so LetGo
  // cannot see a count of 0 between the find and the increment.
  return it == threads_.end() ? ThreadReference() : ThreadReference(it->second.get());
}

ThreadReference ThreadRegistry::FindThreadByHandle(u32 handle) {
  // The pin keeps the object alive while its thread id is read; the thread itself is then looked
  // up by that id.
  ObjectPin pin = table_->LookupByHandle(handle);
  ThreadRef* ref = pin ? pin->As<ThreadRef>() : nullptr;
  return ref ? FindThreadByID(ref->thread_id) : ThreadReference();
}

std::vector<ThreadReference> ThreadRegistry::GetAllThreads() {
  std::shared_lock lock(thread_lock_);
  std::vector<ThreadReference> all;
  all.reserve(threads_.size());
  for (auto& [id, thread] : threads_) all.emplace_back(thread.get());
  return all;
}

platform::WaitHandle* ThreadRegistry::GetThreadWaitHandle(u32 thread_id) {
  ThreadReference thread = FindThreadByID(thread_id);
  // The reference ends with this call. For a caller that holds the thread's kernel object, the
  // handle stays usable because the unreleased object keeps the thread in threads_ while the
  // registry exists.
  return thread ? thread->GetThread() : nullptr;
}

void ThreadRegistry::LetGo(std::unique_ptr<KernelThread> thread) {
  KernelThread* raw = thread.release();
  u32 count = raw->references_.load(std::memory_order_acquire);
  // A failed exchange reloads count, so after the loop it holds the value from just before the bit
  // was set. If that was 0, no reference is left to do the delete and it happens here.
  while (!raw->references_.compare_exchange_weak(count, count | 0x80000000u, std::memory_order_acq_rel)) {
  }
  if (count == 0) delete raw;
}

// Both flags are set under thread_lock_, so the later of this and ReleaseThread sees the other's
// flag and removes the thread. Afterwards the caller must not touch the thread unless it holds a
// ThreadReference.
void ThreadRegistry::ThreadFinished(KernelThread* thread) {
  std::unique_lock lock(thread_lock_);
  thread->finished_ = true;
  if (!thread->object_released_) return;
  auto it = threads_.find(thread->thread_id_);
  if (it == threads_.end()) return;
  std::unique_ptr<KernelThread> owned = std::move(it->second);
  threads_.erase(it);
  lock.unlock();
  LetGo(std::move(owned));
}

void ThreadRegistry::ReleaseThread(u32 thread_id) {
  std::unique_lock lock(thread_lock_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return;
  it->second->object_released_ = true;
  if (!it->second->finished_) return;
  std::unique_ptr<KernelThread> owned = std::move(it->second);
  threads_.erase(it);
  // Unlocked first, since LetGo may run the thread's destructor.
  lock.unlock();
  LetGo(std::move(owned));
}

std::optional<u32> ThreadRegistry::AllocateTLS(ppc::PPCContext* context) {
  if (context == nullptr) {
    log::Write(g_system_log, log::kError, "AllocateTLS: null PPCContext");
    return std::nullopt;
  }
  GuestAddressSpace& space = *runtime_->GetState().GetAddressSpace();
  const u32 kernel_block = runtime_->GetState().GetKernelBlockAddress();
  u8* membase = space.GetVirtualMembase();
  auto* lock = kernel_block ? reinterpret_cast<X_KSPINLOCK*>(membase + kernel_block + kTLSLockOffset) : nullptr;
  const u32 irql = lock ? xboxkrnl::KeKfAcquireSpinLock(space, context, lock, true) : 0;
  // Past this point the spin lock is held, so every return has to call this first; it hands back
  // the IRQL saved at the acquire.
  auto release = [&] {
    if (lock) xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, true);
  };
  KernelThread* thread = KernelThread::GetCallingThread();
  if (thread == nullptr) {
    log::Write(g_system_log, log::kError, "AllocateTLS: no current thread");
    release();
    return std::nullopt;
  }
  const u32 process = LoadBE<u32>(membase + thread->GetGuestObject() + 0x84);
  if (membase == nullptr || process == 0) {
    log::Write(g_system_log, log::kError, "AllocateTLS: failed to resolve current process");
    release();
    return std::nullopt;
  }
  for (u32 w = 0; w < 8; ++w) {
    u8* word = membase + process + kTLSBitmap + 4 * w;
    const u32 bits = LoadBE<u32>(word);
    if (bits == 0) continue;
    // Slots count from the most significant bit. If word 0 is 0 and word 1 is 0x20000000, b is 2,
    // the bit is cleared and slot 34 is returned.
    const u32 b = static_cast<u32>(std::countl_zero(bits));
    StoreBE<u32>(word, bits & ~(0x80000000u >> b));
    release();
    return 32 * w + b;
  }
  // All eight words were 0, so the 256 slots are taken.
  release();
  return std::nullopt;
}

void ThreadRegistry::FreeTLS(ppc::PPCContext* context, u32 slot) {
  if (context == nullptr) {
    log::Write(g_system_log, log::kError, "FreeTLS: null PPCContext");
    return;
  }
  if (slot > 255) {
    log::Write(g_system_log, log::kWarning, "FreeTLS: invalid TLS slot {}", slot);
    return;
  }
  KernelThread* thread = KernelThread::GetCallingThread();
  if (thread == nullptr) {
    log::Write(g_system_log, log::kError, "FreeTLS: no current thread");
    return;
  }
  GuestAddressSpace& space = *runtime_->GetState().GetAddressSpace();
  u8* membase = space.GetVirtualMembase();
  if (membase == nullptr) {
    log::Write(g_system_log, log::kError, "FreeTLS: failed to resolve current process");
    return;
  }
  const u32 process = LoadBE<u32>(membase + thread->GetGuestObject() + 0x84);
  const u32 kernel_block = runtime_->GetState().GetKernelBlockAddress();
  auto* lock = kernel_block ? reinterpret_cast<X_KSPINLOCK*>(membase + kernel_block + kTLSLockOffset) : nullptr;
  const u32 irql = lock ? xboxkrnl::KeKfAcquireSpinLock(space, context, lock, true) : 0;
  u8* word = membase + process + kTLSBitmap + 4 * (slot / 32);
  // The inverse of the scan in AllocateTLS: slot 34 is word 1, bit 0x20000000.
  const u32 bit = 0x80000000u >> (slot % 32);
  // Declared outside the branch so the references drop after the spin lock is released; dropping
  // the last one can delete a thread.
  std::vector<ThreadReference> threads;
  if (process != 0 && (LoadBE<u32>(word) & bit) != 0) {
    log::Write(g_system_log, log::kWarning, "FreeTLS: slot {} already free", slot);
  } else if (process != 0) {
    threads = GetAllThreads();
    for (const ThreadReference& other : threads) {
      if (other->IsGuestThread() && LoadBE<u32>(membase + other->GetGuestObject() + 0x84) == process) {
        // The value is cleared in the guest threads of this process before the bit marks the slot
        // free, so the slot's next owner does not find old values in them.
        other->SetTLSValue(slot, 0);
      }
    }
    StoreBE<u32>(word, LoadBE<u32>(word) | bit);
  }
  if (lock) xboxkrnl::KeKfReleaseSpinLock(space, context, lock, irql, true);
}

// Returns a copy, which later SetFiber or RemoveFiber calls do not change.
std::optional<FiberRecord> ThreadRegistry::GetFiber(u32 fiber) {
  std::lock_guard lock(fiber_lock_);
  auto it = fibers_.find(fiber);
  return it == fibers_.end() ? std::nullopt : std::optional(it->second);
}

void ThreadRegistry::SetFiber(u32 fiber, FiberRecord record) {
  std::lock_guard lock(fiber_lock_);
  fibers_.insert_or_assign(fiber, record);
}

void ThreadRegistry::RemoveFiber(u32 fiber) {
  std::lock_guard lock(fiber_lock_);
  fibers_.erase(fiber);
}

const char* ThreadRegistry::GetFiberName(u32 fiber, std::string_view owner) {
  std::lock_guard lock(fiber_name_lock_);
  auto& name = fiber_names_[fiber];
  // The first owner given fixes the text: fiber 0x1234 with owner main stays "Fiber 00001234
  // (main)" whatever later calls pass. The characters have their own allocation, so the returned
  // pointer survives a rehash of the map, and RemoveFiber leaves the name in place.
  if (!name) {
    const std::string text = fmt::format("Fiber {:08X} ({})", fiber, owner);
    name = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(name.get(), text.c_str(), text.size() + 1);
  }
  return name.get();
}

void ThreadRegistry::DestroyFibers() {
  std::unordered_map<u32, FiberRecord> fibers;
  {
    std::lock_guard lock(fiber_lock_);
    fibers.swap(fibers_);
  }
  GuestAddressSpace* space = runtime_->GetState().GetAddressSpace();
  for (auto& [address, record] : fibers) {
    // With flag bit 0 set, the host fiber and its stack are left alone and only the guest fiber
    // block is freed.
    if ((record.flags & 1) == 0) {
      if (record.fiber != nullptr) record.fiber->Destroy();
      FreeGuestStack(space, record.stack_base);
    }
    if (record.guest_fiber != 0) space->SystemHeapFree(record.guest_fiber, nullptr);
  }
}

void ThreadRegistry::AddThreadNotifyRoutine(u32 record) {
  std::lock_guard lock(notify_lock_);
  // A record is kept once however often it is added, so a single removal is enough.
  if (std::find(notify_routines_.begin(), notify_routines_.end(), record) == notify_routines_.end()) {
    notify_routines_.push_back(record);
  }
}

void ThreadRegistry::RemoveThreadNotifyRoutine(u32 record) {
  std::lock_guard lock(notify_lock_);
  std::erase(notify_routines_, record);
}

std::vector<u32> ThreadRegistry::SnapshotNotifyRoutines() {
  std::lock_guard lock(notify_lock_);
  // A copy lets the caller walk the list without notify_lock_; a record removed meanwhile is still
  // in it.
  return notify_routines_;
}

platform::WaitResult ThreadRegistry::WaitForHostHandle(platform::WaitHandle* handle, s64 timeout_ms) {
  return WaitWithStopChecks(handle, timeout_ms);
}

u32 ThreadRegistry::WaitForObject(u32 handle, u32 wait_reason, u32 processor_mode, u32 alertable,
                                  const s64* timeout) {
  // The pin is held for the whole wait, so closing the handle on another thread does not destroy
  // the object under it.
  ObjectPin pin = table_->LookupByHandle(handle);
  if (!pin) return 0xC0000008;
  return Wait(*runtime_, pin, wait_reason, processor_mode, alertable, timeout);
}

u32 ThreadRegistry::WaitForMultipleObjects(std::span<const u32> handles, u32 wait_type, u32 wait_reason,
                                           u32 processor_mode, u32 alertable, const s64* timeout) {
  std::vector<ObjectPin> pins;
  pins.reserve(handles.size());
  for (u32 handle : handles) {
    pins.push_back(table_->LookupByHandle(handle));
    // One bad handle fails the call before any waiting starts, and the pins already taken are
    // dropped.
    if (!pins.back()) return 0xC000000D;
  }
  const u32 result = WaitMultiple(*runtime_, pins, wait_type, wait_reason, processor_mode, alertable, timeout);
  if (alertable && result == kStatusUserAPC) {
    // The APCs run here, after the wait has ended and with the objects still pinned; the caller
    // still receives kStatusUserAPC.
    if (KernelThread* thread = KernelThread::GetCallingThread()) thread->DeliverAPCs();
  }
  return result;
}

platform::WaitResult ThreadRegistry::WaitForSockets(std::span<pollfd> sockets, s64 timeout_ms) {
  return WaitSocketsWithStopChecks(sockets, timeout_ms);
}

}  // namespace kiv::kernel
