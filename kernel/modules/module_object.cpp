/*
 * Loads guest modules, fills the loader entry that titles read, and hands out the addresses of a
 * module's exports. LoadFromFile maps or reads the file and LoadFromMemory picks XEX or ELF by its
 * magic; an XEX comes back pending, so that a patch can be applied before ContinueXEX places the
 * image and fills the entry. Export look-ups go through thunk caches keyed by calling module,
 * which share one mutex with the variable map and the timer. Section and title queries read the
 * parsed XEX image, while the guest-address form of the header query reads the copy in guest
 * memory.
 */
#include "kernel/modules/module_object.h"

#include <cstring>
#include <utility>

#include "base/endian.h"
#include "base/log.h"
#include "base/status.h"
#include "base/string/case_fold.h"
#include "base/string/path.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guest_range.h"
#include "kernel/modules/elf_module.h"
#include "kernel/modules/export_tables.h"
#include "kernel/modules/function_dispatcher.h"
#include "kernel/modules/xex_header_queries.h"
#include "kernel/modules/xex_module.h"
#include "kernel/objects/kernel_object.h"
#include "kernel/objects/object_table.h"
#include "kernel/title_runtime.h"
#include "kiv/filesystem.h"

namespace kiv::kernel {
namespace {

constexpr u32 kStatusUnsuccessful = 0xC0000001;
constexpr u32 kStatusNoSuchFile = 0xC0000002;
constexpr u32 kStatusNotFound = 0xC0000225;
constexpr u32 kStatusPending = 0x103;
constexpr u32 kElfMagic = 0x7F454C46;
constexpr u32 kXex1Magic = 0x58455831;
constexpr u32 kXex2Magic = 0x58455832;
constexpr u32 kElfDefaultStackSize = 0x100000;
// Open an existing file for reading.
constexpr filesystem::FileOpenRequest kReadOptions{1, 0x80000000, false, false};

GuestAddressSpace* SpaceOf(TitleRuntime& runtime) { return runtime.GetState().GetAddressSpace(); }

}  // namespace

ModuleObject::ModuleObject(TitleRuntime& runtime, ModuleType type) : runtime_(runtime), type_(type) {
  // Without an address space, or when the allocation fails, loader_entry_ stays 0; the steps that
  // write or free the entry test for that.
  if (GuestAddressSpace* space = SpaceOf(runtime)) loader_entry_ = space->SystemHeapAlloc(kLoaderEntrySize, 32, 1);
}

ModuleObject::~ModuleObject() {
  // The timer writes into the module's variables: it stops before anything else goes.
  SetKernelTimer(nullptr);
  // Has an effect on an XEX only; for an ELF, Unload returns a failure status that is of no
  // interest here, and the image goes with guest_module_ below.
  if (type_ == ModuleType::kUser) Unload();
  if (GuestAddressSpace* space = SpaceOf(runtime_)) {
    // The header copy goes with its module, a temporary patch module's too.
    if (header_copy_) space->SystemHeapFree(header_copy_, nullptr);
    if (loader_entry_) space->SystemHeapFree(loader_entry_, nullptr);
  }
  guest_module_.reset();
}

u32 ModuleObject::CreateModule(TitleRuntime& runtime, ModuleType type) {
  ObjectTable* table = runtime.GetState().GetObjectTable();
  if (!table) return 0;
  auto object = KernelObject::Make<std::unique_ptr<ModuleObject>>(std::make_unique<ModuleObject>(runtime, type));
  const std::expected<u32, Error> handle = table->Insert(std::move(object), {});
  if (!handle) return 0;
  // Insert has taken the object over, so it is reached again through its handle, and the pin holds
  // it while the handle is recorded in the object and in its loader entry.
  const ObjectPin pin = table->LookupByHandle(*handle);
  if (ModuleObject* module = pin ? pin->As<ModuleObject>() : nullptr) {
    module->own_handle_ = *handle;
    if (module->loader_entry_) {
      StoreBE<u32>(SpaceOf(runtime)->GetVirtualMembase() + module->loader_entry_ + kEntryHandleOffset, *handle);
    }
  }
  return *handle;
}

u32 ModuleObject::CreateKernelModule(TitleRuntime& runtime, std::string_view path) {
  const u32 handle = CreateModule(runtime, ModuleType::kKernel);
  if (!handle) return 0;
  const ObjectPin pin = runtime.GetState().GetObjectTable()->LookupByHandle(handle);
  if (ModuleObject* module = pin ? pin->As<ModuleObject>() : nullptr) module->SetPath(path);
  return handle;
}

u32 ModuleObject::CreateUserModule(TitleRuntime& runtime) { return CreateModule(runtime, ModuleType::kUser); }

u32 ModuleObject::HandleFromHModule(const void* entry) noexcept {
  return LoadBE<u32>(static_cast<const u8*>(entry) + kEntryHandleOffset);
}

u32 ModuleObject::FromHModule(TitleRuntime& runtime, const void* entry) {
  ObjectTable* table = runtime.GetState().GetObjectTable();
  if (!table || !entry) return 0;
  const u32 handle = HandleFromHModule(entry);
  // The handle word lies in guest memory and may hold anything, so it counts only if the table
  // maps it to a ModuleObject.
  const ObjectPin pin = table->LookupByHandle(handle);
  return pin && pin->As<ModuleObject>() ? handle : 0;
}

u32 ModuleObject::GetOptHeader(const GuestAddressSpace* space, const void* header, XEXHeaderKey key, u32* out) {
  *out = 0;
  KernelServices* services = GetKernelServices();
  if (!space || !header || !services || !services->file_system_factory) return kStatusUnsuccessful;
  const u8* host = static_cast<const u8*>(header);
  const u8* membase = space->GetVirtualMembase();
  // Guest addresses have 32 bits: the header must start at membase or less than 4 GiB above it, or
  // the cast below would cut the offset short.
  if (host < membase || host - membase > 0xFFFFFFFFll) return kStatusUnsuccessful;
  const u32 address = static_cast<u32>(host - membase);
  // Checked in two steps: the first 24 bytes must be readable before the length at offset 8 can be
  // fetched, and only then can the whole header be checked against that length.
  const auto fixed = CheckGuestRange(*space, address, 24, GuestAccess::kRead);
  if (!fixed) return kStatusUnsuccessful;
  const auto bytes = CheckGuestRange(*space, address, LoadBE<u32>(fixed->data() + 8), GuestAccess::kRead);
  if (!bytes) return kStatusUnsuccessful;
  return ResolveXEXOptHeaderAddress(*services->file_system_factory, *bytes, address, key, out);
}

u32 ModuleObject::LoadFromFile(std::string_view path) {
  filesystem::IFileSystem* files = runtime_.GetState().GetFileSystem();
  if (!files) {
    log::Write(g_system_log, log::kError, "File {} was not found", path);
    return kStatusNoSuchFile;
  }
  const std::expected<filesystem::FileStat, Error> stat = files->Stat(path);
  if (!stat) {
    log::Write(g_system_log, log::kError, "File {} was not found", path);
    return ToXStatus(stat.error(), kStatusNoSuchFile);
  }
  // Must come before the load: LoadFromMemory passes name_ and path_ to the image loaders, and
  // ApplyPatchFile derives the patch's path from path_.
  SetPath(stat->path);
  std::expected<filesystem::FileOpenResult, Error> opened = files->OpenFile(path, kReadOptions);
  if (!opened) return ToXStatus(opened.error(), kStatusNoSuchFile);
  if (!opened->file) return kStatusNoSuchFile;

  u32 status;
  // The file is closed and the fallback buffer is gone before ContinueXEX runs, so a loader must
  // not keep pointers into the bytes it is given here.
  if (const std::optional<std::span<const u8>> view = opened->file->MapView()) {
    status = LoadFromMemory(view->data(), view->size());
  } else {
    std::vector<u8> bytes(static_cast<size_t>(stat->size), 0);
    const std::expected<size_t, Error> read = opened->file->Read(bytes, 0);
    if (!read) return ToXStatus(read.error(), kStatusNoSuchFile);
    status = LoadFromMemory(bytes.data(), bytes.size());
  }
  opened->file.reset();
  // An ELF leaves here with 0, already complete, and failures leave with their own status; only an
  // XEX is pending and goes on.
  if (status != kStatusPending) return status;

  // The patch has to be applied between Load and ContinueXEX, because the latter places the image
  // and copies the header as they stand at that moment.
  if (const u32 patched = ApplyPatchFile(); patched != 0) return patched;
  return ContinueXEX();
}

u32 ModuleObject::ApplyPatchFile() {
  filesystem::IFileSystem* files = runtime_.GetState().GetFileSystem();
  // For "game:\default.xex" this gives "game:\default.xexp".
  const std::string patch_path = path_ + "p";
  if (!files || !files->Stat(patch_path)) return 0;
  log::Write(g_system_log, log::kDetail, "Loading XEX patch from {}", patch_path);
  // The patch is a module of its own only while it is applied; it owns no guest memory.
  ModuleObject patch(runtime_, ModuleType::kUser);
  // Takes the same route as any module file, so it also looks for a patch of the patch
  // ("default.xexpp") and ends with the patch module's own ContinueXEX.
  if (const u32 status = patch.LoadFromFile(patch_path); status != 0) {
    log::Write(g_system_log, log::kError, "Failed to load XEX patch, status {}", status);
    return kStatusUnsuccessful;
  }
  XEXModule* patch_xex = patch.GetXEX();
  XEXModule* target = GetXEX();
  const u32 result = patch_xex && target ? static_cast<u32>(patch_xex->ApplyPatch(target)) : kStatusUnsuccessful;
  if (result != 0) {
    log::Write(g_system_log, log::kError, "Failed to apply XEX patch, status {}", result);
    return kStatusUnsuccessful;
  }
  return 0;
}

u32 ModuleObject::LoadFromMemory(const void* data, size_t size) {
  // Read big-endian, so the bytes 7F 45 4C 46 give 0x7F454C46 on any host. Input shorter than four
  // bytes gives 0, which matches no magic and ends as an unknown one.
  const u32 magic = size >= 4 ? LoadBE<u32>(data) : 0;
  if (magic == kXex1Magic || magic == kXex2Magic) {
    image_kind_ = ModuleImageKind::kXEX;
    auto xex = std::make_unique<XEXModule>(runtime_.GetState().GetFunctionDispatcher(), runtime_);
    if (!xex->Load(name_, path_, data, size)) {
      xex->Unload();
      return kStatusUnsuccessful;
    }
    // Assigned only after a successful load: when the load of a fresh module fails, image_kind_
    // already says XEX, but GetXEX still returns null.
    guest_module_ = std::move(xex);
    return kStatusPending;
  }
  if (magic == kElfMagic) {
    image_kind_ = ModuleImageKind::kELF;
    auto elf = std::make_unique<ELFModule>(runtime_.GetState().GetFunctionDispatcher());
    if (!elf->Load(name_, path_, data, size)) return kStatusUnsuccessful;
    // An ELF never passes through ContinueXEX, so its entry point and stack size are set here.
    entry_point_ = elf->GetEntryPoint();
    default_stack_size_ = kElfDefaultStackSize;
    is_dll_ = false;
    guest_module_ = std::move(elf);
    return 0;
  }
  log::Write(g_system_log, log::kError, "Unknown module magic {:08X}", magic);
  return kStatusNoSuchFile;
}

u32 ModuleObject::ContinueXEX() {
  XEXModule* xex = GetXEX();
  if (!xex) return kStatusUnsuccessful;
  // A non-zero header copy doubles as the mark of a finished continuation, so a repeated call
  // neither places the image again nor leaks a second copy.
  if (header_copy_) return 0;
  GuestAddressSpace* space = SpaceOf(runtime_);
  if (!xex->LoadContinue() || !space || !xex->GetImage()) return kStatusUnsuccessful;
  const filesystem::IXEXImage& image = *xex->GetImage();
  const filesystem::XEXDataInfo info = image.GetDataInfo();
  header_copy_ = space->SystemHeapAlloc(info.header_length, 32, 1);
  if (!header_copy_) return kStatusUnsuccessful;
  // Kept on the host side because GetOptHeaderGuestAddress must bound its reads by a length that
  // the guest cannot alter.
  header_copy_size_ = info.header_length;
  std::memcpy(space->GetVirtualMembase() + header_copy_, info.header, info.header_length);
  // Both optional headers may be absent; the members then keep their earlier values, 0 in a fresh
  // module.
  if (auto entry = image.GetOptHeaderValue(static_cast<u32>(XEXHeaderKey::kEntryPoint))) entry_point_ = *entry;
  if (auto stack = image.GetOptHeaderValue(static_cast<u32>(XEXHeaderKey::kDefaultStackSize))) default_stack_size_ = *stack;
  // Bit 0x8 of the big-endian word at offset 4 marks a DLL: 0x9 gives true, 0x1 gives false.
  is_dll_ = (LoadBE<u32>(info.header + 4) & 0x8) != 0;
  if (loader_entry_) {
    // The fields are stored big-endian, as the guest reads them, and pointers among them are guest
    // addresses, not host ones. The handle that CreateModule wrote at offset 72 is left alone.
    u8* entry = space->GetVirtualMembase() + loader_entry_;
    StoreBE<u32>(entry + 24, 0);
    StoreBE<u32>(entry + kEntryHeaderOffset, header_copy_);
    StoreBE<u32>(entry + kEntryImageSizeOffset, image.GetLoaderInfo().image_size);
    StoreBE<u32>(entry + kEntryBaseOffset, xex->GetBaseAddress());
    StoreBE<u32>(entry + kEntryEntryPointOffset, entry_point_);
    StoreBE<u16>(entry + kEntryLoadCountOffset, 1);
  }
  return 0;
}

u32 ModuleObject::Unload() {
  if (image_kind_ != ModuleImageKind::kXEX) return kStatusUnsuccessful;
  // An image that is already unloaded is skipped and still gives 0, so the destructor may call
  // this after an explicit Unload.
  if (XEXModule* xex = GetXEX(); xex && xex->IsLoaded()) xex->Unload();
  return 0;
}

XEXModule* ModuleObject::GetXEX() noexcept {
  // The kind is what makes the cast valid: LoadFromMemory stores an XEXModule only together with
  // kXEX. Kernel and ELF modules give null, which callers must test.
  return image_kind_ == ModuleImageKind::kXEX ? static_cast<XEXModule*>(guest_module_.get()) : nullptr;
}

const XEXModule* ModuleObject::GetXEX() const noexcept {
  return image_kind_ == ModuleImageKind::kXEX ? static_cast<const XEXModule*>(guest_module_.get()) : nullptr;
}

void ModuleObject::SetPath(std::string_view path) {
  path_ = path;
  name_ = string::utf8_find_base_name_from_path(path, '\\');
}

// A module at "xe:\xbdm.xex" answers to "xbdm.xex", "XBDM" and the full path, but not to
// "xe:\xbdm".
bool ModuleObject::IsNamed(std::string_view name) const {
  return string::utf8_equal_case(name, string::utf8_find_name_from_path(path_, '\\')) ||
         string::utf8_equal_case(name, name_) || string::utf8_equal_case(name, path_);
}

u32 ModuleObject::GetExportAddress(u16 ordinal, u32 caller_address) {
  if (type_ == ModuleType::kKernel) return GetKernelExportAddress(ordinal, caller_address);
  const XEXModule* xex = GetXEX();
  const u32 address = xex ? xex->GetExportAddress(ordinal) : 0;
  // A caller address of 0 asks for the plain guest address of the export, without a thunk.
  if (address == 0 || caller_address == 0) return address;
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  ppc::PPCFunc* function = dispatcher ? dispatcher->GetFunction(address) : nullptr;
  // Data, or code that was not translated: the address itself.
  if (!function) return address;
  // Held across both the look-up and the allocation, so two threads asking for the same export
  // cannot each allocate a thunk for it.
  std::lock_guard lock(thunk_mutex_);
  // The key holds the base of the calling module, not the call site: callers at 0x82010000 and
  // 0x82020000 in a module based at 0x82000000 share one thunk per ordinal.
  const ThunkKey key{dispatcher->FindCallerModuleBase(caller_address), ordinal};
  if (const auto cached = user_thunks_.find(key); cached != user_thunks_.end()) return cached->second;
  const u32 thunk = dispatcher->AllocateThunk(function, caller_address);
  // A failed allocation is not cached, so the next call tries again.
  if (thunk) user_thunks_.emplace(key, thunk);
  return thunk;
}

u32 ModuleObject::GetKernelExportAddress(u16 ordinal, u32 caller_address) {
  // The export table is chosen by the module's name, so SetPath must have run first; a name
  // without a table ends like an unknown ordinal, with 0.
  const std::optional<ExportModule> module = ModuleFromName(name_);
  const ExportEntry* entry = module ? FindByOrdinal(*module, ordinal) : nullptr;
  if (!entry) {
    log::Write(g_system_log, log::kDetail, "GetProcAddressByOrdinal: ordinal {:04X} not found in {}", ordinal, name_);
    return 0;
  }
  std::lock_guard lock(thunk_mutex_);
  // Variables need no thunk: the caller gets the address registered through SetVariableAddress, or
  // 0 when none was registered for the ordinal.
  if (!entry->IsFunction()) {
    const auto found = kernel_.variables.find(ordinal);
    const u32 address = found != kernel_.variables.end() ? found->second : 0;
    log::Write(g_system_log, log::kDetail, "GetProcAddressByOrdinal: {} ({:04X}) -> variable at {:08X}", entry->name,
               ordinal, address);
    return address;
  }
  FunctionDispatcher* dispatcher = runtime_.GetState().GetFunctionDispatcher();
  const ThunkKey key{dispatcher ? dispatcher->FindCallerModuleBase(caller_address) : 0, ordinal};
  if (const auto cached = kernel_.thunks.find(key); cached != kernel_.thunks.end()) {
    log::Write(g_system_log, log::kDetail, "GetProcAddressByOrdinal: {} ({:04X}) in {} -> cached thunk {:08X}",
               entry->name, ordinal, name_, cached->second);
    return cached->second;
  }
  // The entry holds a host function, so unlike in a user module there is no plain guest address to
  // fall back on: without a thunk the result is 0.
  const u32 thunk = dispatcher ? dispatcher->AllocateThunk(entry->function, caller_address) : 0;
  if (!thunk) {
    log::Write(g_system_log, log::kWarning, "GetProcAddressByOrdinal: function {} ({:04X}) in {} - no thunk available",
               entry->name, ordinal, name_);
    return 0;
  }
  kernel_.thunks.emplace(key, thunk);
  log::Write(g_system_log, log::kDetail, "GetProcAddressByOrdinal: {} ({:04X}) in {} -> thunk at {:08X}", entry->name,
             ordinal, name_, thunk);
  return thunk;
}

u32 ModuleObject::GetExportAddress(std::string_view name) const {
  if (type_ == ModuleType::kKernel) {
    log::Write(g_system_log, log::kError, "GetExportAddress by name is not implemented for kernel modules");
    return 0;
  }
  const XEXModule* xex = GetXEX();
  return xex ? xex->GetExportAddress(name) : 0;
}

void ModuleObject::InvalidateThunkCache(u32 start, u32 end) {
  std::lock_guard lock(thunk_mutex_);
  // Tests the thunk's address, not the key: for the range 0x1000 to 0x2000 a thunk at 0x1000 is
  // dropped and one at 0x2000 stays. A stale entry left behind would be handed to the next module
  // loaded at the same base.
  const auto in_range = [&](const auto& item) { return item.second >= start && item.second < end; };
  std::erase_if(kernel_.thunks, in_range);
  std::erase_if(user_thunks_, in_range);
}

void ModuleObject::SetVariableAddress(u16 ordinal, u32 address) {
  std::lock_guard lock(thunk_mutex_);
  // A second call for the same ordinal replaces the address.
  kernel_.variables[ordinal] = address;
}

u32 ModuleObject::GetVariableAddress(u16 ordinal) const {
  std::lock_guard lock(thunk_mutex_);
  const auto found = kernel_.variables.find(ordinal);
  return found != kernel_.variables.end() ? found->second : 0;
}

void ModuleObject::SetKernelTimer(std::unique_ptr<platform::HighResolutionTimer> timer) {
  std::unique_ptr<platform::HighResolutionTimer> previous;
  {
    std::lock_guard lock(thunk_mutex_);
    // Only the swap happens under the lock. A callback that needs thunk_mutex_ could otherwise
    // wait for this thread while this thread waits for the callback.
    previous = std::exchange(kernel_.timer, std::move(timer));
  }
  // Disarming waits for a running callback: never under the module's lock.
  previous.reset();
}

u32 ModuleObject::GetSection(std::string_view name, u32* address, u32* size) const {
  if (type_ == ModuleType::kKernel) return kStatusUnsuccessful;
  const XEXModule* xex = GetXEX();
  // A user module without an XEX image, an ELF for instance, reports "not found", whereas a kernel
  // module reports plain failure above.
  return xex && xex->GetImage() ? FindXEXResource(*xex->GetImage(), name, address, size) : kStatusNotFound;
}

u32 ModuleObject::GetTitleID() const {
  // Kernel and ELF modules have no XEX, so their title ID is 0.
  const XEXModule* xex = GetXEX();
  return xex && xex->GetImage() ? ReadXEXTitleID(*xex->GetImage()) : 0;
}

std::vector<u32> ModuleObject::GetAlternateTitleIDs() const {
  const XEXModule* xex = GetXEX();
  if (!xex || !xex->GetImage()) return {};
  const std::span<const u32> ids = xex->GetImage()->GetAlternateTitleIDs();
  // Copied out, so the result does not depend on the image staying loaded.
  return {ids.begin(), ids.end()};
}

u32 ModuleObject::GetOptHeader(XEXHeaderKey key, void** out) const {
  const XEXModule* xex = GetXEX();
  return xex && xex->GetImage() ? ReadXEXOptHeader(*xex->GetImage(), key, out) : kStatusUnsuccessful;
}

u32 ModuleObject::GetOptHeaderGuestAddress(XEXHeaderKey key, u32* out) const {
  *out = 0;
  GuestAddressSpace* space = SpaceOf(runtime_);
  KernelServices* services = GetKernelServices();
  // The header copy exists only after ContinueXEX, so an XEX that is still pending fails here.
  if (image_kind_ != ModuleImageKind::kXEX || !space || !services || !services->file_system_factory || !header_copy_) {
    return kStatusUnsuccessful;
  }
  // The copy's own size: the length word at its offset 8 is guest-writable.
  const std::span<const u8> header(space->GetVirtualMembase() + header_copy_, header_copy_size_);
  return ResolveXEXOptHeaderAddress(*services->file_system_factory, header, header_copy_, key, out);
}

}  // namespace kiv::kernel
