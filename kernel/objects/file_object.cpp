/*
 * Carries out a title's file calls: a guest buffer is checked and turned into host memory, the
 * host file works on that memory, and the outcome is returned as an X status. file_mutex_ guards
 * position_ and the folder search, and a transfer keeps it until its completion has been posted.
 * port_mutex_ guards only the port bindings and is taken inside file_mutex_ when a transfer
 * completes, so code holding it must not ask for file_mutex_. Methods whose names end in Locked
 * expect the caller to hold file_mutex_.
 */
#include "kernel/objects/file_object.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/status.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/physical_heap.h"
#include "kernel/objects/close_handle.h"
#include "kernel/objects/io_completion_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

constexpr u32 kStatusSuccess = 0;
constexpr u32 kStatusAccessViolation = 0xC0000005u;
constexpr u32 kStatusNoSuchFile = 0xC000000Fu;
constexpr u32 kStatusNoMoreFiles = 0x80000006u;
constexpr u32 kStatusBufferOverflow = 0x80000005u;
constexpr u32 kStatusUnsuccessfulDefault = 0xC0000002u;
constexpr u32 kStatusRenameDefault = 0xC00000BBu;
constexpr u32 kScatterPageSize = 4096;

// Tests the top bit, so warnings such as 0x80000005 count as errors along with 0xC0000005.
bool IsError(u32 status) { return static_cast<s32>(status) < 0; }

// The host bytes of a guest transfer buffer: both ends in heaps, a physical buffer inside one
// physical heap, and every page with at least the access asked for. Null when any check fails.
struct TransferBuffer {
  u8* host = nullptr;
  PhysicalHeap* physical = nullptr;
};

// For a span over two heaps, the tail of the first and the head of the second are queried apart,
// and the smaller access value stands for both.
memory::PageAccess SpanAccess(BaseHeap& first_heap, BaseHeap& last_heap, u32 first, u32 last) {
  if (&first_heap == &last_heap) return first_heap.QueryRangeAccess(first, last);
  const u32 first_end = first_heap.GetHeapBase() + (first_heap.GetHeapSize() - 1);
  return std::min(first_heap.QueryRangeAccess(first, first_end), last_heap.QueryRangeAccess(last_heap.GetHeapBase(), last));
}

// The length must not be 0 for the result to mean anything, because the last byte is found with
// length - 1; callers deal with empty transfers themselves.
TransferBuffer FindTransferBuffer(GuestAddressSpace& space, u32 buffer, u32 length, memory::PageAccess needed) {
  // The sum is made in 64 bits so that it cannot wrap. A buffer at 0xFFFFF000 of 0x1000 bytes
  // gives 0x100000000 and is refused.
  if (u64{buffer} + length > 0xFFFFFFFFull) return {};
  const u32 last = buffer + (length - 1);
  BaseHeap* first_heap = space.LookupHeap(buffer);
  BaseHeap* last_heap = space.LookupHeap(last);
  if (!first_heap || !last_heap) return {};
  const bool first_physical = first_heap->GetHeapType() == HeapType::kPhysical;
  const bool last_physical = last_heap->GetHeapType() == HeapType::kPhysical;
  // Physical and virtual addresses map to different host bases, so a span that mixes them, or that
  // crosses physical heaps, has no single host pointer to return.
  if (first_physical != last_physical || (first_physical && first_heap != last_heap)) return {};
  const memory::PageAccess access = SpanAccess(*first_heap, *last_heap, buffer, last);
  // A read-write request needs exactly that access; a read-only request accepts anything except no
  // access.
  if (needed == memory::PageAccess::kReadWrite ? access != needed : access == memory::PageAccess::kNoAccess) return {};
  if (first_physical) {
    auto* physical = static_cast<PhysicalHeap*>(first_heap);
    // The mask keeps the low 29 bits, so the offset stays below 512 MB from the physical base.
    return {space.GetPhysicalMembase() + (physical->GetPhysicalAddress(buffer) & 0x1FFFFFFFu), physical};
  }
  return {space.GetVirtualMembase() + buffer, nullptr};
}

}  // namespace

FileObject::FileObject(std::unique_ptr<filesystem::IFile> file, bool synchronous)
    : file_(std::move(file)), completion_event_(platform::Event::CreateAutoResetEvent(false)), synchronous_(synchronous) {}

