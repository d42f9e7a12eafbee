#pragma once
// The title workspace: one committed region at the top of the low virtual heap (below its system
// range), charged to the title budget and carved into 16-byte-granular blocks for guest object
// bodies. Its bookkeeping lives in host memory (WorkspaceBlockMap).
#include <expected>
#include <memory>
#include <mutex>

#include "base/types.h"
#include "kernel/memory/title_workspace.h"
#include "kernel/memory/workspace_block_map.h"
#include "kiv/error.h"
#include "kiv/interface.h"

namespace kiv::kernel {

class GuestAddressSpace;

class KIV_EXPORT WorkspaceHeap final : public ITitleWorkspace, public NonCopyable {
 public:
  class Key {
    friend class WorkspaceHeap;
    Key() = default;
  };

  // The region size for a requested size: 0 gives 0x60000, up to 0x40000 gives 0x40000, more is
  // rounded up to a multiple of 0x4000.
  static u32 ResolveSize(u32 requested) noexcept;

  // Commits `size` bytes read-write at the top of the 0x00000000 heap below its system range.
  // StatusError(0xC0000017) when the heap cannot give them.
  static std::expected<std::unique_ptr<WorkspaceHeap>, Error> Create(GuestAddressSpace& space, u32 size);

  WorkspaceHeap(Key, GuestAddressSpace& space, u32 base, u32 size);
  ~WorkspaceHeap() override;

  std::expected<u32, Error> Allocate(u32 size, bool zero) override;
  void Free(u32 address) override;

  u32 GetBase() const noexcept { return base_; }
  u32 GetSize() const noexcept { return size_; }
  u32 GetAllocated() const;

 private:
  GuestAddressSpace& space_;
  u32 base_;
  u32 size_;
  std::unique_ptr<WorkspaceBlockMap> blocks_;
  mutable std::mutex mutex_;
};

}  // namespace kiv::kernel
