// The file creation, transfer and completion-port exports: titles open and create files of the title
// file system by name (optionally relative to an open folder), read and write them with the
// completion signals the console gives (status block, user APC, event, bound ports), and post and
// take completion records on ports of their own.
#include <string>
#include <string_view>

#include "base/endian.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/io_completion_object.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/file_export_support.h"
#include "kernel/xboxkrnl/file_records.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/object_name.h"
#include "kernel/xecrypt/guest_span.h"
#include "kiv/filesystem.h"

namespace kiv::kernel::xboxkrnl {
namespace {

constexpr u32 kMaxDisposition = 5;
// These option bits are tested separately: options of 0x60 ask for a non-directory and, through
// the 0x20 bit of kOptionsSynchronous, for a synchronous file.
constexpr u32 kOptionDirectory = 0x1;
constexpr u32 kOptionNonDirectory = 0x40;
constexpr u32 kOptionsSynchronous = 0x30;
constexpr u8 kActionExists = 4;
constexpr u8 kActionDoesNotExist = 5;
constexpr u32 kScatterPageSize = 4096;
constexpr u32 kPortBodySize = sizeof(X_KQUEUE);
constexpr s64 kNoTimeout = INT64_MIN;  // waits 0xFFFFFFFE ms, the longest a wait can name

// Translates create options into the flag byte of the guest file object. Either bit of
// kOptionsSynchronous is enough for flag 0x01, so options 0x28 give 0x01 | 0x04 = 0x05. Options
// without a flag here, such as the directory bits, are dropped.
u8 FileObjectFlags(u32 options) noexcept {
  u8 flags = 0;
  if (options & kOptionsSynchronous) flags |= 0x01;
  if (options & 0x08) flags |= 0x04;
  if (options & 0x04) flags |= 0x08;
  if (options & 0x800) flags |= 0x40;
  return flags;
}

// Fills the guest-visible body of a new file object in place; a body address of 0 means there is
// nothing to fill. The root is stored as the guest address of the folder's body, or 0 when the
// name was not relative.
void WriteFileObjectBody(u32 body, u32 options, u32 root_body) noexcept {
  if (body == 0) return;
  auto* object = reinterpret_cast<X_FILE_OBJECT*>(CallerRuntime().GetState().GetAddressSpace()->GetVirtualMembase() + body);
  object->flags = FileObjectFlags(options);
  object->root_directory = root_body;
  object->final_status = 0xFFFFFFFFu;
  object->state = 1;
  // Both links get the same guest address inside this body, the form of an empty circular list.
  // They are guest addresses, not host pointers, and the offsets 0x30 and 0x40 must follow the
  // layout of X_FILE_OBJECT.
  object->list_head[0] = body + 0x30;
  object->list_head[1] = body + 0x30;
  object->event_type = 0;
  object->event_signal_state = 1;
  object->event_wait_list[0] = body + 0x40;
  object->event_wait_list[1] = body + 0x40;
  object->completion_state = 2;
}

// The byte offset argument: the be64 behind the pointer, or the current position without one.
bool ReadByteOffset(u32 address, u64* offset) noexcept {
  // A missing pointer is not an error: the transfer then runs from the file's own position.
  if (address == 0) {
    *offset = FileObject::kCurrentPosition;
    return true;
  }
  be<u64> value;
  // On failure the caller's offset is left alone, and the transfer exports answer with an access
  // violation.
  if (!ReadGuest(address, value)) return false;
  *offset = value;
  return true;
}

// The event argument of a transfer: none for handle 0, the event otherwise; `valid` is false for a
// handle that names no event.
struct TransferEvent {
  // An empty pin with `valid` true means no event was asked for; an empty pin with `valid` false
  // means the handle was bad. Callers must test `valid`, not the pin.
  ObjectPin pin;
  bool valid = true;
};
TransferEvent LookupTransferEvent(u32 handle) {
  TransferEvent event;
  if (handle == 0) return event;
  event.pin = LookupOfKind(handle, ObjectKind::kEvent);
  event.valid = static_cast<bool>(event.pin);
  return event;
}

// Ends a transfer the way the console does: a status below the error range fills the status block,
// queues the APC and sets the event; an error leaves all three alone. Whether an APC was queued.
bool FinishTransfer(u32 status, u32 bytes, const ObjectPin& event, u32 apc_routine, u32 apc_context,
                    const StatusBlockOut& status_block) {
  // Warnings count as completed: 0x80000005 lies below 0xC0000000, so it still fills the block and
  // signals.
  if (IsErrorStatus(status)) return false;
  // The block is written before the APC is queued and the event is set, so whoever reacts to
  // either signal finds the final status and byte count.
  status_block.Write(status, bytes);
  const bool queued = QueueCompletionAPC(apc_routine, apc_context, status_block.address());
  SetCompletionEvent(event);
  return queued;
}

enum class Transfer : u8 { kRead, kScatter, kWrite };

// The checks and the completion NtReadFileScatter and NtWriteFile share with NtReadFile.
u32 RunTransfer(Transfer kind, u32 file_handle, u32 event_handle, u32 apc_routine, u32 apc_context, u32 status_block,
                u32 buffer, u32 length, u32 byte_offset) {
  // Both pins stay in scope until the function returns, because the file is used for the transfer
  // and the event is set after it.
  const TransferEvent event = LookupTransferEvent(event_handle);
  const ObjectPin pin = LookupOfKind(file_handle, ObjectKind::kFile);
  FileObject* file = AsFile(pin);
  if (!file || !event.valid) return kStatusInvalidHandle;
  u64 offset = 0;
  StatusBlockOut block;
  // Done before any data moves, so a bad offset pointer or status block fails the call without a
  // transfer whose result could not be reported.
  if (!ReadByteOffset(byte_offset, &offset) || !block.Check(status_block)) return kStatusAccessViolation;
  TitleRuntime& runtime = CallerRuntime();
  u32 bytes = 0;
  u32 status;
  if (kind == Transfer::kWrite) {
    status = file->Write(runtime, buffer, length, offset, &bytes, apc_context);
  } else {
    // The segment array: one word per page of the transfer.
    const u64 segments = (u64{length} + kScatterPageSize - 1) / kScatterPageSize;
    // Length 4097 needs two segments, so 8 bytes of the array must be readable. The count is
    // rounded up in 64 bits because a length such as 0xFFFFF001 would wrap to 0 segments in 32.
    if (!xecrypt::GuestInput(buffer, 4 * segments)) return kStatusAccessViolation;
    status = file->ReadScatter(runtime, buffer, length, offset, &bytes, apc_context);
  }
  // The result of the transfer is returned whether or not an APC was queued, so the return value
  // is not needed here.
  FinishTransfer(status, bytes, event.pin, apc_routine, apc_context, block);
  return status;
}

// Works in three stages: check the arguments and the name, open through the file system, then wrap
// the opened file in an object with a handle. A refusal in the first stage returns at once and
// leaves both outputs untouched. From the open onwards, success and failure both run to the end
// and write the outputs. As the ninth argument, create_options comes from the guest stack at r1 +
// 0x54.
u32 NtCreateFile(u32 handle_out, u32 desired_access, u32 attributes, u32 status_block, Unused, u32 file_attributes,
                 u32 share_access, u32 disposition, u32 create_options) {
  if (disposition > kMaxDisposition || attributes == 0) return kStatusInvalidParameter;
  X_OBJECT_ATTRIBUTES record;
  if (!ReadGuest(attributes, record)) return kStatusAccessViolation;
  const std::optional<std::string> text = GuestAnsiStringToString(record.name);
  if (!text) return kStatusAccessViolation;
  const std::string_view name = DropDosDevicePrefix(*text);
  log::Write(g_kernel_log, log::kTrace,
             "NtCreateFile path={} access={:#x} attrs={:#x} share={:#x} disp={:#x} options={:#x}", name,
             desired_access, file_attributes, share_access, disposition, create_options);
  if (!IsAcceptedObjectName(name)) return kStatusObjectNameInvalid;
  ObjectPin root;
  if (HasRootDirectory(record.root_directory)) {
    // The root must be a file object, which is what lets the open below use AsFile(root) without a
    // null test.
    root = LookupOfKind(record.root_directory, ObjectKind::kFile);
    if (!root) return kStatusInvalidHandle;
  }
  // Checked before the open because the open can create or change a file; a bad output address
  // must be refused while nothing has happened yet.
  if (!IsWritableOrAbsent(handle_out, 4) || !IsWritableOrAbsent(status_block, sizeof(X_IO_STATUS_BLOCK))) {
    return kStatusAccessViolation;
  }

  const filesystem::FileOpenRequest request{static_cast<u8>(disposition), desired_access,
                                            (create_options & kOptionDirectory) != 0,
                                            (create_options & kOptionNonDirectory) != 0};
  filesystem::IFileSystem& file_system = CallerFileSystem();
  auto opened = root ? file_system.OpenFileAt(*AsFile(root)->GetFile(), name, request)
                     : file_system.OpenFile(name, request);
  u32 status = kStatusSuccess;
  u32 information = 0;
  // Stays at this value on any failure below, and it is still written to handle_out.
  u32 handle = 0xFFFFFFFFu;
  if (!opened) {
    status = ToXStatus(opened.error(), kStatusUnsuccessfulDefault);
    // After a failed open the information word tells the guest whether the name was in the way: 4
    // for a name collision, 5 for any other error.
    information = IsNameCollision(opened.error()) ? kActionExists : kActionDoesNotExist;
  } else {
    information = opened->action;
    ObjectTable& objects = CallerObjects();
    // The opened file is moved into the new object here, so `opened->file` must not be used
    // afterwards. If this step fails, the information word keeps the action the open reported
    // while the status turns into the error.
    auto created = objects.CreateFileObject(std::move(opened->file), (create_options & kOptionsSynchronous) != 0);
    if (!created) {
      status = ToXStatus(created.error(), kStatusUnsuccessfulDefault);
    } else {
      handle = *created;
      // The table hands back a handle, so the object is looked up again to reach its body. An
      // empty pin skips the body but does not turn the call into a failure.
      if (const ObjectPin pin = objects.LookupByHandle(handle)) {
        WriteFileObjectBody(pin->GetBodyAddress(), create_options, root ? root->GetBodyAddress() : 0);
      }
    }
  }
  WriteStatusBlock(status_block, status, information);
  WriteWord(handle_out, handle);
  if (status != kStatusSuccess) {
    log::Write(g_kernel_log, log::kWarning, "NtCreateFile failed path='{}' -> {:#x}", name, status);
  } else {
    log::Write(g_kernel_log, log::kTrace, "NtCreateFile -> {:#x} handle={:#x}", status, handle);
  }
  return status;
}

u32 NtOpenFile(u32 handle_out, u32 desired_access, u32 attributes, u32 status_block, u32 open_options) {
  // Shares every check with NtCreateFile: attributes and share access are 0, the disposition is
  // fixed at 1, and the open options act as create options.
  return NtCreateFile(handle_out, desired_access, attributes, status_block, Unused{}, 0, 0, 1, open_options);
}

// Follows the same order of checks as RunTransfer but keeps its own body for the opening and
// closing traces. The signals still go through FinishTransfer.
u32 NtReadFile(u32 file_handle, u32 event_handle, u32 apc_routine, u32 apc_context, u32 status_block, u32 buffer,
               u32 length, u32 byte_offset) {
  const bool tracing = g_kernel_log.IsEnabled(log::kTrace);
  if (tracing) {
    // All ones prints as offset=-1, which in the log marks a read without an offset pointer.
    be<u64> offset_value(~0ull);
    if (byte_offset != 0) ReadGuest(byte_offset, offset_value);
    log::Write(g_kernel_log, log::kTrace,
               "NtReadFile handle={:#x} event={:#x} apc={:#x} apc_ctx={:#x} iosb={:#x} buf={:#x} len={:#x} offset={}",
               file_handle, event_handle, apc_routine, apc_context, status_block, buffer, length,
               static_cast<s64>(u64{offset_value}));
  }
  // Used for the trace alone; the queueing decision is made in QueueCompletionAPC. A routine of 2
  // or 3 therefore logs as requested but not queued.
  const bool apc_requested = apc_routine >= 2;
  const TransferEvent event = LookupTransferEvent(event_handle);
  const ObjectPin pin = LookupOfKind(file_handle, ObjectKind::kFile);
  FileObject* file = AsFile(pin);
  // Handled before the trace lambda is first called, since the lambda dereferences `file`.
  if (!file) {
    log::Write(g_kernel_log, log::kTrace, "NtReadFile -> {:#x} (apc_requested={}, apc_queued={})",
               kStatusInvalidHandle, apc_requested, false);
    return kStatusInvalidHandle;
  }
  // The closing trace reads the status block back.
  auto trace = [&](u32 status, bool queued) {
    if (!tracing) return;
    // A logged iosb_status of 0xdead with iosb_info 0 means the caller gave no status block. After
    // an error the log shows whatever the guest already had in the block, since FinishTransfer
    // does not write it then.
    X_IO_STATUS_BLOCK read_back{0xDEAD, 0};
    if (status_block != 0) ReadGuest(status_block, read_back);
    u32 event_type = 0, signalled = 0;
    if (event.pin) event.pin->As<EventObject>()->Query(&event_type, &signalled);
    log::Write(g_kernel_log, log::kTrace,
               "NtReadFile -> {:#x} (sync={}, iosb_status={:#x}, iosb_info={}, ev_signaled={}, apc_requested={}, "
               "apc_queued={})",
               status, file->IsSynchronous(), u32{read_back.status}, u32{read_back.information}, signalled != 0,
               apc_requested, queued);
  };
  if (!event.valid) {
    trace(kStatusInvalidHandle, false);
    return kStatusInvalidHandle;
  }
  u64 offset = 0;
  StatusBlockOut block;
  if (!ReadByteOffset(byte_offset, &offset) || !block.Check(status_block)) return kStatusAccessViolation;
  u32 bytes = 0;
  const u32 status = file->Read(CallerRuntime(), buffer, length, offset, &bytes, apc_context, true);
  // FinishTransfer runs as an argument, so it completes the read even when tracing is off, and it
  // runs before the trace reads back the block and the event. Moving it under the tracing test
  // would lose the completion signals.
  trace(status, FinishTransfer(status, bytes, event.pin, apc_routine, apc_context, block));
  return status;
}

u32 NtReadFileScatter(u32 file_handle, u32 event_handle, u32 apc_routine, u32 apc_context, u32 status_block,
                      u32 segments, u32 length, u32 byte_offset) {
  // What is passed as the buffer is the guest address of the segment array, not of the data.
  return RunTransfer(Transfer::kScatter, file_handle, event_handle, apc_routine, apc_context, status_block, segments,
                     length, byte_offset);
}

u32 NtWriteFile(u32 file_handle, u32 event_handle, u32 apc_routine, u32 apc_context, u32 status_block, u32 buffer,
                u32 length, u32 byte_offset) {
  return RunTransfer(Transfer::kWrite, file_handle, event_handle, apc_routine, apc_context, status_block, buffer,
                     length, byte_offset);
}

// Builds the port's guest body first and inserts the object last, so no handle exists until the
// body is complete. The output address is checked before anything is allocated, so a port cannot
// be created whose handle has nowhere to go.
u32 NtCreateIoCompletion(u32 handle_out, Unused, Unused, u32 count) {
  if (!IsWritableOrAbsent(handle_out, 4)) return kStatusAccessViolation;
  ObjectTable& objects = CallerObjects();
  const ObjectBlock block = objects.AllocObjectBlock(kPortBodySize, ObjectKind::kIOCompletion, false);
  if (!block.valid) return kStatusNoMemory;
  const u32 body = block.body_address;
  auto* port = reinterpret_cast<X_KQUEUE*>(CallerRuntime().GetState().GetAddressSpace()->GetVirtualMembase() + body);
  port->type = 4;
  port->signal_state = 0;
  // Each pair of links points at its own list head inside the body (0x08, 0x10 and 0x20), which
  // makes the three lists empty. These offsets must match X_KQUEUE.
  port->wait_list[0] = port->wait_list[1] = body + 0x08;
  port->entry_list[0] = port->entry_list[1] = body + 0x10;
  port->current_count = 0;
  // A count of 0 is stored as 1.
  port->maximum_count = count != 0 ? count : 1;
  port->thread_list[0] = port->thread_list[1] = body + 0x20;
  auto inserted = objects.Insert(KernelObject::Make<IOCompletionObject>(), {{}, block});
  if (!inserted) {
    // The table has released the block. A failure always reports as one.
    const u32 status = ToXStatus(inserted.error(), kStatusUnsuccessfulDefault);
    // A translated status below 0xC0000000 would look like success or a warning to the guest
    // although no handle was written, so it is replaced by 0xC0000001.
    return IsErrorStatus(status) ? status : kStatusUnsuccessful;
  }
  WriteWord(handle_out, *inserted);
  return kStatusSuccess;
}

u32 NtSetIoCompletion(u32 port_handle, u32 key_context, u32 apc_context, u32 status, u32 information) {
  const ObjectPin pin = LookupOfKind(port_handle, ObjectKind::kIOCompletion);
  if (!pin) return kStatusInvalidHandle;
  // The four values are stored in the order key, APC context, status, information, and
  // NtRemoveIoCompletion hands the same four back. Nothing is interpreted, so a title can post any
  // values.
  pin->As<IOCompletionObject>()->Queue({key_context, apc_context, status, information});
  return kStatusSuccess;
}

u32 NtRemoveIoCompletion(u32 port_handle, u32 key_out, u32 apc_context_out, u32 status_block_out, Timeout timeout) {
  const ObjectPin pin = LookupOfKind(port_handle, ObjectKind::kIOCompletion);
  if (!pin) return kStatusInvalidHandle;
  // The outputs are checked before a record is taken, so none is lost to an unwritable one.
  if (!IsWritableOrAbsent(key_out, 4) || !IsWritableOrAbsent(apc_context_out, 4) ||
      !IsWritableOrAbsent(status_block_out, sizeof(X_IO_STATUS_BLOCK))) {
    return kStatusAccessViolation;
  }
  IONotification notification{};
  // The time-out points at the host copy the export frame made; a null one becomes kNoTimeout.
  // When the wait ends without a record, the function returns before the writes, so the guest's
  // outputs keep their old contents.
  if (!pin->As<IOCompletionObject>()->Wait(timeout ? *timeout : kNoTimeout, &notification)) return kStatusTimeout;
  WriteWord(key_out, notification.completion_key);
  WriteWord(apc_context_out, notification.apc_context);
  WriteStatusBlock(status_block_out, notification.status, notification.information);
  return kStatusSuccess;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

// The implementations sit in an unnamed namespace, so these wrappers must stay in the same source
// file to name them.
KIV_WRAPPED_EXPORT(NtCreateFile, kiv::kernel::xboxkrnl::NtCreateFile)
KIV_WRAPPED_EXPORT(NtOpenFile, kiv::kernel::xboxkrnl::NtOpenFile)
KIV_WRAPPED_EXPORT(NtReadFile, kiv::kernel::xboxkrnl::NtReadFile)
KIV_WRAPPED_EXPORT(NtReadFileScatter, kiv::kernel::xboxkrnl::NtReadFileScatter)
KIV_WRAPPED_EXPORT(NtWriteFile, kiv::kernel::xboxkrnl::NtWriteFile)
KIV_WRAPPED_EXPORT(NtCreateIoCompletion, kiv::kernel::xboxkrnl::NtCreateIoCompletion)
KIV_WRAPPED_EXPORT(NtSetIoCompletion, kiv::kernel::xboxkrnl::NtSetIoCompletion)
KIV_WRAPPED_EXPORT(NtRemoveIoCompletion, kiv::kernel::xboxkrnl::NtRemoveIoCompletion)