// The handles closed here are the duplicates made by RegisterIOCompletionPort, which this object
// owns. object_table_ is null until a port is bound, and the table must outlive the file. The
// search was opened from file_, so it is dropped first.
FileObject::~FileObject() {
  if (object_table_) {
    for (const PortBinding& binding : port_bindings_) CloseHandleNoThrow(g_system_log, *object_table_, binding.port_handle);
  }
  find_state_.reset();
}

// The read transfer; the file mutex is held.
u32 FileObject::ReadLocked(TitleRuntime& runtime, u32 buffer, u32 length, u64 offset, u32* bytes) {
  *bytes = 0;
  if (offset == kCurrentPosition) offset = position_;
  // An empty read succeeds whatever the buffer address is, and leaves the position alone.
  if (length == 0) return kStatusSuccess;
  GuestAddressSpace& space = *runtime.GetState().GetAddressSpace();
  const TransferBuffer target = FindTransferBuffer(space, buffer, length, memory::PageAccess::kReadWrite);
  if (!target.host) return kStatusAccessViolation;
  // A watched physical page is read-only to the host until its watchers are told, and the host's
  // read would refuse it: they are told first, and again once the bytes have landed.
  if (target.physical) target.physical->TriggerCallbacks(buffer, length, true, true, true);
  u32 status = kStatusSuccess;
  u32 n = 0;
  if (auto read = file_->Read({target.host, length}, offset)) {
    n = static_cast<u32>(*read);
  } else {
    status = ToXStatus(read.error(), kStatusUnsuccessfulDefault);
    // On an error neither the position nor the count moves. A status without the top bit carries
    // on with n at 0.
    if (IsError(status)) return status;
  }
  if (target.physical) target.physical->TriggerCallbacks(buffer, length, true, true, true);
  // An offset of 0 stands for the position before the transfer.
  position_ = (offset == 0 ? position_ : offset) + n;
  *bytes = n;
  return status;
}

// The count is stored before the ports and the event are told, so a thread woken by either finds
// it in place.
void FileObject::Complete(u32 apc_context, u32 status, u32 bytes, u32* transferred) {
  if (transferred) *transferred = bytes;
  PostToPorts(apc_context, status, bytes);
  completion_event_->Set();
}

// Without notify only the count is stored: no port record is queued and the event stays as it was.
// With notify a failed read completes too, carrying its status.
u32 FileObject::Read(TitleRuntime& runtime, u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context,
                     bool notify) {
  std::lock_guard lock(file_mutex_);
  u32 bytes = 0;
  const u32 status = ReadLocked(runtime, buffer, length, offset, &bytes);
  if (notify) {
    Complete(apc_context, status, bytes, transferred);
  } else if (transferred) {
    *transferred = bytes;
  }
  return status;
}

// Fills separate guest pages from one run of the file. page_array holds big-endian guest
// addresses, one for each 4096-byte chunk. The mutex is held over all the chunks, so no other
// transfer can move the position between them.
u32 FileObject::ReadScatter(TitleRuntime& runtime, u32 page_array, u32 length, u64 offset, u32* transferred,
                            u32 apc_context) {
  std::lock_guard lock(file_mutex_);
  GuestAddressSpace& space = *runtime.GetState().GetAddressSpace();
  // Rounds up: a length of 10000 needs 3 pages, read as 4096, 4096 and 1808 bytes.
  const u32 pages = length / kScatterPageSize + (length % kScatterPageSize != 0);
  u32 total = 0;
  u32 status = kStatusSuccess;
  const TransferBuffer array = FindTransferBuffer(space, page_array, pages * 4, memory::PageAccess::kReadOnly);
  // With a length of 0 the array is never read, so its address does not matter and the call
  // completes with 0 bytes.
  if (pages != 0 && !array.host) {
    status = kStatusAccessViolation;
  } else {
    for (u32 page = 0; length > 0; ++page) {
      const u32 chunk = std::min(length, kScatterPageSize);
      // An offset of 0 makes each chunk go on from the position the last one left. The two special
      // values pass through unchanged, since adding total would turn them into ordinary offsets.
      // Otherwise chunks follow each other: from 8192, after one full page, the second is read at
      // 12288.
      const u64 chunk_offset = offset == 0 ? kCurrentPosition
                               : (offset == kScatterFixedOffset || offset == kCurrentPosition) ? offset
                                                                                              : offset + total;
      u32 bytes = 0;
      status = ReadLocked(runtime, LoadBE<u32>(array.host + page * 4), chunk, chunk_offset, &bytes);
      length -= chunk;
      // Any status other than success ends the loop. Chunks already read stay in total, and the
      // stopping one is not counted.
      if (status != kStatusSuccess) break;
      total += bytes;
    }
  }
  Complete(apc_context, status, total, transferred);
  return status;
}

