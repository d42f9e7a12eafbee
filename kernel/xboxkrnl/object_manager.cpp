// The object-manager exports: opening objects by name or by the address of their guest body,
// taking and dropping references, threads by id, handle duplication and close, symbolic links of
// the title file system, and the state of an event. Every pin taken is released before the export
// returns; the words an export writes are checked first, so a handle or a reference it makes always
// reaches the guest.
#include <atomic>

#include "base/log.h"
#include "base/status.h"
#include "base/string/path.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/event_object.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_ref.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "kernel/xboxkrnl/caller_memory.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/guest_text_reader.h"
#include "kernel/xboxkrnl/nt_status.h"
#include "kernel/xboxkrnl/object_name.h"
#include "kiv/filesystem.h"

namespace kiv::kernel::xboxkrnl {

// Filled by NtQueryEvent: the event's type first, then its state, each a big-endian word.
struct X_EVENT_BASIC_INFORMATION {
  static constexpr bool kGuestLayout = true;
  be<u32> type;
  be<u32> signal_state;
};
KIV_ASSERT_OFFSET(X_EVENT_BASIC_INFORMATION, signal_state, 4);
static_assert(sizeof(X_EVENT_BASIC_INFORMATION) == 8);

namespace {

// The default that StatusOf hands to the error mapping.
constexpr u32 kStatusNotImplemented = 0xC0000002;
// Longest zero-terminated object name read from the guest.
constexpr u32 kMaximumNameLength = 0xFFFF;
// Four characters once the escapes are read. LinkText cuts them from link names but leaves them in
// targets.
constexpr std::string_view kDosDevicesPrefix = "\\??\\";

// Kinds whose reference without a guest body has been warned of, one bit each.
std::atomic<u64> g_warned_bodiless_kinds{0};
// Set by the first ObReferenceObject on an unknown address; later ones return silently.
// ObDereferenceObject has no such flag and warns each time.
std::atomic_flag g_warned_unregistered_reference = ATOMIC_FLAG_INIT;

// What an export needs from the calling thread's title. It holds plain references and owns
// nothing, so it is fetched anew in each export and not kept after the call.
struct Caller {
  TitleState& state;
  GuestAddressSpace& space;
  ObjectTable& objects;
};

// Aborts when the thread has no runtime, because an export has no title to act on then. The
// address space and the object table are dereferenced without a test, so both must exist before
// guest code can call an export.
Caller CallingTitle() noexcept {
  ThreadState* thread = ThreadState::Get();
  if (!thread || !thread->GetRuntime()) detail::AbortNoRuntime();
  TitleState& state = thread->GetRuntime()->GetState();
  return {state, *thread->GetAddressSpace(), *state.GetObjectTable()};
}

// Turns a host error into the status the guest gets; the exports here send their table and name
// errors through it.
u32 StatusOf(const Error& error) noexcept { return ToXStatus(error, kStatusNotImplemented); }

// The out word at `address`: null for address 0, `*missing` set when it is given but not writable.
be<u32>* OptionalOut(GuestAddressSpace& space, u32 address, bool* missing) noexcept {
  if (address == 0) return nullptr;
  be<u32>* word = CallerWord(space, address);
  // The flag is only ever set, never cleared, so callers start it at false. It tells a bad address
  // from address 0, since both return null.
  if (!word) *missing = true;
  return word;
}

// The guest address a title knows the object by: a thread's KTHREAD while the thread is registered,
// else the object's body (0 for objects without one).
u32 ObjectGuestAddress(const Caller& caller, KernelObject& object) {
  if (ThreadRef* thread = object.As<ThreadRef>()) {
    ThreadRegistry* registry = caller.state.GetThreadRegistry();
    // The handle of a thread can outlast its registration. The empty reference then leads to 0,
    // the same result as for an object without a body.
    const ThreadReference found = registry ? registry->FindThreadByID(thread->thread_id) : ThreadReference();
    return found.get() ? found.get()->GetGuestObject() : 0;
  }
  return object.GetBodyAddress();
}

// Shared by the exports that reference by handle and by name. The reference is taken last, after
// the out word, the handle and the type have passed, so a failure leaves no count behind. It is
// separate from the pin: the pin ends with this function, while the reference stays until the
// guest drops it with ObDereferenceObject.
u32 ReferenceByHandle(const Caller& caller, u32 handle, u32 type_record, u32 out_address) {
  log::Write(g_kernel_log, log::kTrace, "ObReferenceObjectByHandle handle={:#x} type={:#x}", handle, type_record);
  bool missing = false;
  be<u32>* out = OptionalOut(caller.space, out_address, &missing);
  if (missing) return kStatusAccessViolation;
  const ObjectPin pin = caller.objects.LookupByHandle(handle);
  if (!pin) return kStatusInvalidHandle;
  const u32 address = ObjectGuestAddress(caller, *pin);
  const ObjectKind kind = pin->GetKind();
  // A type record of 0 accepts any kind. A kind with no type record of its own also passes, as
  // there is nothing to compare it with.
  if (type_record != 0) {
    const u32 kind_record = caller.state.GetObjectTypeAddress(kind);
    if (kind_record != 0 && kind_record != type_record) return kStatusObjectTypeMismatch;
  }
  // Without an address there is nothing the guest could later dereference, so no reference is
  // taken; the call still succeeds and writes 0.
  if (address == 0) {
    const u64 bit = u64{1} << static_cast<u32>(kind);
    // fetch_or returns the mask as it was before, so just one thread finds its bit clear and logs.
    // Kind 5 uses bit 0x20, and a kind has to stay below 64 to fit the mask.
    if ((g_warned_bodiless_kinds.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
      log::Write(g_kernel_log, log::kWarning, "ObReferenceObjectByHandle on object type {} with no guest body returns 0",
                 static_cast<u32>(kind));
    }
  } else if (auto referenced = caller.objects.ReferenceObject(pin.get()); !referenced) {
    return StatusOf(referenced.error());
  }
  if (out) *out = address;
  log::Write(g_kernel_log, log::kTrace, "ObReferenceObjectByHandle -> 0x0 obj={:#x}", address);
  return kStatusSuccess;
}

// A link name or target as the file system takes it; none when the guest record cannot be read.
std::optional<std::string> LinkText(u32 record, bool link_name) {
  const std::optional<std::string> text = GuestAnsiStringToString(record);
  if (!text) return std::nullopt;
  // The path is canonicalized before the prefix test, so the prefix is sought in the final form
  // with backslashes.
  std::string path = string::utf8_canonicalize_path(*text, '\\');
  if (link_name && string::utf8_starts_with(path, kDosDevicesPrefix)) path.erase(0, kDosDevicesPrefix.size());
  return path;
}

}  // namespace

// Opens a new handle on a named object; the guest ends it with NtClose. The two unused parameters
// keep the handle's address in fourth place, and the object's type is not checked.
u32 ObOpenObjectByName(u32 attributes, Unused, Unused, u32 handle_out) {
  const Caller caller = CallingTitle();
  if (attributes == 0) return kStatusInvalidParameter;
  bool missing = false;
  be<u32>* out = OptionalOut(caller.space, handle_out, &missing);
  if (missing) return kStatusAccessViolation;
  auto name = NameFromAttributes(caller.space, attributes);
  if (!name) return StatusOf(name.error());
  auto handle = caller.objects.OpenByName(*name);
  if (!handle) return StatusOf(handle.error());
  if (out) *out = *handle;
  return kStatusSuccess;
}

// Gives the guest a handle for an object it knows only by address. The handle is the table's own
// and stays open after the pin is gone.
u32 ObOpenObjectByPointer(u32 address, u32 handle_out) {
  const Caller caller = CallingTitle();
  bool missing = false;
  be<u32>* out = OptionalOut(caller.space, handle_out, &missing);
  if (missing) return kStatusAccessViolation;
  // Unlike the plain address lookup in ObReferenceObject, this call may also create the host
  // object for a guest body, and it accepts any header type.
  const ObjectPin pin = caller.objects.GetOrCreateGuestObject(address, kAnyHeaderType);
  if (!pin) return kStatusUnsuccessful;
  auto handle = caller.objects.CreateHandle(pin.get());
  if (!handle) return StatusOf(handle.error());
  if (out) *out = *handle;
  return kStatusSuccess;
}

// Goes from the id to the registered thread, from there to its KTHREAD address, and from the
// address to the object in the table. A miss at any step is reported as not found.
u32 ObLookupThreadByThreadId(u32 thread_id, u32 thread_out) {
  const Caller caller = CallingTitle();
  bool missing = false;
  be<u32>* out = OptionalOut(caller.space, thread_out, &missing);
  if (missing) return kStatusAccessViolation;
  ThreadRegistry* registry = caller.state.GetThreadRegistry();
  const ThreadReference thread = registry ? registry->FindThreadByID(thread_id) : ThreadReference();
  if (!thread.get()) return kStatusNotFound;
  const u32 kthread = thread.get()->GetGuestObject();
  const ObjectPin pin = caller.objects.LookupByAddress(kthread);
  if (!pin) return kStatusNotFound;
  // The guest owns this reference and drops it with ObDereferenceObject; the pin alone would end
  // with the call.
  if (auto referenced = caller.objects.ReferenceObject(pin.get()); !referenced) return StatusOf(referenced.error());
  if (out) *out = kthread;
  return kStatusSuccess;
}

u32 ObReferenceObjectByHandle(u32 handle, u32 type_record, u32 object_out) {
  return ReferenceByHandle(CallingTitle(), handle, type_record, object_out);
}

// Opens a temporary handle by name, takes the reference through it and closes it again. The
// reference then keeps the object for the guest. A name address of 0 looks up the empty name.
u32 ObReferenceObjectByName(u32 name_address, Unused, u32 type_record, Unused, u32 object_out) {
  const Caller caller = CallingTitle();
  std::string name;
  if (name_address != 0) {
    // One byte past the longest name tells a missing terminator from a name of that length.
    GuestTextReader reader(name_address, kMaximumNameLength + 1);
    while (const u32 c = reader.Next()) name.push_back(static_cast<char>(c));
    // The loop ends on a 0 from the reader, which may be the terminator, the limit or a fault, so
    // a fault has to be asked for afterwards.
    if (reader.Faulted()) return kStatusAccessViolation;
    // 65535 characters and a terminator just fit; 65536 characters mean that no terminator was
    // found within the limit.
    if (name.size() > kMaximumNameLength) return kStatusObjectNameNotFound;
  }
  auto handle = caller.objects.OpenByName(name);
  if (!handle) return StatusOf(handle.error());
  const u32 status = ReferenceByHandle(caller, *handle, type_record, object_out);
  // Runs after a failed reference as well, for instance on a type mismatch, so the temporary
  // handle never stays open. The status was saved before and is returned whatever the close does.
  CloseHandleNoThrow(g_kernel_log, caller.objects, *handle);
  return status;
}

// Has no status to return, so a failure shows only in the log.
void ObReferenceObject(u32 address) {
  const Caller caller = CallingTitle();
  const ObjectPin pin = caller.objects.LookupByAddress(address);
  if (!pin) {
    if (!g_warned_unregistered_reference.test_and_set(std::memory_order_relaxed)) {
      log::Write(g_kernel_log, log::kWarning, "ObReferenceObject: {:#x} is not a registered object", address);
    }
    return;
  }
  // Adds the guest's own reference, which stays when the pin is released.
  if (auto referenced = caller.objects.ReferenceObject(pin.get()); !referenced) {
    log::Write(g_kernel_log, log::kWarning, "ObReferenceObject: {:#x} not referenced, {}", address,
               referenced.error().message);
  }
}

// Returns success even for an unknown address or a refused release; those are only logged.
u32 ObDereferenceObject(u32 address) {
  const Caller caller = CallingTitle();
  log::Write(g_kernel_log, log::kTrace, "ObDereferenceObject ptr={:#x}", address);
  // The pin keeps the object alive through the call, even when the guest drops its last reference
  // here.
  const ObjectPin pin = caller.objects.LookupByAddress(address);
  if (!pin) {
    log::Write(g_kernel_log, log::kWarning, "ObDereferenceObject: {:#x} is not a registered object", address);
  } else if (auto released = caller.objects.DereferenceObject(pin.get()); !released) {
    log::Write(g_kernel_log, log::kWarning, "ObDereferenceObject: {:#x} not released, {}", address,
               released.error().message);
  }
  return kStatusSuccess;
}

u32 ObCreateSymbolicLink(u32 link_record, u32 target_record) {
  const Caller caller = CallingTitle();
  const std::optional<std::string> link = LinkText(link_record, true);
  // A link name that cannot be read leaves the target empty as well, so the single test below
  // covers both records.
  const std::optional<std::string> target = link ? LinkText(target_record, false) : std::nullopt;
  if (!target) return kStatusAccessViolation;
  filesystem::IFileSystem* file_system = caller.state.GetFileSystem();
  if (!file_system) return kStatusUnsuccessful;
  file_system->CreateLink(*link, *target);
  return kStatusSuccess;
}

// The name goes through the same LinkText conversion as in ObCreateSymbolicLink, so the spelling
// that made a link also finds it.
u32 ObDeleteSymbolicLink(u32 link_record) {
  const Caller caller = CallingTitle();
  const std::optional<std::string> link = LinkText(link_record, true);
  if (!link) return kStatusAccessViolation;
  filesystem::IFileSystem* file_system = caller.state.GetFileSystem();
  if (!file_system) return kStatusUnsuccessful;
  file_system->DeleteLink(*link);
  return kStatusSuccess;
}

u32 NtDuplicateObject(u32 source, u32 handle_out, u32 options) {
  const Caller caller = CallingTitle();
  bool missing = false;
  be<u32>* out = OptionalOut(caller.space, handle_out, &missing);
  if (missing) return kStatusAccessViolation;
  // The source is duplicated before it may be closed, since it has to be open for that. The result
  // is kept because the status at the end comes from it, not from the close.
  const auto duplicate = caller.objects.DuplicateHandle(source);
  // A failed duplication writes 0xFFFFFFFF, so the guest does not go on with an old value in its
  // handle word.
  if (out) *out = duplicate ? *duplicate : 0xFFFFFFFFu;
  // Options 1 closes the source whether or not the duplication succeeded.
  if (options == 1) {
    // A close that fails is only logged; the duplicate, if there is one, stays valid and is
    // reported.
    if (auto closed = caller.objects.CloseHandle(source); !closed) {
      log::Write(g_kernel_log, log::kWarning, "NtDuplicateObject: source handle {:08X} not closed, {}", source,
                 closed.error().message);
    }
  }
  return duplicate ? kStatusSuccess : StatusOf(duplicate.error());
}

u32 NtClose(u32 handle) {
  const Caller caller = CallingTitle();
  log::Write(g_kernel_log, log::kTrace, "NtClose handle={:#x}", handle);
  const auto closed = caller.objects.CloseHandle(handle);
  const u32 status = closed ? kStatusSuccess : StatusOf(closed.error());
  log::Write(g_kernel_log, log::kTrace, "NtClose -> {:#x}", status);
  return status;
}

// An information address of 0 is allowed: the call then only tells whether the handle is an open
// event.
u32 NtQueryEvent(u32 handle, u32 information) {
  const Caller caller = CallingTitle();
  auto* record = information != 0 ? reinterpret_cast<X_EVENT_BASIC_INFORMATION*>(
                                         CallerBytes(caller.space, information, sizeof(X_EVENT_BASIC_INFORMATION)))
                                   : nullptr;
  if (information != 0 && !record) return kStatusAccessViolation;
  const ObjectPin pin = caller.objects.LookupByHandle(handle);
  EventObject* event = pin ? pin->As<EventObject>() : nullptr;
  // An unknown handle and an object of another kind give the same status here, unlike
  // ReferenceByHandle, which reports a type mismatch separately.
  if (!event) return kStatusInvalidHandle;
  u32 type = 0;
  u32 state = 0;
  // Query fills host-order locals; assigning them to the record's fields stores them big-endian in
  // guest memory.
  event->Query(&type, &state);
  if (record) {
    record->type = type;
    record->signal_state = state;
  }
  return kStatusSuccess;
}

}  // namespace kiv::kernel::xboxkrnl

// Wrapped at global scope, hence the full names.
KIV_WRAPPED_EXPORT(ObOpenObjectByName, kiv::kernel::xboxkrnl::ObOpenObjectByName)
KIV_WRAPPED_EXPORT(ObOpenObjectByPointer, kiv::kernel::xboxkrnl::ObOpenObjectByPointer)
KIV_WRAPPED_EXPORT(ObLookupThreadByThreadId, kiv::kernel::xboxkrnl::ObLookupThreadByThreadId)
KIV_WRAPPED_EXPORT(ObReferenceObjectByHandle, kiv::kernel::xboxkrnl::ObReferenceObjectByHandle)
KIV_WRAPPED_EXPORT(ObReferenceObjectByName, kiv::kernel::xboxkrnl::ObReferenceObjectByName)
KIV_WRAPPED_EXPORT(ObReferenceObject, kiv::kernel::xboxkrnl::ObReferenceObject)
KIV_WRAPPED_EXPORT(ObDereferenceObject, kiv::kernel::xboxkrnl::ObDereferenceObject)
KIV_WRAPPED_EXPORT(ObCreateSymbolicLink, kiv::kernel::xboxkrnl::ObCreateSymbolicLink)
KIV_WRAPPED_EXPORT(ObDeleteSymbolicLink, kiv::kernel::xboxkrnl::ObDeleteSymbolicLink)
KIV_WRAPPED_EXPORT(NtDuplicateObject, kiv::kernel::xboxkrnl::NtDuplicateObject)
KIV_WRAPPED_EXPORT(NtClose, kiv::kernel::xboxkrnl::NtClose)
KIV_WRAPPED_EXPORT(NtQueryEvent, kiv::kernel::xboxkrnl::NtQueryEvent)
