/*
 * Maps guest handles, guest body addresses and names to host kernel objects, owns those objects
 * and decides when they leave. An object enters through Insert with its first handle, or is
 * adopted from a guest header when a look-up by address finds no usable match. Handles, guest
 * references and the adopted mark each hold it; the call that drops the last hold takes it out
 * under table_lock_ and retires it after unlocking. Where locks nest, the order is
 * guest_header_lock_, table_lock_, name_lock_. Look-ups return pins, taken before the lock or read
 * section that found the object ends.
 */
#include "kernel/objects/object_table.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/endian.h"
#include "base/log.h"
#include "base/platform/read_section.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/objects/guest_dispatcher_objects.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

constexpr u32 kStatusAccessViolation = 0xC0000005;
constexpr u32 kStatusInvalidHandle = 0xC0000008;
constexpr u32 kStatusInvalidParameter = 0xC000000D;
constexpr u32 kStatusNoMemory = 0xC0000017;
constexpr u32 kStatusNameNotFound = 0xC0000034;
constexpr u32 kStatusNameCollision = 0xC0000035;

constexpr u32 kFileBodySize = 104;
constexpr u32 kEventBodySize = 16;

std::unexpected<Error> Fail(u32 status) { return std::unexpected(StatusError(status)); }

// Whether an adopted object still is what the guest header says.
bool MatchesHeaderType(ObjectKind kind, u8 type) noexcept {
  switch (kind) {
    case ObjectKind::kEvent: return type == 0 || type == 1;
    case ObjectKind::kSemaphore: return type == 5;
    case ObjectKind::kMutant: return type == 2;
    case ObjectKind::kTimer: return type == 8 || type == 9;
    // Other kinds count as matching whatever the header byte says, so a change of that byte never
    // makes them stale.
    default: return true;
  }
}

// Re-sync: the fresh object's host state moves into the existing one, which keeps its identity.
void MoveFreshState(KernelObject& existing, KernelObject& fresh) {
  // Both objects must be of one kind, since the cast of the fresh one is dereferenced without a
  // check; FindOrAdoptGuestObject compares the kinds before it calls this.
  switch (existing.GetKind()) {
    case ObjectKind::kEvent: existing.As<EventObject>()->TakeStateFrom(*fresh.As<EventObject>()); break;
    case ObjectKind::kSemaphore: existing.As<SemaphoreObject>()->TakeStateFrom(*fresh.As<SemaphoreObject>()); break;
    case ObjectKind::kMutant: existing.As<MutantObject>()->Adopt(*fresh.As<MutantObject>()); break;
    case ObjectKind::kTimer: existing.As<TimerObject>()->TakeStateFrom(*fresh.As<TimerObject>()); break;
    default: break;
  }
}

}  // namespace

ObjectTable::ObjectTable(GuestAddressSpace* address_space) : address_space_(address_space) {}

void ObjectTable::SetRuntime(TitleRuntime* runtime) noexcept {
  // The old runtime is cleared only if it still points here, so a table that has since been
  // installed in its place is left alone. Passing null just detaches.
  if (runtime_ && runtime_->GetState().GetObjectTable() == this) runtime_->GetState().SetObjectTable(nullptr);
  runtime_ = runtime;
  if (runtime_) runtime_->GetState().SetObjectTable(this);
}

ObjectTable::~ObjectTable() {
  // An exception that left the destructor would end the process, so a failing teardown is logged
  // instead.
  try {
    Clear();
  } catch (const std::exception& e) {
    log::Write(g_system_log, log::kError, "teardown step failed, {}", e.what());
  } catch (...) {
    log::Write(g_system_log, log::kError, "teardown step failed, unknown exception");
  }
}

