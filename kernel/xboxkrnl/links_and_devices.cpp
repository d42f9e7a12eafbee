// The symbolic-link and device exports: titles open the title file system's links by name and read
// their targets, ask the two device controls the kernel answers, create device objects, and call the
// dismount and storage-container exports, which only report themselves.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/endian.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/file_export_support.h"
#include "kernel/xboxkrnl/file_records.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/object_name.h"
#include "kernel/xecrypt/guest_span.h"
#include "kiv/filesystem.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// Added to the target's length when NtOpenSymbolicLinkObject sizes the link's guest block: a
// target of 10 characters asks for 22 bytes.
constexpr u32 kLinkBlockExtra = 12;
// A floor, not a fixed size: a request for 100 bytes gets 4096, one for 8192 keeps 8192.
constexpr u32 kDeviceExtensionSize = 4096;

// The device controls the kernel answers: the bytes written to the output buffer.
struct DeviceControlAnswer {
  u32 code;
  // Only the first length bytes are sent; a shorter answer leaves the rest of the array zero.
  std::array<u8, 16> bytes;
  u32 length;
};
// The bytes stand in guest order, big-endian, and are copied unchanged: 07 F8 is 2040 and 02 00 is
// 512. The last eight bytes of the second answer read 0xFF000, which is 2040 x 512 = 1044480.
constexpr std::array<DeviceControlAnswer, 2> kDeviceControls{{
    {0x70000, {0x00, 0x00, 0x07, 0xF8, 0x00, 0x00, 0x02, 0x00}, 8},  // 2040 sectors of 512 bytes
    {0x74004, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xF0, 0x00}, 16},
}};

// Resolves the name through the title's file system and puts name and target into a new link
// object. NtQuerySymbolicLinkObject later reads the target from that object and does not ask the
// file system again.
u32 NtOpenSymbolicLinkObject(u32 handle_out, u32 attributes) {
  // A link opened without a handle out could never be closed.
  if (attributes == 0 || handle_out == 0) return kStatusInvalidParameter;
  X_OBJECT_ATTRIBUTES record;
  // The out word is probed here, before a block or a handle exists, so a bad address cannot leave
  // behind an open handle the guest never learns of.
  if (!ReadGuest(attributes, record) || !xecrypt::GuestOutput(handle_out, 4)) return kStatusAccessViolation;
  const std::optional<std::string> text = GuestAnsiStringToString(record.name);
  if (!text) return kStatusAccessViolation;
  // The name is a view into text, so text has to live as long as the name is used.
  const std::string_view name = DropDosDevicePrefix(*text);
  if (!IsAcceptedObjectName(name)) return kStatusObjectNameInvalid;
  const std::optional<std::string> target = CallerFileSystem().ResolveLink(name);
  if (!target) return kStatusObjectNameNotFound;
  ObjectTable& objects = CallerObjects();
  const ObjectBlock block =
      objects.AllocObjectBlock(static_cast<u32>(target->size()) + kLinkBlockExtra, ObjectKind::kSymbolicLink, false);
  if (!block.valid) return kStatusNoMemory;
  auto inserted = objects.Insert(KernelObject::Make<SymbolicLinkObject>(name, *target), {{}, block});
  if (!inserted) {
    // The table has released the block. A failure always reports as one.
    const u32 status = ToXStatus(inserted.error(), kStatusUnsuccessfulDefault);
    // A mapped code without error severity would look like success to the title, although no
    // handle was written.
    return IsErrorStatus(status) ? status : kStatusUnsuccessful;
  }
  WriteWord(handle_out, *inserted);
  return kStatusSuccess;
}

// Copies as much of the target as the caller's buffer holds. An unknown handle, an object that is
// not a link and a null record each have their own status, tested in that order.
u32 NtQuerySymbolicLinkObject(u32 handle, u32 target_record) {
  // The pin must outlive link and target, which are used until the bytes are copied.
  const ObjectPin pin = CallerObjects().LookupByHandle(handle);
  if (!pin) return kStatusInvalidHandle;
  const SymbolicLinkObject* link = pin->As<SymbolicLinkObject>();
  if (!link) return kStatusObjectTypeMismatch;
  if (target_record == 0) return kStatusInvalidParameter;
  X_ANSI_STRING record;
  // The record is both input (maximum length and buffer address) and output (length), so it has to
  // be writable as well as readable.
  if (!xecrypt::GuestOutput(target_record, sizeof(record)) || !ReadGuest(target_record, record)) {
    return kStatusAccessViolation;
  }
  const std::string& target = link->GetTarget();
  // A long target is cut without an error: 30 characters into a buffer of 16 give a length of 16
  // and success. No terminator is added.
  const u16 n = static_cast<u16>(std::min<size_t>(target.size(), record.maximum_length));
  // With nothing to copy the buffer address is not touched, so an empty target succeeds even with
  // a null buffer.
  if (n != 0 && !WriteGuestBytes(record.buffer, target.data(), n)) return kStatusAccessViolation;
  // Only the length at the start of the record changes; the maximum length and the buffer address
  // stay as the guest set them.
  WriteGuest(target_record, be<u16>(n));
  return kStatusSuccess;
}

