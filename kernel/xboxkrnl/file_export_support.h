#pragma once
// What the file, completion-port and device exports share: the calling thread's runtime and object
// table, handle look-ups by kind, checked writes of the status block and the completion signals
// (the event and the user APC) of a finished request.
#include "base/types.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"

namespace kiv::filesystem {
class IFileSystem;
}  // namespace kiv::filesystem

namespace kiv::kernel::xboxkrnl {

inline constexpr u32 kStatusSuccess = 0;
inline constexpr u32 kStatusTimeout = 0x102;
inline constexpr u32 kStatusBufferOverflow = 0x80000005u;
inline constexpr u32 kStatusUnsuccessful = 0xC0000001u;
inline constexpr u32 kStatusUnsuccessfulDefault = 0xC0000002u;
inline constexpr u32 kStatusInvalidInfoClass = 0xC0000003u;
inline constexpr u32 kStatusInfoLengthMismatch = 0xC0000004u;
inline constexpr u32 kStatusAccessViolation = 0xC0000005u;
inline constexpr u32 kStatusInvalidHandle = 0xC0000008u;
inline constexpr u32 kStatusInvalidParameter = 0xC000000Du;
inline constexpr u32 kStatusNoMemory = 0xC0000017u;
inline constexpr u32 kStatusBufferTooSmall = 0xC0000023u;
inline constexpr u32 kStatusObjectTypeMismatch = 0xC0000024u;
inline constexpr u32 kStatusObjectNameInvalid = 0xC0000033u;
inline constexpr u32 kStatusObjectNameNotFound = 0xC0000034u;

// Success, information and warning statuses (below 0xC0000000 unsigned).
constexpr bool IsErrorStatus(u32 status) noexcept { return status >= 0xC0000000u; }

// The runtime of the calling guest thread; aborts off one.
TitleRuntime& CallerRuntime() noexcept;
ObjectTable& CallerObjects() noexcept;
// The title's file system; aborts when the title has none.
filesystem::IFileSystem& CallerFileSystem() noexcept;

// The object behind a handle when it is of `kind`, else empty.
ObjectPin LookupOfKind(u32 handle, ObjectKind kind);
inline FileObject* AsFile(const ObjectPin& pin) noexcept { return pin ? pin->As<FileObject>() : nullptr; }

// Whether an optional guest record can be written: address 0 (absent) passes.
bool IsWritableOrAbsent(u32 address, u32 length) noexcept;
// A status block the caller gave, checked once for writing and then written without a second check:
// absent for address 0.
class StatusBlockOut {
 public:
  // False when the address is not 0 and the block cannot be written.
  bool Check(u32 address) noexcept;
  // Writes {status, information}; nothing when absent.
  void Write(u32 status, u32 information) const noexcept;
  u32 address() const noexcept { return address_; }

 private:
  u8* host_ = nullptr;
  u32 address_ = 0;
};

// Writes {status, information} when the address is not 0 (the caller checked it).
void WriteStatusBlock(u32 address, u32 status, u32 information) noexcept;
// Writes a be32 when the address is not 0.
void WriteWord(u32 address, u32 value) noexcept;

// Queues the user APC of a finished request on the calling thread when the routine, its low two bits
// cleared, is not 0: (routine & ~3)(APC context, status-block address, 0). Whether one was queued.
bool QueueCompletionAPC(u32 apc_routine, u32 apc_context, u32 status_block);
// Sets the event behind the pin when it holds one.
void SetCompletionEvent(const ObjectPin& event);

}  // namespace kiv::kernel::xboxkrnl

namespace kiv::kernel::xboxkrnl {

// Zeroes a guest range through the checked copy; false when it cannot be written (nothing is then
// written when the range check fails).
bool ZeroGuestRange(u32 address, u32 length) noexcept;

}  // namespace kiv::kernel::xboxkrnl