// Turns the two pseudo handles into table values. The current process has no entry here and
// becomes 0, which DecodeLocked rejects; the current thread becomes that thread's own handle. It
// must run on the calling thread, as the answer depends on it.
u32 ObjectTable::NormaliseHandle(u32 handle) noexcept {
  if (handle == kCurrentProcessHandle) return 0;
  if (handle == kCurrentThreadHandle) return KernelThread::GetCurrentThreadHandle();
  return handle;
}

KernelObject* ObjectTable::DecodeLocked(u32 handle) const noexcept {
  // Rejecting smaller values first keeps the subtraction from wrapping. The shift then ignores the
  // two low bits, so kHandleBase + 14 decodes to slot 3, just as kHandleBase + 12 does. Slot 0 is
  // never given out.
  if (handle < kHandleBase) return nullptr;
  const u32 slot = (handle - kHandleBase) >> 2;
  if (slot == 0 || slot >= slots_.size()) return nullptr;
  return slots_[slot];
}

// Puts the object in a free slot and records the new handle on it, growing the slot array when a
// full turn finds none. Needs table_lock_ held exclusively. The object need not be in objects_
// yet: Insert calls this before EnterLocked.
std::expected<u32, Error> ObjectTable::AllocateHandleLocked(KernelObject* object) {
  // The search starts at the previous allocation, so handles go out cyclically in rising order.
  const u32 count = static_cast<u32>(slots_.size());
  std::optional<u32> taken;
  for (u32 i = last_slot_, n = 0; n < count; ++n) {
    if (i != 0 && slots_[i] == nullptr) {
      taken = i;
      break;
    }
    i = (i + 1) % count;
  }
  if (!taken) {
    // The array doubles, but to no less than kInitialSlotCount and no more than slot_limit_. At
    // the limit it cannot grow and the call fails with nothing changed. The first new slot is
    // used: growing from 64 slots takes slot 64, and growing from an empty array takes slot 1, as
    // slot 0 stays unused.
    const u32 grown = std::min(2 * count <= kInitialSlotCount ? kInitialSlotCount : 2 * count, slot_limit_);
    if (grown <= std::max(count, 1u)) return Fail(kStatusNoMemory);
    slots_.resize(grown, nullptr);
    taken = count == 0 ? 1 : count;
  }
  last_slot_ = *taken;
  slots_[*taken] = object;
  const u32 handle = kHandleBase + 4 * *taken;
  object->handles_.push_back(handle);
  return handle;
}

// Gives the object its table fields and makes it findable by address, then takes ownership. Set
// replaces an earlier object at the same address, which can still be in objects_ if handles or
// references hold it.
void ObjectTable::EnterLocked(std::unique_ptr<KernelObject> object, const ObjectBlock& block) {
  KernelObject* raw = object.get();
  raw->release_ = &KernelObject::Destroy;
  raw->address_space_ = address_space_;
  raw->body_address_ = block.body_address;
  raw->owns_block_ = block.valid;
  raw->workspace_ = block.workspace;
  if (block.body_address != 0) {
    // The table did not allocate this block, so the guest may rewrite its header at will. The type
    // byte is kept at hand for MatchesGuestHeader to compare with the object's kind.
    if (!block.valid) raw->header_type_ = CheckedGuestByte(*address_space_, block.body_address);
    by_address_.Set(block.body_address, raw);
  }
  objects_.emplace(raw, std::move(object));
}

std::unique_ptr<KernelObject> ObjectTable::TakeOutLocked(KernelObject* object) {
  // Erases the address only while it still leads to this object. An older object whose address was
  // adopted anew must not take its successor's entry away when its last handle closes.
  if (object->body_address_ != 0) by_address_.EraseIf(object->body_address_, object);
  auto node = objects_.extract(object);
  return node ? std::move(node.mapped()) : nullptr;
}

void ObjectTable::Retire(std::unique_ptr<KernelObject> object) noexcept {
  // GetOrCreateGuestObject reads records without a lock, but reaches them only by body address, so
  // an object without one needs no wait. Callers release table_lock_ first, which keeps the wait
  // from stalling other users of the table. A null pointer passes through harmlessly.
  if (object && object->body_address_ != 0) platform::WaitForReadSections();
  KernelObject::Retire(std::move(object));
}