// Answers from the table and completes before it returns. All checks come before the first write,
// so a failing call leaves the output, the status block and the event alone and queues no APC. The
// two unused parameters hold the places of the input buffer and its length.
u32 NtDeviceIoControlFile(u32 handle, u32 event_handle, u32 apc_routine, u32 apc_context, u32 status_block,
                          u32 control_code, Unused, Unused, u32 output, u32 output_length) {
  const ObjectPin pin = CallerObjects().LookupByHandle(handle);
  if (!pin) return kStatusInvalidHandle;
  if (pin->GetKind() != ObjectKind::kFile) return kStatusObjectTypeMismatch;
  const auto answer = std::ranges::find(kDeviceControls, control_code, &DeviceControlAnswer::code);
  if (answer == kDeviceControls.end()) {
    log::Write(g_kernel_log, log::kWarning, "unimplemented: NtDeviceIoControlFile(0x{:X})", control_code);
    return kStatusInvalidParameter;
  }
  // A larger buffer is accepted, but only the answer's own length is written and reported: 0x74004
  // needs 16 bytes and fills 16 of a 64-byte buffer.
  if (output_length < answer->length) return kStatusBufferTooSmall;
  if (output == 0) return kStatusInvalidParameter;
  if (!xecrypt::GuestOutput(output, answer->length) || !IsWritableOrAbsent(status_block, sizeof(X_IO_STATUS_BLOCK))) {
    return kStatusAccessViolation;
  }
  WriteGuestBytes(output, answer->bytes.data(), answer->length);
  // The output and the status block are filled before the event is set and the APC queued, because
  // either may let guest code read them at once.
  WriteStatusBlock(status_block, kStatusSuccess, answer->length);
  SetCompletionEvent(LookupOfKind(event_handle, ObjectKind::kEvent));
  QueueCompletionAPC(apc_routine, apc_context, status_block);
  return kStatusSuccess;
}

// Makes two system-heap blocks, the device object and its extension, and links them through
// device_extension. The guest gets the device's address last, when both blocks are filled in.
u32 IoCreateDevice(Unused, u32 extension_size, Unused, Unused, Unused, u32 device_out) {
  if (device_out == 0) return kStatusInvalidParameter;
  if (!xecrypt::GuestOutput(device_out, 4)) return kStatusAccessViolation;
  GuestAddressSpace& space = *CallerRuntime().GetState().GetAddressSpace();
  const u32 size = std::max(extension_size, kDeviceExtensionSize);
  const u32 device = space.SystemHeapAlloc(sizeof(X_DEVICE_OBJECT), 32, 1);
  // The extension stays 0 when either allocation fails, so one test below covers both cases; the
  // device block is given back if only the extension failed.
  const u32 extension = device != 0 ? space.SystemHeapAlloc(size, 32, 1) : 0;
  if (extension == 0) {
    if (device != 0) space.SystemHeapFree(device, nullptr);
    return kStatusNoMemory;
  }
  X_DEVICE_OBJECT record{};
  record.device_extension = extension;
  WriteGuest(device, record);
  // The whole block is cleared, including what the 4096-byte floor added to the request.
  ZeroGuestRange(extension, size);
  WriteWord(device_out, device);
  return kStatusSuccess;
}

// The handle is logged but never looked up, so a stale one succeeds too.
u32 IoDismountVolumeByFileHandle(u32 handle) {
  log::Write(g_kernel_log, log::kWarning, "unimplemented: IoDismountVolumeByFileHandle({:#x})", handle);
  return kStatusSuccess;
}

u32 IoDismountVolumeByName() {
  log::Write(g_kernel_log, log::kWarning, "unimplemented: IoDismountVolumeByName");
  return kStatusSuccess;
}

// Every control code gets the same answer; the log names the code.
u32 IoSynchronousDeviceIoControlRequest(u32 control_code) {
  log::Write(g_kernel_log, log::kWarning, "unimplemented: IoSynchronousDeviceIoControlRequest({:#x})", control_code);
  return kStatusSuccess;
}

u32 StfsCreateDevice() {
  log::Write(g_kernel_log, log::kWarning, "unimplemented: StfsCreateDevice");
  return kStatusSuccess;
}

// The unused first parameter keeps its place so that the control code is taken from the second
// argument.
u32 StfsControlDevice(Unused, u32 control) {
  log::Write(g_kernel_log, log::kWarning, "unimplemented: StfsControlDevice({:#x})", control);
  return kStatusSuccess;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

// The functions live in an unnamed namespace, so no other source file can name them and their
// exports have to be wrapped in this one.
KIV_WRAPPED_EXPORT(NtOpenSymbolicLinkObject, kiv::kernel::xboxkrnl::NtOpenSymbolicLinkObject)
KIV_WRAPPED_EXPORT(NtQuerySymbolicLinkObject, kiv::kernel::xboxkrnl::NtQuerySymbolicLinkObject)
KIV_WRAPPED_EXPORT(NtDeviceIoControlFile, kiv::kernel::xboxkrnl::NtDeviceIoControlFile)
KIV_WRAPPED_EXPORT(IoCreateDevice, kiv::kernel::xboxkrnl::IoCreateDevice)
KIV_WRAPPED_EXPORT(IoDismountVolumeByFileHandle, kiv::kernel::xboxkrnl::IoDismountVolumeByFileHandle)
KIV_WRAPPED_EXPORT(IoDismountVolumeByName, kiv::kernel::xboxkrnl::IoDismountVolumeByName)
KIV_WRAPPED_EXPORT(IoSynchronousDeviceIoControlRequest, kiv::kernel::xboxkrnl::IoSynchronousDeviceIoControlRequest)
KIV_WRAPPED_EXPORT(StfsCreateDevice, kiv::kernel::xboxkrnl::StfsCreateDevice)
KIV_WRAPPED_EXPORT(StfsControlDevice, kiv::kernel::xboxkrnl::StfsControlDevice)
