#pragma once
// The kernel object (kind 8) of a guest module: a system module this library implements, or a user
// module loaded from a file. It carries the module's names and path, the 100-byte loader entry that
// titles read, the loaded image of a user module, and the thunk caches through which translated code
// reaches the module's functions: each calling module gets its own thunk per ordinal.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/platform/timer_queue.h"
#include "base/types.h"
#include "kernel/modules/loaded_module.h"
#include "kernel/modules/thunk_key.h"

namespace kiv::kernel {

class GuestAddressSpace;
class GuestModule;
class TitleRuntime;
class XEXModule;

enum class ModuleType : u8 { kKernel = 0, kUser = 1 };
enum class ModuleImageKind : u8 { kNone = 0, kXEX = 1, kELF = 2 };

// What a kernel module keeps for translated code: its thunk cache and the guest addresses of its
// variables, which the module's creator fills, with the timer that keeps one of them current.
struct KernelModuleState {
  std::unordered_map<ThunkKey, u32, ThunkKeyHash> thunks;
  std::unordered_map<u16, u32> variables;  // ordinal -> guest address
  std::unique_ptr<platform::HighResolutionTimer> timer;
};

class ModuleObject final : public ILoadedModule {
 public:
  // Loader-entry fields that titles read.
  static constexpr u32 kLoaderEntrySize = 100;
  static constexpr u32 kEntryBaseOffset = 28;
  static constexpr u32 kEntryImageSizeOffset = 56;
  static constexpr u32 kEntryEntryPointOffset = 60;
  static constexpr u32 kEntryLoadCountOffset = 64;
  static constexpr u32 kEntryHandleOffset = 72;
  static constexpr u32 kEntryHeaderOffset = 88;

  // Takes the loader entry from the guest system heap.
  ModuleObject(TitleRuntime& runtime, ModuleType type);
  ModuleObject(const ModuleObject&) = delete;
  ModuleObject& operator=(const ModuleObject&) = delete;
  // Unloads a user module's image, then frees the header copy and the loader entry.
  ~ModuleObject() override;

  // A new module object in the runtime's object table, unnamed, with its handle in its loader
  // entry; the handle, or 0 when no object could be created.
  static u32 CreateModule(TitleRuntime& runtime, ModuleType type);
  // A kernel-module object with the given path, named by the path's last component without its
  // extension ("xbdm" for "xe:\xbdm.xex"); its handle or 0.
  static u32 CreateKernelModule(TitleRuntime& runtime, std::string_view path);
  static u32 CreateUserModule(TitleRuntime& runtime);

  // The handle in a loader entry (an HMODULE is the entry's host address).
  static u32 HandleFromHModule(const void* entry) noexcept;
  // That handle when it names a module object, else 0.
  static u32 FromHModule(TitleRuntime& runtime, const void* entry);
  // The static form of the slot of the same name, for a header in guest memory given by its host
  // address: its length is the word at its offset 8, and every byte of it must be readable guest
  // memory (else 0xC0000001).
  static u32 GetOptHeader(const GuestAddressSpace* space, const void* header, XEXHeaderKey key, u32* out);

  // Loads the file at the guest path of the title file system (the module takes its resolved path
  // and name), patches an XEX with the file beside it whose name ends in "p", and continues it.
  // 0, or the failure's NT status.
  u32 LoadFromFile(std::string_view path);
  // ELF executables load completely (0); an XEX gives 0x103 until it is continued; an unknown
  // magic gives 0xC0000002.
  u32 LoadFromMemory(const void* data, size_t size);
  // The last step of loading an XEX: places and binds the image, copies its header into the guest
  // system heap and fills the loader entry. 0 (at once when already continued) or 0xC0000001.
  u32 ContinueXEX();
  u32 Unload();
  XEXModule* GetXEX() noexcept;
  const XEXModule* GetXEX() const noexcept;