void ObjectTable::Retire(std::vector<std::unique_ptr<KernelObject>> objects) noexcept {
  // One wait covers the whole batch, however many objects it holds. Unlike the single form, this
  // one dereferences each pointer, so the vector must hold no nulls.
  if (std::ranges::any_of(objects, [](const auto& object) { return object->body_address_ != 0; })) {
    platform::WaitForReadSections();
  }
  for (auto& object : objects) KernelObject::Retire(std::move(object));
}

std::unique_ptr<KernelObject> ObjectTable::LeaveTableIfUnheldLocked(KernelObject* object) {
  // Any one of the three holds is enough to stay: an adopted object with no handles remains known
  // by its address until ForgetGuestObject drops the mark. Call this after each hold is removed,
  // under the exclusive lock.
  if (!object->handles_.empty() || object->guest_held_ != 0 || object->adopted_) return nullptr;
  return TakeOutLocked(object);
}

std::expected<u32, Error> ObjectTable::Insert(std::unique_ptr<KernelObject> object, InsertParams params) {
  KernelObject* raw = object.get();
  std::expected<u32, Error> handle = Fail(kStatusNoMemory);
  {
    Exclusive lock(table_lock_);
    // The handle first: a full table then changes nothing.
    handle = AllocateHandleLocked(raw);
    if (handle) {
      EnterLocked(std::move(object), params.block);
      if (!params.name.empty()) {
        std::lock_guard names(name_lock_);
        // A name already taken leaves the object unnamed.
        if (names_.try_emplace(std::string(params.name), *handle).second) raw->name_ = params.name;
      }
    }
  }
  // Still set only when no handle could be allocated, since EnterLocked moves the pointer away
  // otherwise. The fields below are those that EnterLocked would have filled in.
  if (object) {
    // Refused: the object goes with the block it was given, outside the lock.
    raw->address_space_ = address_space_;
    raw->body_address_ = params.block.body_address;
    raw->owns_block_ = params.block.valid;
    raw->workspace_ = params.block.workspace;
    object.reset();
  }
  return handle;
}

// Allocates the guest body, reads the name from the guest attributes and inserts the object. A
// body_size of 0 gives an object with no guest block, and attributes of 0 give one with no name.
std::expected<u32, Error> ObjectTable::Create(std::unique_ptr<KernelObject> object, u32 attributes, u32 body_size) {
  ObjectBlock block;
  if (body_size != 0) {
    const u32 type_record = runtime_ ? runtime_->GetState().GetObjectTypeAddress(object->GetKind()) : 0;
    block = kernel::AllocObjectBlock(*address_space_, body_size, type_record, nullptr);
    if (!block.valid) return Fail(kStatusNoMemory);
  }
  auto name = NameFromAttributes(*address_space_, attributes);
  if (!name) {
    // Insert has not been reached, so the object does not know its block yet and the block must be
    // freed by hand. The null workspace matches the one used for the allocation above.
    FreeObjectBlock(*address_space_, block.body_address, nullptr);
    return std::unexpected(std::move(name.error()));
  }
  return Insert(std::move(object), {*name, block});
}

ObjectBlock ObjectTable::AllocObjectBlock(u32 body_size, ObjectKind kind, bool from_workspace) {
  const u32 type_record = runtime_ ? runtime_->GetState().GetObjectTypeAddress(kind) : 0;
  return kernel::AllocObjectBlock(*address_space_, body_size, type_record, from_workspace ? workspace_ : nullptr);
}

std::expected<u32, Error> ObjectTable::CreateEvent(bool manual_reset, bool initial_state) {
  return Create(KernelObject::Make<EventObject>(manual_reset, initial_state), 0, kEventBodySize);
}

