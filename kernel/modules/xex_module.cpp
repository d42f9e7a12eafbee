/*
 * Brings a XEX image from file bytes into guest memory and answers look-ups in it. Load parses the
 * headers, claims the address range and decodes into the host buffer pending_. ApplyPatch, called
 * on a patch module, changes a target's headers, range and buffer, so it has to run between the
 * target's Load and LoadContinue. LoadContinue copies the buffer to guest memory, frees it, binds
 * imports and sets page protection. Import slots and export tables are reached through ImageBytes,
 * which keeps accesses inside the image. Unload releases only ranges that the module allocated
 * itself.
 */
#include "kernel/modules/xex_module.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/log.h"
#include "base/status.h"
#include "base/string/path.h"
#include "kernel/kernel_services.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/base_heap.h"
#include "kernel/memory/guest_range.h"
#include "kernel/memory/heap_types.h"
#include "kernel/modules/export_tables.h"
#include "kernel/modules/module_object.h"
#include "kernel/modules/module_registry.h"
#include "kernel/objects/object_table.h"
#include "kernel/settings.h"
#include "kernel/title_runtime.h"

namespace kiv::kernel {
namespace {

constexpr u32 kKeyFileFormatInfo = 0x000003FF;
constexpr u32 kKeyEntryPoint = 0x00010100;
constexpr u32 kKeyImageBaseAddress = 0x00010201;
constexpr u32 kKeyPEExportDirectory = 0x00E10402;
constexpr u32 kPEExportDirectorySize = 40;
constexpr u32 kKeyDeltaPatchDescriptor = 0x000005FF;

// Null when the kernel services or their factory are not there; Load and LoadContinue then fail.
filesystem::IFileSystemFactory* Factory() {
  KernelServices* services = GetKernelServices();
  return services ? services->file_system_factory : nullptr;
}

bool WritableCodeSegments() { return GetRuntimeSettings().writable_code_segments.Get(); }

// The PE export directory is little-endian.
u32 LoadLittle(const u8* bytes) {
  u32 value;
  // Copying the bytes allows any alignment. The value comes out right on a little-endian host.
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// The sum is formed in 64 bits so that adding the page size cannot wrap. 0x12345 with 4 KiB pages
// gives 0x13000. The page size must not be 0.
u32 RoundUp(u32 value, u32 page) { return static_cast<u32>((u64{value} + page - 1) / page * page); }

}  // namespace

XEXModule::XEXModule(FunctionDispatcher* dispatcher, TitleRuntime& runtime) : GuestModule(dispatcher), runtime_(runtime) {}

XEXModule::~XEXModule() = default;

bool XEXModule::Load(std::string_view name, std::string_view path, const void* data, size_t size) {
  filesystem::IFileSystemFactory* factory = Factory();
  if (!factory || !address_space_) return false;
  auto opened = factory->OpenXEXImage({static_cast<const u8*>(data), size});
  if (!opened) return false;
  // Set before the later steps that can fail, so that Unload still does its work after a failed
  // load.
  loaded_ = true;
  image_ = std::move(*opened);
  const std::optional<u32> base = image_->GetOptHeaderValue(kKeyImageBaseAddress);
  base_address_ = base ? *base : image_->GetLoaderInfo().load_address;
  name_ = name;
  path_ = path;
  // A patch gets no guest range and no decoded buffer; ApplyPatch works from its image_ alone.
  if (image_->IsPatch()) return true;

  const filesystem::XEXDataInfo info = image_->GetDataInfo();
  const u8* format = image_->FindOptHeader(kKeyFileFormatInfo);
  // The compression type read below is the two bytes at offset 6, so eight bytes must lie inside
  // the header.
  if (!format || format + 8 > info.header + info.header_length) {
    log::Write(g_system_log, log::kError, "XEX has no file format header");
    return false;
  }
  BaseHeap* heap = address_space_->LookupHeap(base_address_);
  const u32 compression = LoadBE<u16>(format + 6);
  // A compressed image takes its size from the page descriptors. An uncompressed one is whatever
  // follows the header: a file of 0x5000 bytes with a header of 0x1000 gives 0x4000, and a file no
  // longer than its header gives 0.
  const u32 image_size = compression != 0 ? PageImageSize()
                         : size > info.header_length ? static_cast<u32>(std::min<size_t>(size - info.header_length, 0xFFFFFFFF))
                                                     : 0;
  HeapAllocation region{};
  // The page-rounded image must fit into a single region whose state is 0. Otherwise the load is
  // refused before anything is allocated, and owns_range_ stays unset.
  if (!heap || !heap->QueryRegionInfo(base_address_, &region) || region.state != 0 ||
      region.region_size < RoundUp(image_size, heap->GetPageSize())) {
    log::Write(g_system_log, log::kError,
               "XEX image range {:08X}-{:08X} is in use, the module holding it must be unloaded first.", base_address_,
               base_address_ + image_size);
    return false;
  }
  // The whole range starts out read-write because LoadContinue still has to copy the image and
  // fill import slots; it narrows the protection afterwards.
  if (!heap->AllocFixed(base_address_, image_size, 4096, kAllocReserve | kAllocCommit,
                        kProtectRead | kProtectWrite | kProtectNoCache)) {
    log::Write(g_system_log, log::kError, "Unable to allocate XEX memory at {:08X} with size {:08X}.", base_address_,
               image_size);
    return false;
  }
  // From here on Unload has to release the base, even if the decoding below fails.
  owns_range_ = true;
  // Decoding goes to this host buffer and guest memory stays unfilled until LoadContinue, so a
  // patch works on the decoded image before the guest can see it.
  pending_.assign(image_size, 0);
  if (auto decoded = image_->Decode({static_cast<const u8*>(data), size}, pending_); !decoded) {
    log::Write(g_system_log, log::kError, "XEX load failed, tried both encryption keys, {}", ErrorText(decoded.error()));
    return false;
  }
  if (image_->GetKeyKind() != 0) {
    log::Write(g_system_log, log::kWarning, "XEX decoded with a non retail key ({})", image_->GetKeyKind());
  }
  return true;
}

// Called on the patch; the module that changes is the target. Returns 0 on success, 1 when this
// module is no patch, 2 when the target is not loaded or its headers cannot be patched, 6 when the
// growth cannot be allocated and 9 when the delta fails. The target's headers are already replaced
// when 6 or 9 comes back, and they are not rolled back.
int XEXModule::ApplyPatch(XEXModule* target) {
  if (!image_ || !image_->IsPatch()) return 1;
  if (!target || !target->image_ || !target->address_space_) return 2;
  // Must be read before image_ is replaced, because GetImageSize takes it from the current
  // headers.
  const u32 old_size = target->GetImageSize();
  auto patched = target->image_->PatchHeaders(*image_);
  if (!patched) {
    log::Write(g_system_log, log::kError, "XEX header patch failed, {}", ErrorText(patched.error()));
    return 2;
  }
  target->image_ = std::move(*patched);
  const u32 new_size = target->GetImageSize();
  const u32 base = target->base_address_;
  BaseHeap* heap = target->address_space_->LookupHeap(base);
  const u32 page = heap ? heap->GetPageSize() : 4096;
  // The pages past the old image's last page; the old range already covers that page.
  const u32 old_end = RoundUp(old_size, page);
  // With 64 KiB pages, growth from 0x18000 to 0x1C000 bytes stays below 0x20000 and allocates
  // nothing. Growth to 0x28000 allocates 0x10000 bytes at base + 0x20000.
  const u32 new_end = RoundUp(new_size, page);
  if (new_end > old_end &&
      (!heap || !heap->AllocFixed(base + old_end, new_end - old_end, 4096, kAllocReserve | kAllocCommit,
                                  kProtectRead | kProtectWrite | kProtectNoCache))) {
    log::Write(g_system_log, log::kError, "Unable to allocate XEX memory at {:08X} with size {:08X}.", base + old_size,
               new_size - old_size);
    return 6;
  }
  // The growth is a region of its own: the image's release at its base does not reach it.
  if (new_end > old_end) target->patch_growth_address_ = base + old_end;
  // While the delta runs the buffer has the larger of both sizes, so neither old nor new bytes are
  // cut off. It takes the new size only afterwards.
  target->pending_.resize(std::max(old_size, new_size), 0);
  if (auto applied = target->image_->ApplyDelta(*image_, target->pending_); !applied) {
    log::Write(g_system_log, log::kError, "XEX patch application failed, {}", ErrorText(applied.error()));
    return 9;
  }
  target->pending_.resize(new_size, 0);
  // A failed decommit is logged but does not fail the patch, since the image itself is complete by
  // now.
  if (new_end < old_end && (!heap || !heap->Decommit(base + new_end, old_end - new_end))) {
    log::Write(g_system_log, log::kError, "Unable to decommit XEX memory at {:08X} with size {:08X}.", base + new_size,
               old_size - new_size);
  }
  // The versions serve only the log line; without a usable descriptor both print as 0.0.0.0.
  u32 new_version = 0, base_version = 0;
  const filesystem::XEXDataInfo info = image_->GetDataInfo();
  if (const u8* descriptor = image_->FindOptHeader(kKeyDeltaPatchDescriptor);
      descriptor && descriptor >= info.header && descriptor + 12 <= info.header + info.header_length) {
    new_version = LoadBE<u32>(descriptor + 4);
    base_version = LoadBE<u32>(descriptor + 8);
  }
  // A version packs 4 bits of major, 4 of minor, 16 of build and 8 of revision: 0x20123405 reads
  // as 2.0.4660.5.
  const auto major = [](u32 v) { return v >> 28; };
  const auto minor = [](u32 v) { return (v >> 24) & 0xF; };
  const auto build = [](u32 v) { return (v >> 8) & 0xFFFF; };
  const auto revision = [](u32 v) { return v & 0xFF; };
  log::Write(g_system_log, log::kNotice,
             "XEX patch applied successfully, base version {}.{}.{}.{}, new version {}.{}.{}.{}", major(base_version),
             minor(base_version), build(base_version), revision(base_version), major(new_version), minor(new_version),
             build(new_version), revision(new_version));
  return 0;
}

bool XEXModule::LoadContinue() {
  if (continued_) return true;
  // Set before the work, so the steps below run at most once; rebasing the sections twice would
  // spoil their addresses. Only the first call reports a failure, later ones return true.
  continued_ = true;
  if (!image_ || image_->IsPatch()) return true;
  filesystem::IFileSystemFactory* factory = Factory();
  if (!factory) return false;
  // The buffer and the loader information can differ in size, so parsing and copying keep to the
  // smaller.
  const u32 length = static_cast<u32>(std::min<u64>(pending_.size(), image_->GetLoaderInfo().image_size));
  auto pe = factory->ReadPEInfo({pending_.data(), length});
  if (!pe) {
    log::Write(g_system_log, log::kError, "Failed to load XEX PE headers, {}", ErrorText(pe.error()));
    return false;
  }
  pe_ = std::move(*pe);
  // Only bytes from copy_offset on are copied. If that range is not readable in full, ImageBytes
  // returns an empty span and the copy is skipped.
  if (pe_.copy_offset < length) {
    const std::span<u8> target = ImageBytes(base_address_ + pe_.copy_offset, length - pe_.copy_offset);
    if (!target.empty()) std::memcpy(target.data(), pending_.data() + pe_.copy_offset, target.size());
  }
  // Swapping with an empty vector frees the storage, which clear() would not promise. After this
  // there is no buffer left for a patch to work on.
  std::vector<u8>().swap(pending_);
  // Section addresses are offsets from the base until here; PopulateBinaryData needs them as guest
  // addresses.
  for (filesystem::PESection& section : pe_.sections) section.address += base_address_;
  // Import slots are written while the range is still read-write, since the loop below may make
  // the pages that hold them read-only.
  for (const filesystem::XEXImportLibrary& library : image_->GetImportLibraries()) SetupLibraryImports(library.name, library);

  if (BaseHeap* heap = address_space_->LookupHeap(base_address_)) {
    const u32 page = heap->GetPageSize();
    const u32 code_protect = WritableCodeSegments() ? kProtectRead | kProtectWrite : kProtectRead;
    // Descriptors reach no further than the image's allocations: pages past them belong to others.
    const u64 image_end = AllocatedImageEnd(*heap);
    // Counts pages, not descriptors. With 64 KiB pages and a base of 0x82000000, descriptors of 2
    // and 3 pages begin at 0x82000000 and 0x82020000.
    u64 index = 0;
    for (const filesystem::XEXPageDescriptor& descriptor : image_->GetLoaderInfo().page_descriptors) {
      const u64 address = base_address_ + u64{page} * index;
      const u64 bytes = std::min(u64{page} * descriptor.page_count, image_end > address ? image_end - address : 0);
      if (bytes != 0) {
        // Pages of kinds other than 1, 2 and 3 keep the protection they were allocated with.
        if (descriptor.kind == 1 || descriptor.kind == 3) {
          heap->Protect(static_cast<u32>(address), static_cast<u32>(bytes), code_protect);
        } else if (descriptor.kind == 2) {
          heap->Protect(static_cast<u32>(address), static_cast<u32>(bytes), kProtectRead | kProtectWrite);
        }
      }
      // Advances for skipped descriptors too, or the ones after them would be applied to the wrong
      // pages.
      index += descriptor.page_count;
    }
  }
  PopulateBinaryData();
  return true;
}

// Gathers the library's import records into one entry per ordinal, because a function import has
// two: a value slot and a thunk. Variable slots are filled during that pass, function slots in a
// second one. The entries are kept even when no exporter is found.
bool XEXModule::SetupLibraryImports(std::string_view name, const filesystem::XEXImportLibrary& library) {
  const std::string base_name = string::utf8_find_base_name_from_path(name, '\\');
  const std::optional<ExportModule> system = ModuleFromName(base_name);
  // The exporter is the registry's module of a system library's name; without one the slots stay
  // as the image wrote them.
  ObjectPin exporter_pin;
  if (ModuleRegistry* registry = runtime_.GetState().GetModuleRegistry(); registry && system &&
                                                                          registry->IsModuleLoaded(base_name)) {
    ObjectTable* table = runtime_.GetState().GetObjectTable();
    if (const std::optional<u32> handle = registry->FindUserModule(base_name); handle && table) {
      exporter_pin = table->LookupByHandle(*handle);
    }
  }
  // Points into the pinned object, so exporter_pin has to live as long as this pointer is used.
  const ModuleObject* exporter = exporter_pin ? exporter_pin->As<ModuleObject>() : nullptr;
  ImportLibrary result{std::string(name), {}};
  for (const u32 address : library.import_addresses) {
    if (address == 0) continue;
    const std::span<u8> word = ImageBytes(address, 4);
    if (word.empty()) continue;
    // The top byte is the record type and the low 16 bits the ordinal: 0x01000123 is the thunk of
    // ordinal 0x123 and 0x00000123 its value slot. The word must be read before the slot is
    // overwritten, as the ordinal is lost then.
    const u32 record = LoadBE<u32>(word.data());
    const u16 ordinal = static_cast<u16>(record & 0xFFFF);
    auto entry = std::find_if(result.imports.begin(), result.imports.end(),
                              [&](const ImportEntry& e) { return e.ordinal == ordinal; });
    // Searching first joins both records of an ordinal whichever comes first. A second record of
    // the same type replaces the earlier address.
    if (entry == result.imports.end()) entry = result.imports.insert(result.imports.end(), ImportEntry{ordinal});
    const u8 type = static_cast<u8>(record >> 24);
    if (type == 1) {
      entry->thunk_address = address;
    } else if (type == 0) {
      entry->value_address = address;
      const ExportEntry* export_entry = exporter && system ? FindByOrdinal(*system, ordinal) : nullptr;
      if (export_entry && !export_entry->IsFunction()) {
        if (const u32 variable = exporter->GetVariableAddress(ordinal); variable != 0) {
          StoreBE<u32>(word.data(), variable);
          log::Write(g_system_log, log::kDetail, "Patched variable import {}:{:#x} ({}) -> {:#x}", base_name, ordinal,
                     export_entry->name, variable);
        } else {
          // A variable without an address gets a marker built from its ordinal in place of the raw
          // record.
          StoreBE<u32>(word.data(), UnboundVariableMarker(ordinal));
          log::Write(g_system_log, log::kWarning, "Variable import {}:{:#x} ({}) not implemented", base_name, ordinal,
                     export_entry->name);
        }
      }
    }
  }
  // Functions wait for this second pass because the thunk record may follow the value record. The
  // slot then holds the guest address of the module's own thunk.
  for (const ImportEntry& entry : result.imports) {
    const ExportEntry* export_entry = exporter && system ? FindByOrdinal(*system, entry.ordinal) : nullptr;
    const std::span<u8> slot = ImageBytes(entry.value_address, 4);
    if (!export_entry || !export_entry->IsFunction() || entry.thunk_address == 0 || slot.empty()) continue;
    StoreBE<u32>(slot.data(), entry.thunk_address);
    log::Write(g_system_log, log::kDetail, "Patched function import {}:{:#x} ({}) -> {:#x}", base_name, entry.ordinal,
               export_entry->name, entry.thunk_address);
  }
  std::sort(result.imports.begin(), result.imports.end(),
            [](const ImportEntry& a, const ImportEntry& b) { return a.ordinal < b.ordinal; });
  log::Write(g_system_log, log::kDetail, "created symbols for import library {} with {} imports", name,
             result.imports.size());
  import_libraries_.push_back(std::move(result));
  return true;
}

// Rebuilds the section and symbol lists from pe_ and import_libraries_, so it has to run after the
// sections are rebased and the imports gathered. The two characteristics bits tested are the PE
// format's execute and write flags.
void XEXModule::PopulateBinaryData() {
  sections_.clear();
  symbols_.clear();
  u8* membase = address_space_->GetVirtualMembase();
  for (const filesystem::PESection& section : pe_.sections) {
    sections_.push_back({section.name, section.address, section.size, membase + section.address,
                         (section.characteristics & 0x20000000) != 0, (section.characteristics & 0x80000000) != 0});
  }
  for (const ImportLibrary& library : import_libraries_) {
    const std::string base_name = string::utf8_find_base_name_from_path(library.name, '\\');
    for (const ImportEntry& entry : library.imports) {
      // An import symbol is named after its library and decimal ordinal, so ordinal 0x123 ends in
      // @291, and it covers the 16 bytes of the thunk.
      symbols_.push_back({fmt::format("{}@{}", base_name, entry.ordinal), entry.thunk_address, 16, 2});
    }
  }
}

bool XEXModule::Unload() {
  if (!loaded_) return true;
  loaded_ = false;
  // Only a range this module allocated: a load refused over another module's range leaves it alone.
  if (owns_range_) {
    if (BaseHeap* heap = address_space_->LookupHeap(base_address_)) heap->Release(base_address_);
    owns_range_ = false;
  }
  // The growth lies in its own allocation, so it needs its own release whether or not the base
  // range was owned.
  if (patch_growth_address_ != 0) {
    if (BaseHeap* heap = address_space_->LookupHeap(patch_growth_address_)) heap->Release(patch_growth_address_);
    patch_growth_address_ = 0;
  }
  // Without an image GetImageSize gives 0, so later export look-ups return 0 and do not touch the
  // released range.
  image_.reset();
  std::vector<u8>().swap(pending_);
  return true;
}

u64 XEXModule::AllocatedImageEnd(BaseHeap& heap) const {
  // The range Load allocated, and what a patch grew it by, up to the image's own size.
  const u64 limit = u64{base_address_} + RoundUp(GetImageSize(), heap.GetPageSize());
  u64 end = base_address_;
  // Goes from allocation to allocation, as a patched image can consist of two. Each must begin
  // exactly where the last one ended: 0x20000 bytes at 0x82000000 followed by 0x10000 at
  // 0x82020000 give an end of 0x82030000. A gap or a free region stops the walk.
  while (end < limit) {
    HeapAllocation allocation{};
    if (!heap.QueryRegionInfo(static_cast<u32>(end), &allocation) || allocation.state == 0 ||
        allocation.allocation_base != end || allocation.allocation_size == 0) {
      break;
    }
    end += allocation.allocation_size;
  }
  return std::min(end, limit);
}

// Gives host access to image bytes, or an empty span when part of the range lies outside the image
// or is not readable. Callers must test for empty before use. The sums are 64-bit, so a range near
// the top of the address space cannot wrap and pass.
std::span<u8> XEXModule::ImageBytes(u32 address, u32 length) const {
  const u64 end = u64{base_address_} + GetImageSize();
  if (address < base_address_ || u64{address} + length > end) return {};
  // Readable pages only: the loader information's size may reach past what the file filled.
  auto bytes = CheckGuestRange(*address_space_, address, length, GuestAccess::kRead);
  return bytes ? *bytes : std::span<u8>{};
}

// Looks in the XEX export table when the image has one and falls back to the PE export directory
// only when it has none. 0 means not found.
u32 XEXModule::GetExportAddress(u16 ordinal) const {
  if (!image_) return 0;
  if (const u32 table = image_->GetLoaderInfo().export_table_address; table != 0) {
    const std::span<u8> head = ImageBytes(table, 44);
    if (head.empty()) return 0;
    const u32 base_high = LoadBE<u32>(head.data() + 32);
    const u32 count = LoadBE<u32>(head.data() + 36);
    // An ordinal below the table's first one wraps to a high index, which the count then rejects:
    // ordinal 9 in a table that starts at 10 becomes 0xFFFF.
    const u16 index = static_cast<u16>(ordinal - LoadBE<u32>(head.data() + 40));
    if (index >= count) {
      log::Write(g_system_log, log::kError, "GetProcAddress({:03X}): ordinal out of bounds", index);
      return 0;
    }
    // The offsets follow the 44-byte head, one big-endian word per export. With a base_high of
    // 0x8200, an offset of 0x1234 gives 0x82001234.
    const std::span<u8> slot = ImageBytes(table + 44 + 4 * index, 4);
    if (slot.empty()) return 0;
    // An empty slot (offset 0) gives the image base's high half, as the table's formula does.
    return base_high * 0x10000 + LoadBE<u32>(slot.data());
  }
  const u32 directory = PEExportDirectory();
  if (directory == 0) return 0;
  const std::span<u8> head = ImageBytes(directory, kPEExportDirectorySize);
  if (head.empty()) return 0;
  const u32 functions = LoadLittle(head.data() + 20);
  if (ordinal >= functions) return 0;
  // Two origins are in play: the array's offset counts from the directory, the function's own
  // offset from the image base.
  const std::span<u8> function = ImageBytes(directory + LoadLittle(head.data() + 28) + 4 * u32{ordinal}, 4);
  return function.empty() ? 0 : base_address_ + LoadLittle(function.data());
}

// Walks the name array in order and follows three arrays: a name found at index 3 takes its
// ordinal from entry 3 of the ordinal array, and if that is 7, the address from entry 7 of the
// function array. 0 means not found.
u32 XEXModule::GetExportAddress(std::string_view name) const {
  const u32 directory = PEExportDirectory();
  if (directory == 0) return 0;
  const std::span<u8> head = ImageBytes(directory, kPEExportDirectorySize);
  if (head.empty()) return 0;
  const u32 names = LoadLittle(head.data() + 24);
  const u32 functions = directory + LoadLittle(head.data() + 28);
  const u32 name_offsets = directory + LoadLittle(head.data() + 32);
  const u32 name_ordinals = directory + LoadLittle(head.data() + 36);
  // No zero-terminated string in the image holds a zero byte, nor fits without its terminator.
  if (name.find('\0') != std::string_view::npos || name.size() >= GetImageSize()) return 0;
  // Including the terminator makes the match exact: a search for Foo compares four bytes and
  // passes over FooBar, whose fourth byte is not zero.
  const u32 compared = static_cast<u32>(name.size()) + 1;  // with the terminator
  for (u32 i = 0; i < names; ++i) {
    // Every array entry lies inside the image, so a count the image cannot hold ends the walk.
    const std::span<u8> offset = ImageBytes(name_offsets + 4 * i, 4);
    if (offset.empty()) return 0;
    const std::span<u8> text = ImageBytes(base_address_ + LoadLittle(offset.data()), compared);
    // A string that would run past the image is skipped like any other mismatch, while a missing
    // array entry ends the search.
    if (text.empty() || text.back() != 0 || std::memcmp(text.data(), name.data(), name.size()) != 0) continue;
    const std::span<u8> index = ImageBytes(name_ordinals + 2 * i, 2);
    if (index.empty()) return 0;
    u16 ordinal;
    std::memcpy(&ordinal, index.data(), sizeof(ordinal));
    const std::span<u8> function = ImageBytes(functions + 4 * u32{ordinal}, 4);
    return function.empty() ? 0 : base_address_ + LoadLittle(function.data());
  }
  return 0;
}

u32 XEXModule::PEExportDirectory() const {
  if (!image_) return 0;
  // The header's datum is the directory's offset from the base.
  const u8* data = image_->FindOptHeader(kKeyPEExportDirectory);
  return data ? base_address_ + LoadBE<u32>(data) : 0;
}

bool XEXModule::IsExecutable() const { return image_ && (image_->GetHeader()[7] & 1) != 0; }

u32 XEXModule::GetImageSize() const { return image_ ? image_->GetLoaderInfo().image_size : 0; }

// Adds up the descriptors' pages in the page size of the heap at the base: five 64 KiB pages give
// 0x50000. The sum is 64-bit and capped so that the cast cannot wrap. Load calls this before
// testing its heap, so a missing heap gives 0 here and is refused there.
u32 XEXModule::PageImageSize() const {
  if (!image_) return 0;
  const BaseHeap* heap = address_space_ ? address_space_->LookupHeap(base_address_) : nullptr;
  if (!heap) return 0;
  u64 pages = 0;
  for (const filesystem::XEXPageDescriptor& descriptor : image_->GetLoaderInfo().page_descriptors) pages += descriptor.page_count;
  return static_cast<u32>(std::min<u64>(pages * heap->GetPageSize(), 0xFFFFFFFF));
}

// Returns 0 both without an image and when the header names no entry point.
u32 XEXModule::GetEntryPoint() const {
  if (!image_) return 0;
  return image_->GetOptHeaderValue(kKeyEntryPoint).value_or(0);
}

u32 XEXModule::GetExportTableAddress() const { return image_ ? image_->GetLoaderInfo().export_table_address : 0; }

}  // namespace kiv::kernel
