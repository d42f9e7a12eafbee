#pragma once
// The kernel's handle table as the other SDK modules and the kernel's own parts see it
// (kiv::kernel::IObjectTable, version 2). Fallible operations carry the NT status of their failure
// in the error (StatusError).
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "kernel/objects/kernel_object.h"
#include "kiv/error.h"
#include "kiv/filesystem.h"
#include "kiv/interface.h"

namespace kiv::kernel {

// The pseudo-handles: the current process and the calling thread.
inline constexpr u32 kCurrentProcessHandle = 0xFFFFFFFF;
inline constexpr u32 kCurrentThreadHandle = 0xFFFFFFFE;

// Header type argument of GetOrCreateGuestObject: build by the header's own type byte.
inline constexpr u32 kAnyHeaderType = 0xFFFFFFFF;

struct InsertParams {
  std::string_view name;  // empty = unnamed
  ObjectBlock block;
};

class IObjectTable : public IInterface {
 public:
  // Takes the object into the table with its first handle. 0xC0000017 when no handle is left; the
  // object (and the block it was given) is then destroyed.
  virtual std::expected<u32, Error> Insert(std::unique_ptr<KernelObject> object, InsertParams params) = 0;
  // Insert with a zeroed system-heap block of `body_size` (0 = none) and the name of the guest
  // X_OBJECT_ATTRIBUTES at `attributes` (0 = none). 0xC0000017 when no block, 0xC0000005 when the
  // attributes cannot be read.
  virtual std::expected<u32, Error> Create(std::unique_ptr<KernelObject> object, u32 attributes, u32 body_size) = 0;
  virtual ObjectBlock AllocObjectBlock(u32 body_size, ObjectKind kind, bool from_workspace) = 0;
  virtual std::expected<u32, Error> CreateEvent(bool manual_reset, bool initial_state) = 0;
  virtual std::expected<u32, Error> InsertHostObject(HostOnlyObject object, InsertParams params) = 0;
  virtual std::expected<u32, Error> CreateFileObject(std::unique_ptr<filesystem::IFile> file, bool synchronous) = 0;
  virtual std::expected<u32, Error> DuplicateHandle(u32 handle) = 0;
  virtual std::expected<u32, Error> CreateHandle(KernelObject* object) = 0;
  virtual std::expected<void, Error> CloseHandle(u32 handle) = 0;
  virtual std::expected<void, Error> ReferenceObject(KernelObject* object) = 0;
  virtual std::expected<void, Error> DereferenceObject(KernelObject* object) = 0;
  virtual ObjectPin LookupByAddress(u32 body_address) = 0;
  virtual ObjectPin LookupByHandle(u32 handle) = 0;
  virtual std::vector<ObjectPin> GetAllObjects() = 0;
  virtual std::expected<void, Error> AddName(std::string_view name, u32 handle) = 0;
  virtual std::expected<u32, Error> OpenByName(std::string_view name) = 0;
  // The object behind a guest X_DISPATCH_HEADER, adopted from the header the first time the
  // address is met; `header_type` is the type to build (kAnyHeaderType: the header's own). Empty
  // when the header cannot be read or its type is not supported.
  virtual ObjectPin GetOrCreateGuestObject(u32 address, u32 header_type) = 0;
  // The title re-initialises the object at `address`: an adopted one is let go, a runtime-created
  // one rebuilds its host state at its next use by address.
  virtual void ForgetGuestObject(u32 address) = 0;
};

}  // namespace kiv::kernel