std::expected<u32, Error> ObjectTable::InsertHostObject(HostOnlyObject object, InsertParams params) {
  return Insert(KernelObject::Make<HostOnlyObject>(std::move(object)), params);
}

std::expected<u32, Error> ObjectTable::CreateFileObject(std::unique_ptr<filesystem::IFile> file, bool synchronous) {
  const ObjectBlock block = AllocObjectBlock(kFileBodySize, ObjectKind::kFile, false);
  if (!block.valid) return Fail(kStatusNoMemory);
  StoreBE<u16>(address_space_->GetVirtualMembase() + block.body_address, 5);
  auto file_object = std::make_unique<FileObject>(std::move(file), synchronous);
  // The file object gets its runtime before Insert makes it visible to other threads.
  file_object->SetRuntime(runtime_);
  return Insert(KernelObject::Make<std::unique_ptr<FileObject>>(std::move(file_object)), {{}, block});
}

std::expected<u32, Error> ObjectTable::DuplicateHandle(u32 handle) {
  const u32 normalised = NormaliseHandle(handle);
  Exclusive lock(table_lock_);
  KernelObject* object = DecodeLocked(normalised);
  if (!object) return Fail(kStatusInvalidHandle);
  // The new handle is a further hold on the same object, which then stays until both are closed.
  return AllocateHandleLocked(object);
}

std::expected<u32, Error> ObjectTable::CreateHandle(KernelObject* object) {
  Exclusive lock(table_lock_);
  if (!ContainsLocked(object)) return Fail(kStatusInvalidHandle);
  return AllocateHandleLocked(object);
}

std::expected<void, Error> ObjectTable::CloseHandle(u32 handle) {
  if (handle == kCurrentProcessHandle || handle == 0) return Fail(kStatusInvalidHandle);
  const u32 normalised = NormaliseHandle(handle);
  std::unique_ptr<KernelObject> leaving;
  {
    Exclusive lock(table_lock_);
    KernelObject* object = DecodeLocked(normalised);
    if (!object) return Fail(kStatusInvalidHandle);
    const u32 slot = (normalised - kHandleBase) >> 2;
    // Rebuilds the handle from its slot, because the caller's value may carry low bits that
    // DecodeLocked ignored. The handle list and the name table store the clean value, and both
    // comparisons below depend on it.
    const u32 closed = kHandleBase + 4 * slot;
    slots_[slot] = nullptr;
    std::erase(object->handles_, closed);
    if (!object->name_.empty()) {
      std::lock_guard names(name_lock_);
      auto entry = names_.find(std::string_view(object->name_));
      // A name leads to one particular handle. If that one closes while others remain, the name
      // moves to the first of them, so OpenByName keeps working; with the last handle the name
      // goes too, even if a guest reference still holds the object.
      if (entry != names_.end() && entry->second == closed) {
        if (object->handles_.empty()) {
          names_.erase(entry);
        } else {
          entry->second = object->handles_.front();
        }
      }
    }
    leaving = LeaveTableIfUnheldLocked(object);
  }
  Retire(std::move(leaving));
  return {};
}

std::expected<void, Error> ObjectTable::ReferenceObject(KernelObject* object) {
  // The pointer is only compared with the table's entries until it is known to be there, so one
  // that has already left gives an error instead of a change to a dead object.
  Exclusive lock(table_lock_);
  if (!ContainsLocked(object)) return Fail(kStatusInvalidHandle);
  ++object->guest_held_;
  return {};
}

std::expected<void, Error> ObjectTable::DereferenceObject(KernelObject* object) {
  std::unique_ptr<KernelObject> leaving;
  {
    Exclusive lock(table_lock_);
    if (!ContainsLocked(object)) return Fail(kStatusInvalidHandle);
    // Without this test an unmatched dereference would wrap the count and hold the object for
    // good.
    if (object->guest_held_ == 0) return Fail(kStatusInvalidParameter);
    --object->guest_held_;
    leaving = LeaveTableIfUnheldLocked(object);
  }
  Retire(std::move(leaving));
  return {};
}

