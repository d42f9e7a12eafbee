#pragma once
// The host record of one console kernel object: the host object that does the work (its payload,
// one of the eleven kinds), its place in the object table (name, handles, guest-held references,
// adoption) and its guest body. Records are owned by the object table and held by callers through
// ObjectPin, a counted reference: bit 31 of the count marks a record that has left the table, and
// the release of its last pin destroys it.
#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/types.h"
#include "kernel/memory/checked_guest_byte.h"
#include "kernel/modules/module_object.h"
#include "kernel/objects/event_object.h"
#include "kernel/objects/file_object.h"
#include "kernel/objects/io_completion_object.h"
#include "kernel/objects/mutant_object.h"
#include "kernel/objects/notify_listener_object.h"
#include "kernel/objects/semaphore_object.h"
#include "kernel/objects/symbolic_link_object.h"
#include "kernel/objects/thread_ref.h"
#include "kernel/objects/timer_object.h"
#include "kiv/interface.h"

namespace kiv::kernel {

class GuestAddressSpace;
class ITitleWorkspace;
class ObjectTable;

enum class ObjectKind : u8 {
  kEvent = 0,
  kSemaphore = 1,
  kMutant = 2,
  kTimer = 3,
  kFile = 4,
  kNotifyListener = 5,
  kIOCompletion = 6,
  kSymbolicLink = 7,
  kModule = 8,
  kThread = 9,
  kHostOnly = 10,
};

// A host-only object (kind 10): reached only through its virtual destructor.
using HostOnlyObject = std::unique_ptr<IInterface>;

// The payload alternatives, in kind order: the variant index is the kind.
using ObjectPayload = std::variant<EventObject, SemaphoreObject, MutantObject, TimerObject, std::unique_ptr<FileObject>,
                                   NotifyListenerObject, IOCompletionObject, SymbolicLinkObject,
                                   std::unique_ptr<ModuleObject>, ThreadRef, HostOnlyObject>;

// A guest object block: 16 bytes of header (the object-type record at +8) followed by the body.
struct ObjectBlock {
  u32 body_address = 0;  // 0 = none
  bool valid = false;
  ITitleWorkspace* workspace = nullptr;  // the heap it came from; null for the system heap
};

// A zeroed block of `body_size` + 16 bytes from the workspace (when given) or the system heap, with
// the type record stored at +8; {0, false, null} when no memory is left.
ObjectBlock AllocObjectBlock(GuestAddressSpace& address_space, u32 body_size, u32 type_record,
                             ITitleWorkspace* workspace);
// Frees the block of a body address (nothing for 0) to the heap it came from.
void FreeObjectBlock(GuestAddressSpace& address_space, u32 body_address, ITitleWorkspace* workspace);

class KIV_EXPORT KernelObject : public NonCopyable {
 public:
  static constexpr u32 kDyingBit = 0x8000'0000;

  // A fresh record of payload `T`, built in place from `args`: no name, no handles, not adopted,
  // no guest body, no pins.
  template <typename T, typename... Args>
  static std::unique_ptr<KernelObject> Make(Args&&... args) {
    return std::unique_ptr<KernelObject>(new KernelObject(std::in_place_type<T>, std::forward<Args>(args)...));
  }

  // Frees the guest block when the record owns it, then the payload. Never throws.
  ~KernelObject();

  ObjectKind GetKind() const noexcept { return kind_; }
  // The payload when it is a `T`, else null. Owned-pointer alternatives give the object itself.
  template <typename T>
  T* As() noexcept {
    if constexpr (std::is_same_v<T, FileObject> || std::is_same_v<T, ModuleObject>) {
      auto* owned = std::get_if<std::unique_ptr<T>>(&payload_);
      return owned ? owned->get() : nullptr;
    } else if constexpr (std::is_same_v<T, IInterface>) {
      auto* owned = std::get_if<HostOnlyObject>(&payload_);
      return owned ? owned->get() : nullptr;
    } else {
      return std::get_if<T>(&payload_);
    }
  }

  // Table fields. They change under the object table's lock; read them under it, or through a
  // pin when the caller knows no other thread changes them.
  const std::string& GetName() const noexcept { return name_; }
  const std::vector<u32>& GetHandles() const noexcept { return handles_; }
  bool IsAdopted() const noexcept { return adopted_; }
  u32 GetGuestHeldCount() const noexcept { return guest_held_; }
  u32 GetBodyAddress() const noexcept { return body_address_; }
  bool OwnsBlock() const noexcept { return owns_block_; }
  // Outstanding pins (with the dying bit when the record has left the table).
  u32 GetReferenceCount() const noexcept { return references_.load(std::memory_order_acquire); }

 private:
  friend class ObjectTable;
  friend class ObjectPin;

  template <typename T, typename... Args>
  explicit KernelObject(std::in_place_type_t<T> type, Args&&... args)
      : payload_(type, std::forward<Args>(args)...), kind_(static_cast<ObjectKind>(payload_.index())) {}

  static void Destroy(KernelObject* object) noexcept { delete object; }
  // Sets the dying bit of a record that has left the table; destroys it when no pin is
  // outstanding, else leaves it to the release of the last pin.
  static void Retire(std::unique_ptr<KernelObject> object) noexcept;

  ObjectPayload payload_;
  const ObjectKind kind_;
  std::string name_;
  std::vector<u32> handles_;
  bool adopted_ = false;
  u32 guest_held_ = 0;
  u32 body_address_ = 0;
  bool owns_block_ = false;
  CheckedGuestByte header_type_;  // the type byte of an adopted body, which by-address look-ups test
  std::atomic<bool> resync_{false};
  GuestAddressSpace* address_space_ = nullptr;
  ITitleWorkspace* workspace_ = nullptr;
  std::atomic<u32> references_{0};
  void (*release_)(KernelObject*) noexcept = nullptr;
};

// A counted reference to a record, with the handle it was looked up by (0 by address or adopted).
class KIV_EXPORT ObjectPin {
 public:
  ObjectPin() noexcept = default;
  ObjectPin(ObjectPin&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), handle_(std::exchange(other.handle_, 0)) {}
  ObjectPin& operator=(ObjectPin&& other) noexcept {
    if (this != &other) {
      Release();
      object_ = std::exchange(other.object_, nullptr);
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  ~ObjectPin() { Release(); }

  KernelObject* get() const noexcept { return object_; }
  KernelObject* operator->() const noexcept { return object_; }
  KernelObject& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  u32 handle() const noexcept { return handle_; }

  // Gives up the reference (the pin becomes empty). May destroy the record: never call it while
  // holding the object table's locks or a ranked lock of rank 5 or above.
  void Release() noexcept {
    KernelObject* object = std::exchange(object_, nullptr);
    handle_ = 0;
    if (object && object->references_.fetch_sub(1, std::memory_order_acq_rel) == (KernelObject::kDyingBit | 1)) {
      object->release_(object);
    }
  }

 private:
  friend class ObjectTable;
  // Takes over one reference the caller has already counted.
  ObjectPin(KernelObject* object, u32 handle) noexcept : object_(object), handle_(handle) {}

  KernelObject* object_ = nullptr;
  u32 handle_ = 0;
};

}  // namespace kiv::kernel