  ModuleType GetType() const noexcept { return type_; }
  ModuleImageKind GetImageKind() const noexcept { return image_kind_; }
  const std::string& GetName() const noexcept { return name_; }
  u32 GetLoaderEntry() const noexcept { return loader_entry_; }
  u32 GetHeaderCopy() const noexcept { return header_copy_; }
  u32 GetEntryPoint() const noexcept { return entry_point_; }
  u32 GetDefaultStackSize() const noexcept { return default_stack_size_; }
  bool IsDLL() const noexcept { return is_dll_; }
  // The handle the module was created with (also in its loader entry, which the guest may rewrite).
  u32 GetOwnHandle() const noexcept { return own_handle_; }
  // The name of the function batch of the host library carrying the module's translated code (the
  // normalised guest path of its registration); empty when none.
  const std::string& GetRecompiledPath() const noexcept { return recompiled_path_; }
  void SetRecompiledPath(std::string path) { recompiled_path_ = std::move(path); }
  // The modules this one's imports were bound to, in binding order; each holds a reference.
  void AddDependency(u32 handle) { dependencies_.push_back(handle); }
  // Set when a registry lists the module; its path and image no longer change after that. Look-ups
  // through handles that another thread may have closed, and the table reused for a module still
  // loading, take only listed modules.
  void MarkListed() noexcept { listed_.store(true, std::memory_order_release); }
  bool IsListed() const noexcept { return listed_.load(std::memory_order_acquire); }
  // Claims the module's unloading; false when another call claimed it first. Set under the
  // registry's loader lock, so a reference is never added to a module on its way out.
  bool MarkUnloading() noexcept { return !unloading_.exchange(true, std::memory_order_acq_rel); }
  bool IsUnloading() const noexcept { return unloading_.load(std::memory_order_acquire); }
  std::vector<u32> TakeDependencies() noexcept { return std::exchange(dependencies_, {}); }
  const GuestModule* GetGuestModule() const noexcept { return guest_module_.get(); }
  void SetPath(std::string_view path);

  // Equal, ignoring case, to the path's last component, the module's name or the whole path.
  bool IsNamed(std::string_view name) const;

  // The guest address a caller at `caller_address` uses for the export `ordinal`: a variable's
  // address, or a function thunk of the caller's own module, cached per calling module.
  u32 GetExportAddress(u16 ordinal, u32 caller_address);
  u32 GetExportAddress(std::string_view name) const;
  // Drops every cached thunk in [start, end), after the module that held them went away.
  void InvalidateThunkCache(u32 start, u32 end);

  // The kernel module's variables; its creator fills them.
  void SetVariableAddress(u16 ordinal, u32 address);
  // The guest address of a variable, 0 when it has none.
  u32 GetVariableAddress(u16 ordinal) const;
  // Keeps the creator's timer for the module's life; a timer held before is disarmed and dropped.
  void SetKernelTimer(std::unique_ptr<platform::HighResolutionTimer> timer);

  // ILoadedModule.
  const std::string& GetPath() const override { return path_; }
  u32 GetSection(std::string_view name, u32* address, u32* size) const override;
  u32 GetTitleID() const override;
  std::vector<u32> GetAlternateTitleIDs() const override;
  u32 GetOptHeader(XEXHeaderKey key, void** out) const override;
  u32 GetOptHeaderGuestAddress(XEXHeaderKey key, u32* out) const override;

 private:
  u32 GetKernelExportAddress(u16 ordinal, u32 caller_address);
  // Applies the patch file at the module's path + "p" to the loaded, not yet continued XEX: 0 when
  // there is none or it applied, else 0xC0000001.
  u32 ApplyPatchFile();

  TitleRuntime& runtime_;
  const ModuleType type_;
  std::string name_;
  std::string path_;
  std::unique_ptr<GuestModule> guest_module_;
  ModuleImageKind image_kind_ = ModuleImageKind::kNone;
  u32 loader_entry_ = 0;
  u32 header_copy_ = 0;
  u32 header_copy_size_ = 0;  // host-side: never the length the guest may have rewritten
  bool is_dll_ = false;
  u32 entry_point_ = 0;
  u32 default_stack_size_ = 0;
  u32 own_handle_ = 0;
  std::string recompiled_path_;
  std::vector<u32> dependencies_;
  std::atomic<bool> listed_{false};
  std::atomic<bool> unloading_{false};

  mutable std::mutex thunk_mutex_;  // the two caches and the variable map
  std::unordered_map<ThunkKey, u32, ThunkKeyHash> user_thunks_;
  KernelModuleState kernel_;
};

}  // namespace kiv::kernel