ObjectPin ObjectTable::LookupByAddress(u32 body_address) {
  std::shared_lock lock(table_lock_);
  KernelObject* object = by_address_.Find(body_address);
  // Pinned while the shared lock is still held, so no other thread can take the object out between
  // the find and the pin.
  return object ? PinLocked(object, 0) : ObjectPin();
}

ObjectPin ObjectTable::LookupByHandle(u32 handle) {
  if (handle == kCurrentProcessHandle || handle == 0) return {};
  const u32 normalised = NormaliseHandle(handle);
  std::shared_lock lock(table_lock_);
  KernelObject* object = DecodeLocked(normalised);
  return object ? PinLocked(object, normalised) : ObjectPin();
}

std::vector<ObjectPin> ObjectTable::GetAllObjects() {
  std::vector<ObjectPin> pins;
  std::shared_lock lock(table_lock_);
  pins.reserve(objects_.size());
  for (const auto& [object, owned] : objects_) {
    // The pin carries the object's first handle, or 0 for one held only by adoption or guest
    // references.
    pins.push_back(PinLocked(object, object->handles_.empty() ? 0 : object->handles_.front()));
  }
  return pins;
}

std::expected<void, Error> ObjectTable::AddName(std::string_view name, u32 handle) {
  Exclusive lock(table_lock_);
  // The name goes on the object as well, so closing its handles takes the name away again.
  KernelObject* object = DecodeLocked(handle);
  if (!object) return Fail(kStatusInvalidHandle);
  std::lock_guard names(name_lock_);
  // Stores the handle without its low bits, the form that CloseHandle compares when it looks for
  // the name to remove.
  if (!names_.try_emplace(std::string(name), kHandleBase + 4 * ((handle - kHandleBase) >> 2)).second) {
    return Fail(kStatusNameCollision);
  }
  if (object->name_.empty()) object->name_ = name;
  return {};
}

std::expected<u32, Error> ObjectTable::OpenByName(std::string_view name) {
  Exclusive lock(table_lock_);
  u32 handle = 0xFFFFFFFF;
  {
    std::lock_guard names(name_lock_);
    auto entry = names_.find(name);
    if (entry != names_.end()) handle = entry->second;
  }
  KernelObject* object = handle != 0xFFFFFFFF ? DecodeLocked(handle) : nullptr;
  if (!object) return Fail(kStatusNameNotFound);
  // Each open gives a new handle that the caller closes separately; the named handle itself is not
  // shared.
  return AllocateHandleLocked(object);
}

// Empties the table whatever handles, references or adopted marks remain. Ownership moves to a
// local list under the locks, so other threads see an empty table at once, and the objects are
// retired after both locks are released.
void ObjectTable::Clear() {
  std::vector<std::unique_ptr<KernelObject>> all;
  {
    Exclusive lock(table_lock_);
    std::lock_guard names(name_lock_);
    all.reserve(objects_.size());
    for (auto& [object, owned] : objects_) all.push_back(std::move(owned));
    objects_.clear();
    names_.clear();
    by_address_.Clear();
    slots_.clear();
    last_slot_ = 0;
  }
  Retire(std::move(all));
}

u32 ObjectTable::GetSlotCount() const {
  std::shared_lock lock(table_lock_);
  return static_cast<u32>(slots_.size());
}

bool ObjectTable::ReadGuest(u32 address, void* out, u32 length) const noexcept {
  detail::GuestRangeFailure failure;
  const u8* host = detail::FindGuestRange(*address_space_, address, length, GuestAccess::kRead, &failure);
  if (!host) return false;
  std::memcpy(out, host, length);
  return true;
}

