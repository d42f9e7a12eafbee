/*
 * Gives the file and port exports their access to the calling thread's runtime, their handle
 * look-ups, their guest writes and their completion signals. The object table and file system are
 * both reached through CallerRuntime, and a missing link in that chain aborts instead of returning
 * an error. Guest address 0 means an output the caller left out, which the checks accept and the
 * writes skip. StatusBlockOut splits this into two steps: Check must run first, because it stores
 * the host pointer that Write uses later.
 */
#include "kernel/xboxkrnl/file_export_support.h"

#include <algorithm>

#include "base/endian.h"
#include "kernel/memory/guest_copy.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_state.h"
#include "kernel/xboxkrnl/file_records.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xecrypt/guest_span.h"

namespace kiv::kernel::xboxkrnl {

TitleRuntime& CallerRuntime() noexcept {
  ThreadState* state = ThreadState::Get();
  if (!state || !state->GetRuntime()) detail::AbortNoRuntime();
  return *state->GetRuntime();
}

ObjectTable& CallerObjects() noexcept {
  ObjectTable* table = CallerRuntime().GetState().GetObjectTable();
  if (!table) detail::AbortNoRuntime();
  return *table;
}

filesystem::IFileSystem& CallerFileSystem() noexcept {
  filesystem::IFileSystem* file_system = CallerRuntime().GetState().GetFileSystem();
  if (!file_system) detail::AbortNoRuntime();
  return *file_system;
}

ObjectPin LookupOfKind(u32 handle, ObjectKind kind) {
  ObjectPin pin = CallerObjects().LookupByHandle(handle);
  // An unknown handle and a handle of another kind both end as an empty pin, so callers cannot
  // tell them apart.
  if (pin && pin->GetKind() != kind) pin.Release();
  return pin;
}

bool IsWritableOrAbsent(u32 address, u32 length) noexcept {
  return address == 0 || xecrypt::GuestOutput(address, length).has_value();
}

bool StatusBlockOut::Check(u32 address) noexcept {
  address_ = address;
  // Cleared first, so after an absent or refused address a later Write does nothing.
  host_ = nullptr;
  if (address == 0) return true;
  const auto bytes = xecrypt::GuestOutput(address, sizeof(X_IO_STATUS_BLOCK));
  if (!bytes) return false;
  host_ = bytes->data();
  return true;
}

void StatusBlockOut::Write(u32 status, u32 information) const noexcept {
  if (host_ == nullptr) return;
  const X_IO_STATUS_BLOCK block{status, information};
  GuestCopy(host_, &block, sizeof(block));  // a page lost since the check is not written
}

void WriteStatusBlock(u32 address, u32 status, u32 information) noexcept {
  if (address != 0) WriteGuest(address, X_IO_STATUS_BLOCK{status, information});
}

void WriteWord(u32 address, u32 value) noexcept {
  if (address != 0) WriteGuest(address, be<u32>(value));
}

bool QueueCompletionAPC(u32 apc_routine, u32 apc_context, u32 status_block) {
  // Routine values 1 to 3 become 0 here and queue nothing.
  const u32 routine = apc_routine & ~3u;
  KernelThread* thread = KernelThread::GetCallingThread();
  if (routine == 0 || thread == nullptr) return false;
  thread->EnqueueAPC(routine, apc_context, status_block, 0);
  return true;
}

void SetCompletionEvent(const ObjectPin& event) {
  if (!event) return;
  if (EventObject* object = event->As<EventObject>()) object->Set();
}

}  // namespace kiv::kernel::xboxkrnl

namespace kiv::kernel::xboxkrnl {

bool ZeroGuestRange(u32 address, u32 length) noexcept {
  static constexpr u8 kZeros[4096] = {};
  const auto range = xecrypt::GuestOutput(address, length);
  if (!range) return false;
  // Copies in chunks of at most 4096 bytes: a length of 10000 takes 4096, 4096 and 1808. If a
  // chunk fails, the earlier ones stay zeroed.
  for (u32 done = 0; done < length;) {
    const u32 n = std::min<u32>(length - done, sizeof(kZeros));
    if (GuestCopy(range->data() + done, kZeros, n) != 0) return false;
    done += n;
  }
  return true;
}

}  // namespace kiv::kernel::xboxkrnl
