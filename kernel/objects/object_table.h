#pragma once
// The kernel's handle table for one loaded title. It owns every kernel-object record, hands out the
// handles guest code holds (0xF8000000 + 4 x slot, from slot 1; the two low bits name the same
// slot), keeps the case-insensitive names objects are opened by, maps guest bodies back to their
// records, and decides when a record leaves the table: at the first moment it has no handle, no
// guest-held reference and is not adopted. Records are destroyed only after the table's locks are
// released, by the release of their last pin.
//
// Locks, taken in rising rank: the guest-header lock (2) for adoption, the table lock (3, shared by
// look-ups), the name lock (4). Adoption first looks for an object it already knows without any
// lock, inside a read section (base/platform/read_section.h); so a record that had a body address
// is destroyed only once the sections open when it left the table have closed.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/platform/ranked_mutex.h"
#include "base/string/case_fold.h"
#include "base/types.h"
#include "kernel/objects/guest_address_map.h"
#include "kernel/objects/object_table_interface.h"

namespace kiv::kernel {

class GuestAddressSpace;
class ITitleWorkspace;
class TitleRuntime;

class KIV_EXPORT ObjectTable final : public IObjectTable, public NonCopyable {
 public:
  static constexpr u32 kHandleBase = 0xF8000000;
  // Slot 0x1FFFFFE gives handle 0xFFFFFFF8, the last that shares no slot with the pseudo-handles.
  static constexpr u32 kMaxSlotCount = 0x1FFFFFF;
  static constexpr u32 kInitialSlotCount = 16384;

  explicit ObjectTable(GuestAddressSpace* address_space);
  ~ObjectTable() override;

  void SetWorkspace(ITitleWorkspace* workspace) noexcept { workspace_ = workspace; }
  void SetRuntime(TitleRuntime* runtime) noexcept;
  GuestAddressSpace* GetAddressSpace() const noexcept { return address_space_; }

  std::expected<u32, Error> Insert(std::unique_ptr<KernelObject> object, InsertParams params) override;
  std::expected<u32, Error> Create(std::unique_ptr<KernelObject> object, u32 attributes, u32 body_size) override;
  ObjectBlock AllocObjectBlock(u32 body_size, ObjectKind kind, bool from_workspace) override;
  std::expected<u32, Error> CreateEvent(bool manual_reset, bool initial_state) override;
  std::expected<u32, Error> InsertHostObject(HostOnlyObject object, InsertParams params) override;
  std::expected<u32, Error> CreateFileObject(std::unique_ptr<filesystem::IFile> file, bool synchronous) override;
  std::expected<u32, Error> DuplicateHandle(u32 handle) override;
  std::expected<u32, Error> CreateHandle(KernelObject* object) override;
  std::expected<void, Error> CloseHandle(u32 handle) override;
  std::expected<void, Error> ReferenceObject(KernelObject* object) override;
  std::expected<void, Error> DereferenceObject(KernelObject* object) override;
  ObjectPin LookupByAddress(u32 body_address) override;
  ObjectPin LookupByHandle(u32 handle) override;
  std::vector<ObjectPin> GetAllObjects() override;
  std::expected<void, Error> AddName(std::string_view name, u32 handle) override;
  std::expected<u32, Error> OpenByName(std::string_view name) override;
  ObjectPin GetOrCreateGuestObject(u32 address, u32 header_type) override;
  void ForgetGuestObject(u32 address) override;

  // Empties the table; each record is destroyed now or by the release of its last pin.
  void Clear();

  // The slot count the table stops growing at (kMaxSlotCount), lowered by tests to reach it.
  void SetSlotLimitForTesting(u32 limit) noexcept { slot_limit_ = limit; }
  u32 GetSlotCount() const;

 private:
  using Exclusive = std::unique_lock<platform::RankedSharedMutex>;

  // Under the exclusive table lock.
  std::expected<u32, Error> AllocateHandleLocked(KernelObject* object);
  KernelObject* DecodeLocked(u32 handle) const noexcept;
  std::unique_ptr<KernelObject> LeaveTableIfUnheldLocked(KernelObject* object);
  void EnterLocked(std::unique_ptr<KernelObject> object, const ObjectBlock& block);
  std::unique_ptr<KernelObject> TakeOutLocked(KernelObject* object);
  bool ContainsLocked(KernelObject* object) const { return objects_.contains(object); }
  // Under the table lock (shared or exclusive), or inside a read section on a record the
  // address map gave.
  [[gnu::always_inline]] static ObjectPin PinLocked(KernelObject* object, u32 handle) noexcept {
    object->references_.fetch_add(1, std::memory_order_relaxed);
    return ObjectPin(object, handle);
  }
  // Destroys records that have left the table, or leaves them to their last pins. A record that
  // had a body address waits first for the read sections that may still be pinning it.
  static void Retire(std::unique_ptr<KernelObject> object) noexcept;
  static void Retire(std::vector<std::unique_ptr<KernelObject>> objects) noexcept;

  // Whether a known object may be taken by address at once: it matches its header (owns its
  // block, or its kind matches the header's type byte) and no re-sync is pending.
  static bool MatchesGuestHeader(const KernelObject& object) noexcept;
  // GetOrCreateGuestObject past its lock-free look-up.
  ObjectPin FindOrAdoptGuestObject(u32 address, u32 header_type);

  // 0xFFFFFFFE as the calling thread's handle (0 off a guest thread), 0xFFFFFFFF as 0.
  static u32 NormaliseHandle(u32 handle) noexcept;

  // Builds the host object of a guest header; null for unsupported types or unreadable headers.
  std::unique_ptr<KernelObject> BuildFromGuestHeader(u32 address, u32 build_type);
  // Reads guest bytes through the range check; false when they cannot be read.
  bool ReadGuest(u32 address, void* out, u32 length) const noexcept;

  GuestAddressSpace* address_space_;
  ITitleWorkspace* workspace_ = nullptr;
  TitleRuntime* runtime_ = nullptr;

  platform::RankedMutex guest_header_lock_{platform::LockRank::kGuestHeaderMap};
  mutable platform::RankedSharedMutex table_lock_{platform::LockRank::kObjectTable};
  platform::RankedMutex name_lock_{platform::LockRank::kObjectNames};

  std::vector<KernelObject*> slots_;
  u32 last_slot_ = 0;
  u32 slot_limit_ = kMaxSlotCount;
  std::unordered_map<KernelObject*, std::unique_ptr<KernelObject>> objects_;
  std::unordered_map<std::string, u32, string::CaseInsensitiveHash, string::CaseInsensitiveEqual> names_;
  GuestAddressMap<KernelObject> by_address_;
};

// The object name of a guest X_OBJECT_ATTRIBUTES (empty for address 0 or an empty name): exactly
// the X_ANSI_STRING's length in bytes, as they are. 0xC0000005 when the records cannot be read.
std::expected<std::string, Error> NameFromAttributes(GuestAddressSpace& address_space, u32 attributes);

}  // namespace kiv::kernel