// Makes a host object from the guest's structure, without entering it in the table. Gives null
// when the memory cannot be read or the type is not supported. FindOrAdoptGuestObject uses it both
// to adopt and to refresh an object.
std::unique_ptr<KernelObject> ObjectTable::BuildFromGuestHeader(u32 address, u32 build_type) {
  switch (build_type) {
    case 0:
    case 1: {
      X_DISPATCH_HEADER header;
      if (!ReadGuest(address, &header, sizeof(header))) return nullptr;
      // The requested type wins over the header's byte, so the event is built as the caller asked.
      header.type = static_cast<u8>(build_type);
      return KernelObject::Make<EventObject>(header);
    }
    case 2: {
      X_KMUTANT mutant;
      if (!ReadGuest(address, &mutant, sizeof(mutant))) return nullptr;
      // Owned by the caller only when the header names the calling thread's KTHREAD.
      const u32 kthread = KernelThread::GetCurrentKThreadAddress();
      // The MutantObject constructor makes the calling thread the owner, so ownership by any other
      // thread cannot be expressed here and the mutant starts free.
      const bool owned = mutant.header.signal_state <= 0 && KernelThread::IsInThread() && kthread != 0 &&
                         mutant.owner_thread.address() == kthread;
      return KernelObject::Make<MutantObject>(owned, address, address_space_);
    }
    case 5: {
      X_KSEMAPHORE semaphore;
      if (!ReadGuest(address, &semaphore, sizeof(semaphore))) return nullptr;
      return KernelObject::Make<SemaphoreObject>(semaphore);
    }
    case 8:
    // Type 8 passes 0 to the timer and type 9 passes 1.
    case 9: return KernelObject::Make<TimerObject>(build_type - 8);
    default:
      log::Write(g_system_log, log::kWarning, "Guest object at {:08X} has the unsupported type {}", address, build_type);
      return nullptr;
  }
}

[[gnu::always_inline]] inline bool ObjectTable::MatchesGuestHeader(const KernelObject& object) noexcept {
  // A pending re-sync fails the match, which sends the look-up on to the path that rebuilds the
  // state. Otherwise an object in its own block matches without a header read, and any other must
  // still have a header type that fits its kind.
  if (object.resync_.load(std::memory_order_acquire)) return false;
  u8 type;
  return object.owns_block_ || (object.header_type_.Read(type) && MatchesHeaderType(object.kind_, type));
}

ObjectPin ObjectTable::GetOrCreateGuestObject(u32 address, u32 header_type) {
  if (address == 0) return {};
  {
    // A known object that still matches its header, found without a lock: the record stays
    // readable until the section closes, since a record with a body address is destroyed only
    // after the sections open at its leaving have closed.
    platform::ReadSection section;
    KernelObject* object = nullptr;
    if (section.active() && by_address_.FindConcurrent(address, object) && object && MatchesGuestHeader(*object)) {
      return PinLocked(object, 0);
    }
  }
  return FindOrAdoptGuestObject(address, header_type);
}