// Every outcome, including a refused buffer or an empty write, goes through Complete, so a title
// waiting on the event or a port is always answered.
u32 FileObject::Write(TitleRuntime& runtime, u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context) {
  std::lock_guard lock(file_mutex_);
  if (offset == kCurrentPosition) offset = position_;
  u32 status = kStatusSuccess;
  u32 bytes = 0;
  if (length != 0) {
    GuestAddressSpace& space = *runtime.GetState().GetAddressSpace();
    if (!FindTransferBuffer(space, buffer, length, memory::PageAccess::kReadOnly).host) {
      status = kStatusAccessViolation;
    } else if (auto written = file_->Write({space.GetVirtualMembase() + buffer, length}, offset)) {
      bytes = static_cast<u32>(*written);
      position_ += bytes;  // from where it was, whatever the offset
    } else {
      status = ToXStatus(written.error(), kStatusUnsuccessfulDefault);
    }
  }
  Complete(apc_context, status, bytes, transferred);
  return status;
}

// A search that cannot be opened leaves find_state_ null, which the callers treat as having no
// entries.
void FileObject::SetFindPatternLocked(std::string_view pattern) {
  auto search = file_->Search(pattern);
  find_state_ = search ? std::move(*search) : nullptr;
}

// Returns one entry a call. A pattern opens a new search and gives its first match; an empty
// pattern continues the present search, from the top when restart is set, or opens one if there is
// none.
u32 FileObject::QueryDirectory(TitleRuntime&, u8* record, u64 buffer_length, std::string_view pattern, bool restart) {
  std::lock_guard lock(file_mutex_);
  std::optional<filesystem::FileStat> entry;
  if (!pattern.empty()) {
    SetFindPatternLocked(pattern);
    if (find_state_) entry = find_state_->Next();
    if (!entry) return kStatusNoSuchFile;
  } else {
    const bool had_state = find_state_ != nullptr;
    if (!had_state) {
      SetFindPatternLocked({});
    } else if (restart) {
      find_state_->Restart();
    }
    if (find_state_) entry = find_state_->Next();
    // A search that already existed has run out, while one opened by this call found nothing at
    // all, and the title gets a different status for each.
    if (!entry) return had_state ? kStatusNoMoreFiles : kStatusNoSuchFile;
  }
  // The cap keeps the record size plus the name within 32 bits.
  const u32 name_length = static_cast<u32>(std::min<std::size_t>(entry->name.size(), 0xFFFFFFFFu - kDirectoryRecordSize));
  // A 10-byte name needs 64 + 10 = 74 bytes. With less room the record is left untouched.
  if (buffer_length < u64{kDirectoryRecordSize} + name_length) return kStatusBufferOverflow;
  // A next-entry offset of 0 marks the only record in the buffer.
  StoreBE<u32>(record + 0, 0);
  StoreBE<u32>(record + 4, find_state_->GetIndex());
  StoreBE<u64>(record + 8, entry->creation_time);
  StoreBE<u64>(record + 16, entry->last_access_time);
  StoreBE<u64>(record + 24, entry->last_write_time);
  // The last write time also fills the change time field.
  StoreBE<u64>(record + 32, entry->last_write_time);
  StoreBE<u64>(record + 40, entry->size);
  StoreBE<u64>(record + 48, entry->allocation_size);
  StoreBE<u32>(record + 56, entry->attributes);
  StoreBE<u32>(record + 60, name_length);
  // The name is not terminated; its length field is what bounds it.
  std::memcpy(record + kDirectoryRecordSize, entry->name.data(), name_length);
  return kStatusSuccess;
}

u32 FileObject::SetLength(u64 length) {
  std::lock_guard lock(file_mutex_);
  auto set = file_->SetLength(length);
  return set ? kStatusSuccess : ToXStatus(set.error(), kStatusUnsuccessfulDefault);
}

u32 FileObject::SetLengthToPosition() {
  std::lock_guard lock(file_mutex_);
  auto set = file_->SetLength(position_);
  return set ? kStatusSuccess : ToXStatus(set.error(), kStatusUnsuccessfulDefault);
}

