#pragma once
// The only way guest code runs. Maps every guest code address that has a translated host function
// to that function (in a hash map and in the guest function table that translated code indexes),
// keeps one table per registered module range with its reserve of import thunks, registers the
// functions of translated libraries as named batches, and runs a guest function on a guest thread
// with a proper guest stack frame: as a plain call, as a call the kernel raises on the thread, or as
// an interrupt.
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/platform/ranked_mutex.h"
#include "base/types.h"
#include "kernel/modules/function_registrar.h"
#include "ppc/context.h"

namespace kiv::kernel {

class GuestAddressSpace;
class ThreadState;

class FunctionDispatcher final : public IFunctionRegistrar {
 public:
  // A registered code range: the module's code, then a 64 KiB reserve of 16,384 thunk addresses.
  struct ModuleTable {
    u32 code_base;
    u32 code_size;
    u32 image_base;
    u32 image_size;
    u32 next_thunk;  // starts at code_base + code_size
    u32 thunk_end;   // code_base + code_size + 0x10000
  };
  using RegistrationEntry = std::function<void(IFunctionRegistrar*)>;

  static constexpr u32 kThunkReserve = 0x10000;
  // The result of a call whose address has no function.
  static constexpr u64 kNoFunctionResult = 0xDEADBABE;
  // The return address a guest call is given; nothing lives there.
  static constexpr u32 kReturnAddress = 0xBCBCBCBC;

  explicit FunctionDispatcher(GuestAddressSpace* address_space);
  ~FunctionDispatcher() override;
  FunctionDispatcher(const FunctionDispatcher&) = delete;
  FunctionDispatcher& operator=(const FunctionDispatcher&) = delete;

  // The address space the dispatcher was built with.
  GuestAddressSpace* GetAddressSpace() const noexcept { return address_space_; }

  bool InitializeFunctionTable(u32 code_base, u32 code_size, u32 image_base, u32 image_size, bool entrypoint);
  bool SetFunction(u32 guest_address, ppc::PPCFunc* function) override;
  ppc::PPCFunc* GetFunction(u32 guest_address) const;
  // A new thunk address of the caller's module (the entry-point module for caller 0) bound to the
  // function; 0 on failure.
  u32 AllocateThunk(ppc::PPCFunc* function, u32 caller_address);
  // Code base of the module range holding the address; 0 when none.
  u32 FindCallerModuleBase(u32 guest_address) const;

  // Runs the library's registration entry with this dispatcher; its functions form the named
  // batch. A non-empty code span is registered as translated code under the name.
  void RegisterModule(std::string_view name, u32 code_base, const RegistrationEntry& entry,
                      std::span<const std::byte> code);
  // Removes the batch, the module's thunks and its range. Returns the thunk range handed out,
  // {first thunk, next free thunk}; none when the name or its range is unknown.
  std::optional<std::pair<u32, u32>> UnregisterModule(std::string_view name);
  void AddRecompiledCode(std::span<const std::byte> code);

  // A call that leaves the caller's registers as they were; a change of the MXCSR image survives.
  u64 Execute(ThreadState* state, u32 guest_address, const u64* arguments, u64 count);
  // A call the kernel raises on the thread: neither the context nor the host MXCSR change.
  u64 ExecuteTrap(ThreadState* state, u32 guest_address, const u64* arguments, u64 count);
  // An interrupt: serialised over the process, at IRQL 3, with the thread's DPCs drained after the
  // outermost one.
  u64 ExecuteInterrupt(ThreadState* state, u32 guest_address, const u64* arguments, u64 count);

  void SetGraphicsInterrupt(u32 callback, u32 user_data) noexcept;
  // Runs the graphics interrupt callback on the calling guest thread, moved to processor `cpu`
  // (2 for 0xFFFFFFFF).
  void RaiseGraphicsInterrupt(u32 source, u32 cpu);

  // For tests and diagnostics.
  std::vector<ModuleTable> GetModuleTables() const;
  size_t GetRecompiledCodeRecordCount() const;

 private:
  struct RegisteredModule {
    u32 code_base;
    std::vector<u32> functions;
  };
  struct RecompiledCodeRecord {
    std::string name;  // empty for spans of AddRecompiledCode
    std::span<const std::byte> code;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };

  ModuleTable* FindModuleByAddress(u32 guest_address) noexcept;
  const ModuleTable* FindModuleByAddress(u32 guest_address) const noexcept;
  void RemoveFunctionLocked(u32 guest_address);
  bool Run(ThreadState* state, u32 guest_address, std::span<const u64> arguments);
  u64 RunInterrupt(ThreadState* state, u32 guest_address, std::span<const u64> arguments);

  GuestAddressSpace* address_space_;
  mutable std::recursive_mutex table_lock_;
  std::unordered_map<u32, ppc::PPCFunc*> functions_;
  std::vector<ModuleTable> module_tables_;
  u32 entrypoint_code_base_ = 0;
  bool registering_ = false;
  std::vector<u32> current_batch_;
  std::unordered_map<std::string, RegisteredModule, NameHash, std::equal_to<>> registered_modules_;

  std::atomic<u64> graphics_interrupt_{0};  // callback in the low half, user data in the high
  platform::RankedMutex interrupt_lock_{platform::LockRank::kFunctionDispatcherInterrupts};

  mutable std::mutex records_lock_;
  std::vector<RecompiledCodeRecord> recompiled_code_;
};

}  // namespace kiv::kernel