ObjectPin ObjectTable::FindOrAdoptGuestObject(u32 address, u32 header_type) {
  {
    // The same under the lock, for a look-up that a change overlapped or a thread with no read
    // section.
    std::shared_lock lock(table_lock_);
    KernelObject* object = by_address_.Find(address);
    if (object && MatchesGuestHeader(*object)) return PinLocked(object, 0);
  }

  // Lets one thread adopt at a time. Two threads that both missed the same address above would
  // otherwise each build an object; now the second finds the first one's in the check below.
  std::lock_guard header_lock(guest_header_lock_);
  X_DISPATCH_HEADER header;
  if (!ReadGuest(address, &header, sizeof(header))) return {};
  const u32 build_type = header_type == kAnyHeaderType ? header.type : header_type;
  bool stale = false;
  ObjectPin found;
  {
    std::shared_lock lock(table_lock_);
    if (KernelObject* object = by_address_.Find(address)) {
      if (object->owns_block_ || MatchesHeaderType(object->kind_, header.type)) {
        found = PinLocked(object, 0);
      } else {
        // For example, an adopted event whose header type now reads 5 no longer fits, so it is
        // forgotten and a semaphore is built in its place.
        stale = true;
      }
    }
  }
  if (found) {
    KernelObject& object = *found;
    // The exchange lets one caller do the refresh. It also uses up the request when the header
    // type does not match or the build fails, and the host state then stays as it was.
    if (object.owns_block_ && object.resync_.exchange(false, std::memory_order_acq_rel) &&
        MatchesHeaderType(object.kind_, header.type)) {
      std::unique_ptr<KernelObject> fresh = BuildFromGuestHeader(address, build_type);
      if (fresh && fresh->kind_ == object.kind_) MoveFreshState(object, *fresh);
    }
    return found;
  }
  if (stale) ForgetGuestObject(address);

  std::unique_ptr<KernelObject> fresh = BuildFromGuestHeader(address, build_type);
  if (!fresh) return {};
  KernelObject* raw = fresh.get();
  Exclusive lock(table_lock_);
  // The block belongs to the guest, so it is entered as not valid, with the address alone. The
  // adopted mark set next, under the same lock, is what holds this object, as it has no handle.
  EnterLocked(std::move(fresh), ObjectBlock{address, false, nullptr});
  raw->adopted_ = true;
  return PinLocked(raw, 0);
}

// Tells the table that the guest structure at this address no longer describes the known object.
// One in a table-allocated block keeps its identity and is refreshed at the next look-up; an
// adopted one loses its mark and leaves unless handles or references hold it. Takes table_lock_
// itself, so it must be called without it.
void ObjectTable::ForgetGuestObject(u32 address) {
  ObjectPin pin = LookupByAddress(address);
  if (!pin) return;
  if (TimerObject* timer = pin->As<TimerObject>()) (void)timer->Cancel();
  std::unique_ptr<KernelObject> leaving;
  {
    Exclusive lock(table_lock_);
    KernelObject* object = pin.get();
    // The lock was free between the look-up and here, so another thread may have taken the object
    // out already. The pin keeps the pointer usable for this check.
    if (ContainsLocked(object)) {
      if (object->owns_block_) {
        object->resync_.store(true, std::memory_order_release);
      } else if (object->adopted_) {
        object->adopted_ = false;
        leaving = LeaveTableIfUnheldLocked(object);
      }
    }
  }
  Retire(std::move(leaving));
}

// Follows attributes + 4 to a string record, which holds a 16-bit length at offset 0 and the
// text's address at offset 4. A zero at any step means no name and gives an empty string, while
// unreadable memory is an error, so callers can tell the two apart.
std::expected<std::string, Error> NameFromAttributes(GuestAddressSpace& address_space, u32 attributes) {
  if (attributes == 0) return std::string();
  const auto read = [&](u32 address, u32 length) -> const u8* {
    detail::GuestRangeFailure failure;
    return detail::FindGuestRange(address_space, address, length, GuestAccess::kRead, &failure);
  };
  const u8* name_pointer = read(attributes + 4, 4);
  if (!name_pointer) return std::unexpected(StatusError(kStatusAccessViolation));
  const u32 ansi_string = LoadBE<u32>(name_pointer);
  if (ansi_string == 0) return std::string();
  const u8* ansi = read(ansi_string, 8);
  if (!ansi) return std::unexpected(StatusError(kStatusAccessViolation));
  const u16 length = LoadBE<u16>(ansi);
  if (length == 0) return std::string();
  const u8* text = read(LoadBE<u32>(ansi + 4), length);
  if (!text) return std::unexpected(StatusError(kStatusAccessViolation));
  // Copies exactly the counted bytes, since the text need not end in a zero, and the result no
  // longer depends on guest memory.
  return std::string(reinterpret_cast<const char*>(text), length);
}

}  // namespace kiv::kernel