// Only ever shortens the file. With a size of 1000, an allocation of 4096 succeeds and changes
// nothing, while 512 cuts the file to 512 bytes.
u32 FileObject::SetAllocation(u64 allocation) {
  std::lock_guard lock(file_mutex_);
  file_->Refresh();
  if (allocation >= file_->Stat().size) return kStatusSuccess;
  auto set = file_->SetLength(allocation);
  return set ? kStatusSuccess : ToXStatus(set.error(), kStatusUnsuccessfulDefault);
}

u32 FileObject::Rename(filesystem::IFileSystem& file_system, std::string_view new_path, bool replace,
                       FileObject* target_directory) {
  std::lock_guard lock(file_mutex_);
  auto renamed = file_system.RenameFile(*file_, new_path, replace, target_directory ? target_directory->file_.get() : nullptr);
  return renamed ? kStatusSuccess : ToXStatus(renamed.error(), kStatusRenameDefault);
}

u64 FileObject::GetPosition() {
  std::lock_guard lock(file_mutex_);
  return position_;
}

void FileObject::SetPosition(u64 position) {
  std::lock_guard lock(file_mutex_);
  position_ = position;
}

// A negative offset works through unsigned wrap-around: -16 from the end of a 100-byte file gives
// 84. The file itself is not touched, only the position used by later transfers.
u64 FileObject::Seek(s64 offset, SeekOrigin origin) {
  std::lock_guard lock(file_mutex_);
  const u64 base = origin == SeekOrigin::kEnd ? file_->Stat().size : origin == SeekOrigin::kCurrent ? position_ : 0;
  position_ = base + static_cast<u64>(offset);
  return position_;
}

// Binds a duplicate of the handle, so the binding does not depend on the title keeping its own
// open. Without a table, or when duplication fails, nothing is bound and the caller is not told.
// Binding the same port twice queues two records for each completion.
void FileObject::RegisterIOCompletionPort(TitleRuntime& runtime, u32 completion_key, u32 port_handle) {
  IObjectTable* table = runtime.GetState().GetObjectTable();
  if (!table) return;
  auto duplicate = table->DuplicateHandle(port_handle);
  if (!duplicate) return;
  std::lock_guard lock(port_mutex_);
  object_table_ = table;
  port_bindings_.push_back({completion_key, *duplicate});
}

void FileObject::PostToPorts(u32 apc_context, u32 status, u32 information) {
  std::vector<PortBinding> bindings;
  IObjectTable* table;
  {
    std::lock_guard lock(port_mutex_);
    if (port_bindings_.empty()) return;
    // The bindings are copied so that port_mutex_ is free again before the object table and the
    // ports are called.
    bindings = port_bindings_;
    table = object_table_;
  }
  for (const PortBinding& binding : bindings) {
    // The pin holds the port while the record is queued. A handle that finds no object, or one of
    // another kind, is passed over and the remaining ports still get theirs.
    ObjectPin pin = table->LookupByHandle(binding.port_handle);
    if (!pin || pin->GetKind() != ObjectKind::kIOCompletion) continue;
    pin->As<IOCompletionObject>()->Queue({binding.completion_key, apc_context, status, information});
  }
}

// The finding operations take the file mutex too: the find state is shared with QueryDirectory.
void FileObject::SetFindPattern(std::string_view pattern) {
  std::lock_guard lock(file_mutex_);
  SetFindPatternLocked(pattern);
}

// Unlike QueryDirectory this opens no search of its own, so without an earlier one it returns
// nothing. Both advance the same search, and an entry taken by one is not seen by the other.
std::optional<filesystem::FileStat> FileObject::FindNext() {
  std::lock_guard lock(file_mutex_);
  return find_state_ ? find_state_->Next() : std::nullopt;
}

u64 FileObject::GetSize() { return file_->Stat().size; }
std::string FileObject::GetAbsolutePath() { return file_->Stat().absolute_path; }

// SetRuntime must have been called with a runtime first: runtime_ starts as null and is
// dereferenced here, as it is in the Write below.
u32 FileObject::Read(u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context, bool notify) {
  return Read(*runtime_, buffer, length, offset, transferred, apc_context, notify);
}

u32 FileObject::Write(u32 buffer, u32 length, u64 offset, u32* transferred, u32 apc_context) {
  return Write(*runtime_, buffer, length, offset, transferred, apc_context);
}

}  // namespace kiv::kernel
