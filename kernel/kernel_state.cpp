// The title's kernel state: the object table, the title workspace, the registries, the broadcaster,
// the dispatcher, the XAM module's title attachment and the guest kernel block.
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "kernel/kernel_block.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/workspace_heap.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/guest_stack.h"
#include "kernel/objects/notification_broadcaster.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/thread_registry.h"
#include "kernel/runtime_interfaces.h"
#include "kernel/title_runtime.h"
#include "kiv/xam.h"

namespace kiv::kernel {

// Builds the parts in dependency order: the object table comes first because the registries and
// the broadcaster take its pointer. An error from the XAM attachment or the kernel block returns
// at once and leaves the parts built so far in place.
std::expected<void, Error> TitleState::BuildKernelState() {
  // Destroys an earlier table before the new one is constructed; make_unique alone would have both
  // alive over the same address space for a moment.
  owned_object_table_.reset();
  owned_object_table_ = std::make_unique<ObjectTable>(address_space_);
  object_table_ = owned_object_table_.get();
  object_table_->SetRuntime(&owner_);

  // Runs after the table exists, so the table receives the workspace too, and before
  // AttachXAMTitle, which refuses to go on without one.
  CreateTitleWorkspace(WorkspaceHeap::ResolveSize(0));

  owned_thread_registry_ = std::make_unique<ThreadRegistry>(&owner_, object_table_);
  thread_registry_ = owned_thread_registry_.get();
  CreateModuleRegistry();
  owned_broadcaster_ = std::make_unique<NotificationBroadcaster>(object_table_);
  broadcaster_ = owned_broadcaster_.get();
  owned_dispatcher_ = std::make_unique<Dispatcher>(&owner_);
  dispatcher_ = owned_dispatcher_.get();

  faces_ = std::make_unique<RuntimeInterfaceFaces>(RuntimeInterfaceFaces{
      static_cast<IObjectTable*>(object_table_),
      static_cast<IThreadRegistry*>(thread_registry_),
      ModuleRegistryFace(),
      static_cast<INotificationBroadcaster*>(broadcaster_),
      static_cast<IOverlappedDispatcher*>(dispatcher_),
  });
  // Published before the XAM attachment, so the title's interfaces can already be reached while
  // AttachTitle runs.
  PublishServingTitleState(faces_.get());

  if (auto attached = AttachXAMTitle(); !attached) return attached;

  const u32 block = address_space_->SystemHeapAlloc(kKernelBlockSize, kKernelBlockAlignment, 1);
  if (block == 0) return std::unexpected(Error{6, "the kernel block cannot be allocated", 0xC0000017});
  // Stored as a guest address; the host pointer for the write below is the virtual base plus this
  // value.
  kernel_block_ = block;
  WriteKernelBlock(std::span<u8, kKernelBlockSize>(address_space_->GetVirtualMembase() + block, kKernelBlockSize),
                   block, RoundTLSSlotCount(0), RoundTLSSlotCount(32));
  return {};
}

// Replaces the workspace only if the new one can be created. On failure the old one, if there is
// one, stays in use and the error is only logged, so callers that need a workspace must test
// workspace_.
void TitleState::CreateTitleWorkspace(u32 size) {
  auto created = WorkspaceHeap::Create(*address_space_, size);
  if (!created) {
    log::Write(g_system_log, log::kError, "Cannot commit a {:#x} byte title workspace, keeping {:#x} bytes", size,
               workspace_ ? workspace_->GetSize() : 0u);
    return;
  }
  // The table is moved to the new heap first, since the assignment below destroys the old one and
  // the table would otherwise point at freed memory.
  if (object_table_) object_table_->SetWorkspace(created->get());
  workspace_ = std::move(*created);
}

std::expected<void, Error> TitleState::AttachXAMTitle() {
  std::filesystem::path data_folder = data_folder_;
  if (!data_folder.empty()) {
    // A folder that cannot be made absolute stays as it is rather than failing the load.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(data_folder, error);
    if (!error) data_folder = std::move(absolute);
  }
  KernelServices* services = GetKernelServices();
  xam_lifecycle_ = services ? services->xam_title_lifecycle : nullptr;
  xam_services_ = services ? services->xam_title_services : nullptr;
  // services needs no null test of its own: without a record xam_lifecycle_ is null, and the ||
  // stops before the dereference.
  if (!xam_lifecycle_ || !services->file_system_factory) {
    return std::unexpected(Error{6, "the kivxam module is not loaded, a title cannot launch without it", 0});
  }
  if (!workspace_ || !file_system_) return std::unexpected(Error{6, "the title has no workspace or file system", 0});

  xam::TitleAttachment attachment{
      *this,
      *this,
      *address_space_,
      *workspace_,
      *file_system_,
      *services->file_system_factory,
      address_space_->GetVirtualMembase(),
      data_folder,
  };
  auto attached = xam_lifecycle_->AttachTitle(attachment);
  // The language goes over only once the attachment succeeded.
  if (attached) xam_lifecycle_->SetLanguage(language_);
  return attached;
}

}  // namespace kiv::kernel
