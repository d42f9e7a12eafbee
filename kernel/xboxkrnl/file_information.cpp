// The file information and directory exports: titles query and change open files (identifiers,
// positions, times and attributes, names, lengths, completion-port bindings), query their volumes,
// ask for a path's attributes, list folders and flush. Each class keeps the console's numbering, its
// minimum length and its record layout.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/endian.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/xboxkrnl/export_frame.h"
#include "kernel/xboxkrnl/file_export_support.h"
#include "kernel/xboxkrnl/file_records.h"
#include "kernel/xboxkrnl/guest_read.h"
#include "kernel/xboxkrnl/object_name.h"
#include "kernel/xecrypt/guest_span.h"
#include "kiv/filesystem.h"

namespace kiv::kernel::xboxkrnl {
namespace {

// NtQueryDirectoryFile refuses a shorter buffer before it looks at the handle or at any pointer.
constexpr u32 kDirectoryMinimumLength = 72;
// The generic read bit, asked for when an attribute query has to open a file relative to a root
// directory.
constexpr u32 kReadAccess = 0x80000000u;

// The minimum length of a class, or nullopt for a class the export does not accept.
struct ClassRow {
  u32 info_class;
  u32 minimum;
};
// Scans the table in order and returns the minimum of the first matching row. A listed class may
// still be one that the export's switch does not answer; nullopt means the class number itself is
// refused.
template <size_t N>
std::optional<u32> FindMinimum(const std::array<ClassRow, N>& table, u32 info_class) noexcept {
  for (const ClassRow& row : table) {
    if (row.info_class == info_class) return row.minimum;
  }
  return std::nullopt;
}

// Each row is a class and its minimum length. Classes 4, 9, 16, 19 and 32 have no answer in
// NtQueryInformationFile but stay listed, so that a short length or a bad handle is reported first
// and only then an invalid parameter. The array size has to match the rows: spare elements would
// become {0, 0} and let class 0 in with no minimum.
constexpr std::array<ClassRow, 11> kQueryClasses{{
    {4, 40}, {6, 8}, {9, 8}, {14, 8}, {16, 4}, {17, 4}, {19, 8}, {26, 4}, {27, 4}, {32, 4}, {34, 56}}};
// Classes 11, 16, 23, 24 and 32 pass the checks here and then fall to the default case of
// NtSetInformationFile.
constexpr std::array<ClassRow, 12> kSetClasses{{
    {4, 40}, {10, 16}, {11, 16}, {13, 1}, {14, 8}, {16, 4}, {19, 8}, {20, 8}, {23, 8}, {24, 152}, {30, 8}, {32, 4}}};
// The minimum of class 5 is 16, four bytes more than its fixed 12-byte record, so a volume name of
// up to four characters fits in the shortest buffer accepted.
constexpr std::array<ClassRow, 4> kVolumeClasses{{{1, 24}, {3, 24}, {4, 8}, {5, 16}}};

// The 64-bit FNV-1a hash: each byte is xored in before the multiplication, and empty text gives
// the starting value. Queries derive file numbers from it, so one path gives the same number on
// every call and changing the hash changes those numbers.
u64 Fnv1a64(std::string_view text) noexcept {
  u64 hash = 0xCBF29CE484222325ull;
  for (const char c : text) {
    // The cast keeps a byte of 0x80 or more from being sign-extended, which would flip the upper
    // bits of the hash where char is signed.
    hash ^= static_cast<u8>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

template <typename T>
bool WriteRecord(u32 address, const T& value) noexcept {
  return WriteGuest(address, value);
}

// The network-open record up to its attributes; its last four bytes are left as they are.
void WriteNetworkOpenRecord(u32 address, const filesystem::FileStat& stat) noexcept {
  X_FILE_NETWORK_OPEN_INFORMATION record{};
  record.creation_time = stat.creation_time;
  record.last_access_time = stat.last_access_time;
  record.last_write_time = stat.last_write_time;
  record.change_time = stat.last_write_time;
  record.allocation_size = stat.allocation_size;
  record.end_of_file = stat.size;
  record.attributes = stat.attributes;
  // Copies 52 of the 56 bytes. Under query class 34 the last four are already zero from the
  // cleared buffer; under NtQueryFullAttributesFile they keep whatever the title had there.
  WriteGuestBytes(address, &record, offsetof(X_FILE_NETWORK_OPEN_INFORMATION, reserved_34));
}

// The checks every class export makes before it answers: the class and its minimum length, the
// handle, then (beyond the console's) a buffer that exists and can be written and a status block
// that can be written. A refusal with a status block to fill carries `fill_status_block`.
struct ClassCall {
  u32 status = kStatusSuccess;
  bool fill_status_block = false;
  // Held beside `file`, which is taken from it, so the object stays pinned for as long as the
  // caller keeps this struct.
  ObjectPin pin;
  FileObject* file = nullptr;
};
// The order of the tests decides which error a call with several mistakes gets: query class 14
// with length 4 and a bad handle answers a length mismatch, as the handle has not been looked at
// yet. On success `file` is not null and the whole buffer is accessible.
template <size_t N>
ClassCall CheckClassCall(const std::array<ClassRow, N>& table, u32 info_class, u32 length, u32 handle, u32 buffer,
                         u32 status_block, GuestAccess buffer_access) {
  ClassCall call;
  const std::optional<u32> minimum = FindMinimum(table, info_class);
  if (!minimum) {
    call.status = kStatusInvalidInfoClass;
    return call;
  }
  if (length < *minimum) {
    call.status = kStatusInfoLengthMismatch;
    return call;
  }
  call.pin = LookupOfKind(handle, ObjectKind::kFile);
  call.file = AsFile(call.pin);
  // One null test covers both a handle that finds nothing and an object that is not a file.
  if (!call.file) {
    call.status = kStatusInvalidHandle;
    return call;
  }
  // Tested ahead of the buffer because the refusal of a null buffer writes to the status block.
  if (!IsWritableOrAbsent(status_block, sizeof(X_IO_STATUS_BLOCK))) {
    call.status = kStatusAccessViolation;
    return call;
  }
  // The one refusal that also reports through the status block; the others leave it untouched.
  if (buffer == 0) {
    call.status = kStatusInvalidParameter;
    call.fill_status_block = true;
    return call;
  }
  // The full length the title passed is tested, not just the class minimum, because the query
  // exports clear that whole range.
  const bool accessible = buffer_access == GuestAccess::kWrite ? xecrypt::GuestOutput(buffer, length).has_value()
                                                               : xecrypt::GuestInput(buffer, length).has_value();
  if (!accessible) call.status = kStatusAccessViolation;
  return call;
}

// Ends a call that CheckClassCall turned down, writing the status block with 0 bytes of
// information where the refusal asks for it.
u32 Refuse(const ClassCall& call, u32 status_block) noexcept {
  if (call.fill_status_block) WriteStatusBlock(status_block, call.status, 0);
  return call.status;
}

// Checks the call, clears the buffer, lets the class fill in its record and then reports status
// and byte count in the status block. Classes without an answer take the same way out, so they too
// leave a zeroed buffer and a filled status block.
u32 NtQueryInformationFile(u32 handle, u32 status_block, u32 buffer, u32 length, u32 info_class) {
  const ClassCall call = CheckClassCall(kQueryClasses, info_class, length, handle, buffer, status_block, GuestAccess::kWrite);
  if (call.status != kStatusSuccess) return Refuse(call, status_block);
  // Cleared before the switch so that bytes beyond the record, and fields a class does not fill,
  // read as 0. Clearing later would wipe the answer.
  if (!ZeroGuestRange(buffer, length)) return kStatusAccessViolation;
  filesystem::IFile& file = *call.file->GetFile();
  u32 status = kStatusSuccess;
  u32 information = 0;
  switch (info_class) {
    case 6:
      // The identifier is computed from the path alone, so two handles on one path agree, and a
      // file's identifier changes if its path does.
      WriteRecord(buffer, be<u64>(Fnv1a64(file.Stat().path) + 0x9E3779B9ull));
      information = 8;
      break;
    case 14:
      WriteRecord(buffer, be<u64>(call.file->GetPosition()));
      information = 8;
      break;
    case 17:
      information = 4;  // a zero word, already written
      break;
    case 26: {
      log::Write(g_kernel_log, log::kWarning, "unimplemented: XFileSectorInformation");
      const u64 v = Fnv1a64(file.Stat().path) + 0x1DA80C334ull;
      // Folds the upper half of the 64-bit value into the lower by xor and keeps 32 bits, so both
      // halves influence the result.
      const u32 sector = static_cast<u32>((v >> 32) ^ v ^ 0x04EC38EDull);
      // Least significant byte first: the guest reads the byte-reversed value.
      const std::array<u8, 4> bytes{static_cast<u8>(sector), static_cast<u8>(sector >> 8),
                                    static_cast<u8>(sector >> 16), static_cast<u8>(sector >> 24)};
      // A sector of 0x11223344 is stored as 44 33 22 11, which the big-endian guest loads as
      // 0x44332211. Writing a be<u32> here would change the number the title sees.
      WriteGuestBytes(buffer, bytes.data(), 4);
      information = 4;
      break;
    }
    case 27:
      log::Write(g_kernel_log, log::kWarning, "unimplemented: NtQueryInformationFile(XFileXctdCompressionInformation)");
      status = kStatusInvalidParameter;
      break;
    case 34:
      // Refreshed before Stat so that the record is built from the file's current state; classes 6
      // and 26 need just the path and skip this.
      file.Refresh();
      WriteNetworkOpenRecord(buffer, file.Stat());
      information = sizeof(X_FILE_NETWORK_OPEN_INFORMATION);
      break;
    default:  // 4, 9, 16, 19, 32
      log::Write(g_kernel_log, log::kWarning, "NtQueryInformationFile class {} is unsupported", info_class);
      status = kStatusInvalidParameter;
      break;
  }
  WriteStatusBlock(status_block, status, information);
  return status;
}

// Set class 4: the times that are not 0, then the attributes.
u32 SetBasicInformation(filesystem::IFile& file, const X_FILE_BASIC_INFORMATION& basic) {
  // Maps a time of 0 to nullopt, which stands for a time not being set. The record's change time
  // is not used at all.
  auto optional_time = [](u64 time) { return time != 0 ? std::optional<u64>(time) : std::nullopt; };
  const auto creation = optional_time(basic.creation_time);
  const auto access = optional_time(basic.last_access_time);
  const auto write = optional_time(basic.last_write_time);
  bool ok = true;
  // With all three times 0 the call is skipped and counts as a success.
  if (creation || access || write) ok = file.SetTimes(creation, access, write).has_value();
  // SetAttributes stands to the left of && so that it runs even when setting the times failed;
  // swapping the operands would skip it.
  ok = file.SetAttributes(basic.attributes).has_value() && ok;
  return ok ? kStatusSuccess : kStatusUnsuccessful;
}

// Set class 10. Its refusals write no status block: `written` is false for them.
u32 Rename(FileObject& file, u32 buffer, bool* written) {
  *written = false;
  X_FILE_RENAME_INFORMATION rename;
  if (!ReadGuest(buffer, rename)) return kStatusAccessViolation;
  // The string record is embedded in the rename record at offset 8, so its guest address is the
  // buffer plus 8 and not a pointer read from the buffer.
  const std::optional<std::string> name =
      GuestAnsiStringToString(buffer + static_cast<u32>(offsetof(X_FILE_RENAME_INFORMATION, new_name)));
  if (!name) return kStatusAccessViolation;
  if (!IsAcceptedRenameName(*name)) return kStatusObjectNameInvalid;
  if (!HasLastComponent(*name)) return kStatusInvalidParameter;
  ObjectPin root;
  // A root of 0 means none and leaves `root` empty. Any other value has to name an open file
  // object, or the rename is refused.
  if (rename.root_directory != 0) {
    root = LookupOfKind(rename.root_directory, ObjectKind::kFile);
    if (!root) return kStatusInvalidHandle;
  }
  *written = true;
  // From here on the outcome goes into the status block, whether the rename succeeds or fails.
  return file.Rename(CallerFileSystem(), *name, rename.replace_if_exists != 0, AsFile(root));
}

// Checks the call with read access to the buffer, then copies the class's record to the host
// before acting on it. A record that cannot be read returns an access violation without touching
// the status block. For the classes that set `information`, the record size is reported even when
// the operation itself fails.
u32 NtSetInformationFile(u32 handle, u32 status_block, u32 buffer, u32 length, u32 info_class) {
  const ClassCall call = CheckClassCall(kSetClasses, info_class, length, handle, buffer, status_block, GuestAccess::kRead);
  if (call.status != kStatusSuccess) return Refuse(call, status_block);
  FileObject& object = *call.file;
  filesystem::IFile& file = *object.GetFile();
  u32 status = kStatusSuccess;
  u32 information = 0;
  switch (info_class) {
    case 4: {
      X_FILE_BASIC_INFORMATION basic;
      if (!ReadGuest(buffer, basic)) return kStatusAccessViolation;
      status = SetBasicInformation(file, basic);
      information = sizeof(X_FILE_BASIC_INFORMATION);
      break;
    }
    case 10: {
      bool written = false;
      status = Rename(object, buffer, &written);
      // A rename refused before it was attempted returns directly, leaving the status block as the
      // title had it.
      if (!written) return status;
      information = sizeof(X_FILE_RENAME_INFORMATION);
      break;
    }
    case 13: {
      // The record is a single byte, and any value but 0 sets the flag. `information` stays 0 for
      // this class.
      u8 flag = 0;
      if (!ReadGuest(buffer, flag)) return kStatusAccessViolation;
      file.SetDeleteOnClose(flag != 0);
      log::Write(g_kernel_log, log::kWarning, "NtSetInformationFile set the delete on close flag of {} to {}",
                 file.Stat().name, flag != 0);
      break;
    }
    case 14:
    case 19:
    case 20: {
      be<u64> value;
      if (!ReadGuest(buffer, value)) return kStatusAccessViolation;
      // The position belongs to the file object and needs no refresh. Classes 19 and 20 change the
      // file itself, so its cached state is refreshed afterwards, also after a failure.
      if (info_class == 14) {
        object.SetPosition(value);
      } else {
        status = info_class == 19 ? object.SetAllocation(value) : object.SetLength(value);
        file.Refresh();
      }
      information = 8;
      break;
    }
    case 30: {
      X_FILE_COMPLETION_INFORMATION completion;
      if (!ReadGuest(buffer, completion)) return kStatusAccessViolation;
      // The lookup just proves that the handle names a completion port; the registration is given
      // the handle value and the key.
      if (LookupOfKind(completion.port, ObjectKind::kIOCompletion)) {
        object.RegisterIOCompletionPort(CallerRuntime(), completion.key, completion.port);
      } else {
        status = kStatusInvalidHandle;
      }
      information = sizeof(X_FILE_COMPLETION_INFORMATION);
      break;
    }
    // These classes change nothing: the status stays success with 0 bytes of information, whereas
    // unsupported query classes answer an invalid parameter.
    default:  // 11, 16, 23, 24, 32
      log::Write(g_kernel_log, log::kWarning, "NtSetInformationFile class {} is unsupported", info_class);
      break;
  }
  WriteStatusBlock(status_block, status, information);
  return status;
}

// Follows the same steps as NtQueryInformationFile, with answers that describe the volume the file
// lies on.
u32 NtQueryVolumeInformationFile(u32 handle, u32 status_block, u32 buffer, u32 length, u32 info_class) {
  // CheckClassCall would refuse the class with the same status; testing it first adds the log
  // line.
  if (!FindMinimum(kVolumeClasses, info_class)) {
    log::Write(g_kernel_log, log::kWarning, "unimplemented: Info Class 0x{:08x}", info_class);
    return kStatusInvalidInfoClass;
  }
  const ClassCall call =
      CheckClassCall(kVolumeClasses, info_class, length, handle, buffer, status_block, GuestAccess::kWrite);
  if (call.status != kStatusSuccess) return Refuse(call, status_block);
  if (!ZeroGuestRange(buffer, length)) return kStatusAccessViolation;
  filesystem::IFile& file = *call.file->GetFile();
  u32 status = kStatusSuccess;
  u32 information = 0;
  switch (info_class) {
    case 1:
      information = 17;  // the volume record stays zero
      break;
    case 3: {
      const filesystem::FileVolumeInfo volume = file.QueryVolume();
      WriteRecord(buffer, X_FILE_FS_SIZE_INFORMATION{volume.total_allocation_units, volume.available_allocation_units,
                                                     volume.sectors_per_allocation_unit, volume.bytes_per_sector});
      information = sizeof(X_FILE_FS_SIZE_INFORMATION);
      break;
    }
    case 4:
      log::Write(g_kernel_log, log::kWarning, "unimplemented: XFileFsDeviceInformation");
      WriteRecord(buffer, be<u32>(0x22));  // the device type; the characteristics word stays 0
      information = 8;
      break;
    default: {  // 5
      const filesystem::FileVolumeInfo volume = file.QueryVolume();
      // The record carries the full name length even when the name itself does not fit, so the
      // title can tell how large a buffer to bring.
      const u32 name_length = static_cast<u32>(volume.file_system_name.size());
      WriteRecord(buffer, X_FILE_FS_ATTRIBUTE_INFORMATION{volume.attributes, volume.maximum_component_length, name_length});
      information = sizeof(X_FILE_FS_ATTRIBUTE_INFORMATION);
      // With length 16 a four-character name fits exactly, 12 + 4. A five-character name needs 17,
      // so the title gets the 12-byte record alone and a buffer overflow status. The sum is taken
      // in 64 bits so that it cannot wrap.
      if (u64{length} >= u64{information} + name_length) {
        WriteGuestBytes(buffer + information, volume.file_system_name.data(), name_length);
        information += name_length;
      } else {
        status = kStatusBufferOverflow;
      }
      break;
    }
  }
  WriteStatusBlock(status_block, status, information);
  return status;
}

// Answers for a path without needing an open handle. There is no status block, so the returned
// status is the sole report, and the output record is written on success alone.
u32 NtQueryFullAttributesFile(u32 attributes, u32 information_out) {
  if (attributes == 0 || information_out == 0) return kStatusInvalidParameter;
  X_OBJECT_ATTRIBUTES record;
  // The output is tested for all 56 bytes up front, before any file system work, although 52 are
  // written.
  if (!ReadGuest(attributes, record) || !xecrypt::GuestOutput(information_out, sizeof(X_FILE_NETWORK_OPEN_INFORMATION))) {
    return kStatusAccessViolation;
  }
  const std::optional<std::string> text = GuestAnsiStringToString(record.name);
  if (!text) return kStatusAccessViolation;
  log::Write(g_kernel_log, log::kTrace, "NtQueryFullAttributesFile path={}", *text);
  ObjectPin root;
  if (HasRootDirectory(record.root_directory)) {
    root = LookupOfKind(record.root_directory, ObjectKind::kFile);
    if (!root) return kStatusInvalidHandle;
  }
  // The device prefix goes first, so that the name check and the file system see the same
  // shortened name.
  const std::string_view name = DropDosDevicePrefix(*text);
  if (!IsAcceptedObjectName(name)) return kStatusObjectNameInvalid;
  filesystem::IFileSystem& file_system = CallerFileSystem();
  std::expected<filesystem::FileStat, Error> stat;
  if (!root) {
    // Without a root the path is queried directly. With one, the file has to be opened relative to
    // the root's file to read its data.
    stat = file_system.Stat(name);
  } else if (auto opened = file_system.OpenFileAt(*AsFile(root)->GetFile(), name, {1, kReadAccess, false, false})) {
    stat = opened->file->Stat();  // the file closes as `opened` ends
  } else {
    // `opened` is still in scope in the else branch of its own condition, so its error can be
    // moved out here.
    stat = std::unexpected(std::move(opened.error()));
  }
  if (!stat) {
    const u32 status = ToXStatus(stat.error(), kStatusUnsuccessfulDefault);
    log::Write(g_kernel_log, log::kTrace, "NtQueryFullAttributesFile -> {:#x}", status);
    return status;
  }
  WriteNetworkOpenRecord(information_out, *stat);
  log::Write(g_kernel_log, log::kTrace, "NtQueryFullAttributesFile -> 0x0 size={}", stat->size);
  return kStatusSuccess;
}

// Checks the length, the pattern and the status block before it reports a bad handle. A bad handle
// is therefore written to the status block, while the earlier refusals return without writing it.
// The event and the APC follow only a successful listing.
u32 NtQueryDirectoryFile(u32 handle, u32 event_handle, u32 apc_routine, u32 apc_context, u32 status_block,
                         u32 buffer, u32 length, u32 pattern_record, u32 restart_scan) {
  if (length < kDirectoryMinimumLength) return kStatusInfoLengthMismatch;
  const ObjectPin pin = LookupOfKind(handle, ObjectKind::kFile);
  FileObject* file = AsFile(pin);
  const std::optional<std::string> pattern = GuestAnsiStringToString(pattern_record);
  if (!pattern || !IsWritableOrAbsent(status_block, sizeof(X_IO_STATUS_BLOCK))) return kStatusAccessViolation;
  // An empty pattern skips the check and is passed on as it is.
  if (!pattern->empty() && !IsAcceptedSearchPattern(*pattern)) return kStatusInvalidParameter;
  u32 status = kStatusInvalidHandle;
  u32 information = 0;
  if (file) {
    const auto records = xecrypt::GuestOutput(buffer, length);
    if (!records) return kStatusAccessViolation;
    status = file->QueryDirectory(CallerRuntime(), records->data(), length, *pattern, restart_scan != 0);
    // Read as signed, a status with its top bit set is negative: 0 counts as success, 0x80000006
    // does not. Success reports the whole buffer length, not the bytes the entries take.
    if (static_cast<s32>(status) >= 0) information = length;
  }
  WriteStatusBlock(status_block, status, information);
  if (static_cast<s32>(status) >= 0) {
    // Signalled after the status block is written, so a thread woken by the event finds the result
    // in place.
    SetCompletionEvent(LookupOfKind(event_handle, ObjectKind::kEvent));
    QueueCompletionAPC(apc_routine, apc_context, status_block);
  }
  return status;
}

// A bad handle or a failed flush is reported in the status block as well as in the return value;
// an unwritable status block stops the call before the flush.
u32 NtFlushBuffersFile(u32 handle, u32 status_block) {
  if (!IsWritableOrAbsent(status_block, sizeof(X_IO_STATUS_BLOCK))) return kStatusAccessViolation;
  const ObjectPin pin = LookupOfKind(handle, ObjectKind::kFile);
  u32 status = kStatusInvalidHandle;
  if (FileObject* file = AsFile(pin)) {
    const auto flushed = file->GetFile()->Flush();
    status = flushed ? kStatusSuccess : ToXStatus(flushed.error(), kStatusUnsuccessfulDefault);
  }
  WriteStatusBlock(status_block, status, 0);
  return status;
}

}  // namespace
}  // namespace kiv::kernel::xboxkrnl

// The functions above have internal linkage, so these exports have to stand in the same source
// file, and at global scope they need the full names.
KIV_WRAPPED_EXPORT(NtQueryInformationFile, kiv::kernel::xboxkrnl::NtQueryInformationFile)
KIV_WRAPPED_EXPORT(NtSetInformationFile, kiv::kernel::xboxkrnl::NtSetInformationFile)
KIV_WRAPPED_EXPORT(NtQueryVolumeInformationFile, kiv::kernel::xboxkrnl::NtQueryVolumeInformationFile)
KIV_WRAPPED_EXPORT(NtQueryFullAttributesFile, kiv::kernel::xboxkrnl::NtQueryFullAttributesFile)
KIV_WRAPPED_EXPORT(NtQueryDirectoryFile, kiv::kernel::xboxkrnl::NtQueryDirectoryFile)
KIV_WRAPPED_EXPORT(NtFlushBuffersFile, kiv::kernel::xboxkrnl::NtFlushBuffersFile)
