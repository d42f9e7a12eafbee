/*
 * Keeps the map from guest code addresses to host functions and runs guest calls through it. A
 * module range is registered first, then functions and thunks are bound inside it, each written to
 * both the hash map and the address space's own table; unregistering a module undoes this.
 * Execute, ExecuteTrap and ExecuteInterrupt all end in Run, which builds the guest frame, and
 * differ in what they save and restore around it. The table lock guards the registrations, a
 * second lock the recompiled-code records, and a third serialises interrupts.
 */
#include "kernel/modules/function_dispatcher.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "base/log.h"
#include "kernel/log_categories.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/dispatcher.h"
#include "kernel/objects/interrupts.h"
#include "kernel/objects/kernel_thread.h"
#include "kernel/objects/thread_state.h"
#include "kernel/title_runtime.h"
#include "ppc/recompiled_code.h"

namespace kiv::kernel {
namespace {

// The register slots a call restores: everything before the stop-flag pointer and its padding.
constexpr size_t kRestoredContextBytes = 2672;
// With 8-byte pointers this places stop_flag at offset 2656, as 2656 + 8 + 8 = 2672. The copy
// therefore takes in the pointer and the eight bytes after it; a change to the context layout has
// to be matched here.
static_assert(kRestoredContextBytes == offsetof(ppc::PPCContext, stop_flag) + sizeof(void*) + 8);

constexpr u32 kFunctionTableExtra = 0x20000;  // two table bytes per thunk-reserve byte

// The function table lies behind the image and takes two bytes per code byte, which is one 8-byte
// host pointer per 4-byte instruction. An image at 0x82000000 of 0x100000 bytes with 0x80000 bytes
// of code ends at 0x82220000.
u32 ExtendedImageEnd(u32 image_base, u32 image_size, u32 code_size) noexcept {
  return image_base + image_size + 2 * code_size + kFunctionTableExtra;
}

// Writes the saved registers back over the context, keeping the MXCSR image `mxcsr`.
void RestoreContext(ppc::PPCContext& context, const ppc::PPCContext& saved, u32 mxcsr) noexcept {
  // The MXCSR image is written after the copy so that the caller's choice wins over the saved one.
  // It is passed by value, so a caller may hand in context.mxcsr itself.
  std::memcpy(&context, &saved, kRestoredContextBytes);
  context.mxcsr = mxcsr;
}

// Makes the binding of a guest state last for one call; an exception leaves it in place, as the
// thread it belongs to is being unwound.
class CallBinding {
 public:
  // Remembers the state bound before, which may belong to an outer guest call, so nested calls
  // unwind in order. Restore must be called explicitly; there is no destructor to do it.
  explicit CallBinding(ThreadState* state) noexcept : previous_(ThreadState::Get()) { ThreadState::Bind(state); }
  void Restore() noexcept { ThreadState::Bind(previous_); }

 private:
  ThreadState* previous_;
};

}  // namespace

FunctionDispatcher::FunctionDispatcher(GuestAddressSpace* address_space) : address_space_(address_space) {}

FunctionDispatcher::~FunctionDispatcher() {
  std::lock_guard lock(records_lock_);
  // The records hold just the spans that the registry accepted, so each removal here pairs with an
  // earlier successful add.
  for (const RecompiledCodeRecord& record : recompiled_code_) ppc::RemoveRecompiledCode(record.code);
  recompiled_code_.clear();
}

// Expects table_lock_ to be held. The range runs to thunk_end, so a thunk address resolves to its
// module too. The overlap checks at registration leave at most one match. The pointer goes stale
// once module_tables_ gains or loses an element.
FunctionDispatcher::ModuleTable* FunctionDispatcher::FindModuleByAddress(u32 guest_address) noexcept {
  for (ModuleTable& table : module_tables_) {
    if (guest_address >= table.code_base && guest_address < table.thunk_end) return &table;
  }
  return nullptr;
}

const FunctionDispatcher::ModuleTable* FunctionDispatcher::FindModuleByAddress(u32 guest_address) const noexcept {
  return const_cast<FunctionDispatcher*>(this)->FindModuleByAddress(guest_address);
}

bool FunctionDispatcher::InitializeFunctionTable(u32 code_base, u32 code_size, u32 image_base, u32 image_size,
                                                 bool entrypoint) {
  std::lock_guard lock(table_lock_);
  // A code base of 0 stands for no entry-point module, so a second one is refused until
  // UnregisterModule clears the field.
  if (entrypoint && entrypoint_code_base_ != 0) {
    log::Write(g_cpu_log, log::kError, "InitializeFunctionTable: entrypoint already registered at {:08X}",
               entrypoint_code_base_);
    return false;
  }
  const u32 code_end = code_base + code_size + kThunkReserve;
  const u32 image_end = ExtendedImageEnd(image_base, image_size, code_size);
  for (const ModuleTable& table : module_tables_) {
    const u32 table_image_end = ExtendedImageEnd(table.image_base, table.image_size, table.code_size);
    // Both ranges are half-open, so a module may begin exactly where another one ends. The image
    // test includes the function table behind the image, and the code test below includes the
    // thunk reserve.
    if (image_end > table.image_base && image_base < table_image_end) {
      log::Write(g_cpu_log, log::kError, "Module image range [{:08X}, {:08X}) overlaps existing [{:08X}, {:08X})",
                 image_base, image_end, table.image_base, table_image_end);
      return false;
    }
    if (code_end > table.code_base && code_base < table.thunk_end) {
      log::Write(g_cpu_log, log::kError, "Module code range [{:08X}, {:08X}) overlaps existing [{:08X}, {:08X})",
                 code_base, code_end, table.code_base, table.thunk_end);
      return false;
    }
  }
  // Comes before any change to the dispatcher's own state, so a refusal leaves no half-registered
  // module behind.
  if (!address_space_->InitializeFunctionTable(code_base, code_size, image_base, image_size)) {
    log::Write(g_cpu_log, log::kError, "Failed to initialize guest memory function table");
    return false;
  }
  // Thunks start right after the code: code at 0x82000000 of 0x1000 bytes gives a first thunk of
  // 0x82001000 and an end of 0x82011000.
  const u32 next_thunk = code_base + code_size;
  module_tables_.push_back({code_base, code_size, image_base, image_size, next_thunk, next_thunk + kThunkReserve});
  if (entrypoint) entrypoint_code_base_ = code_base;
  log::Write(g_cpu_log, log::kDetail, "Function table initialized for module: code={:08X}-{:08X}, image={:08X}-{:08X}",
             code_base, code_base + code_size, image_base, image_base + image_size);
  return true;
}

bool FunctionDispatcher::SetFunction(u32 guest_address, ppc::PPCFunc* function) {
  std::lock_guard lock(table_lock_);
  if (FindModuleByAddress(guest_address) == nullptr) {
    log::Write(g_cpu_log, log::kError, "SetFunction: address {:08X} outside all registered module ranges",
               guest_address);
    return false;
  }
  functions_.insert_or_assign(guest_address, function);
  // The map and the address space must agree, so a refusal here takes the address out of the map
  // again.
  if (!address_space_->SetFunction(guest_address, function)) {
    log::Write(g_cpu_log, log::kError, "SetFunction: dispatcher / Memory module table state out of sync at {:08X}",
               guest_address);
    functions_.erase(guest_address);
    return false;
  }
  // Inside RegisterModule the address joins the batch that UnregisterModule later removes.
  // Functions set at other times belong to no batch.
  if (registering_) current_batch_.push_back(guest_address);
  return true;
}

ppc::PPCFunc* FunctionDispatcher::GetFunction(u32 guest_address) const {
  std::lock_guard lock(table_lock_);
  auto it = functions_.find(guest_address);
  return it == functions_.end() ? nullptr : it->second;
}

u32 FunctionDispatcher::AllocateThunk(ppc::PPCFunc* function, u32 caller_address) {
  std::lock_guard lock(table_lock_);
  ModuleTable* table = nullptr;
  if (caller_address != 0) {
    table = FindModuleByAddress(caller_address);
    if (table == nullptr) {
      log::Write(g_cpu_log, log::kError, "AllocateThunk: caller_address {:08X} not in any registered module",
                 caller_address);
      return 0;
    }
  } else {
    if (entrypoint_code_base_ == 0) {
      log::Write(g_cpu_log, log::kError, "AllocateThunk: caller_address=0 but no entrypoint registered");
      return 0;
    }
    // The module is found again by address because elements of module_tables_ can move when
    // modules come and go; just the code base is kept.
    table = FindModuleByAddress(entrypoint_code_base_);
    if (table == nullptr) {
      log::Write(g_cpu_log, log::kError, "AllocateThunk: entrypoint code_base {:08X} not in module_tables_",
                 entrypoint_code_base_);
      return 0;
    }
  }
  if (table->next_thunk >= table->thunk_end) {
    log::Write(g_cpu_log, log::kError, "Thunk address space exhausted for module at {:08X}", table->code_base);
    return 0;
  }
  const u32 thunk = table->next_thunk;
  // A thunk takes one 4-byte instruction address, the step at which the table is indexed. The
  // advance is undone if binding fails, so no address is lost.
  table->next_thunk += 4;
  // Through the registrar face, as a library would bind it; the table lock is recursive.
  if (!static_cast<IFunctionRegistrar*>(this)->SetFunction(thunk, function)) {
    table->next_thunk -= 4;
    return 0;
  }
  return thunk;
}

u32 FunctionDispatcher::FindCallerModuleBase(u32 guest_address) const {
  std::lock_guard lock(table_lock_);
  const ModuleTable* table = FindModuleByAddress(guest_address);
  return table ? table->code_base : 0;
}

void FunctionDispatcher::RegisterModule(std::string_view name, u32 code_base, const RegistrationEntry& entry,
                                        std::span<const std::byte> code) {
  std::lock_guard lock(table_lock_);
  // Other threads wait at the recursive lock, so finding the flag set means that the registration
  // entry called back in on this thread. A nested run would clear the outer batch, hence the
  // abort.
  if (registering_) {
    log::Write(g_cpu_log, log::kFatal, "RegisterModule called while already registering (reentrancy)");
    log::Flush();
    std::abort();
  }
  if (registered_modules_.contains(name)) {
    log::Write(g_cpu_log, log::kWarning, "RegisterModule: '{}' is already registered, cleaning up prior batch", name);
    UnregisterModule(name);
  }
  log::Write(g_cpu_log, log::kDetail, "Registering module: {} (code_base={:08X})", name, code_base);
  current_batch_.clear();
  registering_ = true;
  if (entry) entry(this);
  // The batch is taken over before anything else can append to it; the clear puts the moved-from
  // vector in a known state.
  std::vector<u32> batch = std::move(current_batch_);
  current_batch_.clear();
  // A span is recorded only if the registry took it, which keeps later removals matched to
  // successful adds. The records lock is taken inside the table lock, the same order as in
  // UnregisterModule.
  if (!code.empty() && ppc::AddRecompiledCode(code)) {
    std::lock_guard records(records_lock_);
    recompiled_code_.push_back({std::string(name), code});
  }
  // Read before the batch is moved into the map on the next line.
  const size_t count = batch.size();
  registered_modules_.insert_or_assign(std::string(name), RegisteredModule{code_base, std::move(batch)});
  log::Write(g_cpu_log, log::kNotice, "Module '{}' registered {} functions", name, count);
  registering_ = false;
}

void FunctionDispatcher::RemoveFunctionLocked(u32 guest_address) {
  functions_.erase(guest_address);
  address_space_->SetFunction(guest_address, nullptr);
}

std::optional<std::pair<u32, u32>> FunctionDispatcher::UnregisterModule(std::string_view name) {
  std::lock_guard lock(table_lock_);
  auto it = registered_modules_.find(name);
  if (it == registered_modules_.end()) {
    log::Write(g_cpu_log, log::kWarning, "UnregisterModule: module '{}' not found", name);
    return std::nullopt;
  }
  {
    std::lock_guard records(records_lock_);
    // One name can own several records, and spans from AddRecompiledCode have an empty name.
    std::erase_if(recompiled_code_, [&](const RecompiledCodeRecord& record) {
      if (record.name != name) return false;
      ppc::RemoveRecompiledCode(record.code);
      return true;
    });
  }
  const RegisteredModule& module = it->second;
  log::Write(g_cpu_log, log::kDetail, "Unregistering module: {} ({} functions)", name, module.functions.size());
  // Function entries are cleared while the address space still has the module's table;
  // DestroyFunctionTable comes later for that reason.
  for (u32 address : module.functions) RemoveFunctionLocked(address);

  std::optional<std::pair<u32, u32>> thunks;
  auto table = std::find_if(module_tables_.begin(), module_tables_.end(),
                            [&](const ModuleTable& t) { return t.code_base == module.code_base; });
  if (table != module_tables_.end()) {
    const u32 first_thunk = table->code_base + table->code_size;
    // Thunks bound outside a registration are in no batch, so the handed-out part of the reserve
    // is walked as well. Three thunks from 0x82001000 give the result {0x82001000, 0x8200100C};
    // with none handed out, both ends are equal.
    for (u32 thunk = first_thunk; thunk < table->next_thunk; thunk += 4) RemoveFunctionLocked(thunk);
    thunks.emplace(first_thunk, table->next_thunk);
    if (entrypoint_code_base_ == table->code_base) entrypoint_code_base_ = 0;
    address_space_->DestroyFunctionTable(table->code_base);
    module_tables_.erase(table);
  }
  // Comes last because `module` refers into this element.
  registered_modules_.erase(it);
  return thunks;
}

void FunctionDispatcher::AddRecompiledCode(std::span<const std::byte> code) {
  if (code.empty()) return;
  if (!ppc::AddRecompiledCode(code)) {
    log::Write(g_cpu_log, log::kError, "AddRecompiledCode: no slot left for {} bytes of recompiled code", code.size());
    return;
  }
  std::lock_guard records(records_lock_);
  recompiled_code_.push_back({std::string(), code});
}

bool FunctionDispatcher::Run(ThreadState* state, u32 guest_address, std::span<const u64> arguments) {
  // The table lock is released again once the pointer is read, so guest code does not run under it
  // and may itself bind or look up functions. A miss returns before the context is touched.
  ppc::PPCFunc* function = GetFunction(guest_address);
  if (function == nullptr) {
    log::Write(g_cpu_log, log::kError, "Run({:08X}): function not in function table", guest_address);
    return false;
  }
  CallBinding binding(state);
  ppc::PPCContext& context = *state->GetContext();
  u8* membase = address_space_->GetVirtualMembase();
  const u64 saved_lr = context.lr;
  const u32 saved_r1 = static_cast<u32>(context.r1);

  // The frame has 16 bytes of header and 8 bytes per argument, with room for at least eight: 16 +
  // 8 * 8 = 80. Nine arguments need 88.
  const u32 frame_size = arguments.size() <= 8 ? 80 : static_cast<u32>(8 * arguments.size() + 16);
  const u32 r1 = AllocateGuestStackFrame(context, membase, frame_size);
  context.r1 = r1;
  StoreBE<u32>(membase + r1, saved_r1);  // the back chain
  context.lr = kReturnAddress;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i < 8) {
      // The first eight arguments go to r3 to r10. The ninth, i = 8, is stored at r1 + 0x50, past
      // the slots of the first eight, which stay unwritten.
      context.gpr(3 + static_cast<unsigned>(i)) = arguments[i];
    } else {
      StoreBE<u64>(membase + r1 + 0x10 + 8 * i, arguments[i]);
    }
  }
  function(context, membase);
  // Only the link register and stack pointer are put back here. The other registers keep what the
  // callee left, so that the callers can read the result from r3.
  context.lr = saved_lr;
  context.r1 = saved_r1;
  binding.Restore();
  return true;
}

u64 FunctionDispatcher::Execute(ThreadState* state, u32 guest_address, const u64* arguments, u64 count) {
  ppc::PPCContext& context = *state->GetContext();
  const ppc::PPCContext saved = context;
  const bool ran = Run(state, guest_address, {arguments, static_cast<size_t>(count)});
  // The result has to be read before the restore, which overwrites r3.
  const u64 result = ran ? context.r3 : kNoFunctionResult;
  RestoreContext(context, saved, context.mxcsr);
  return result;
}

u64 FunctionDispatcher::ExecuteTrap(ThreadState* state, u32 guest_address, const u64* arguments, u64 count) {
  ppc::PPCContext& context = *state->GetContext();
  const ppc::PPCContext saved = context;
  const u32 host_mxcsr = _mm_getcsr();
  const bool ran = Run(state, guest_address, {arguments, static_cast<size_t>(count)});
  const u64 result = ran ? context.r3 : kNoFunctionResult;
  // Both the context's MXCSR image and the host register get the value the host had on entry, so
  // rounding or exception modes set by the callee do not reach the interrupted code.
  RestoreContext(context, saved, host_mxcsr);
  _mm_setcsr(host_mxcsr);
  return result;
}

u64 FunctionDispatcher::RunInterrupt(ThreadState* state, u32 guest_address, std::span<const u64> arguments) {
  std::lock_guard lock(interrupt_lock_);
  ppc::PPCContext& context = *state->GetContext();
  const ppc::PPCContext saved = context;
  const u32 host_mxcsr = _mm_getcsr();
  u8* membase = address_space_->GetVirtualMembase();
  // Taken before the call, so the same block is restored even if the callee changes r13. A zero
  // r13 means there is no block, and the steps on it are skipped.
  const u32 pcr = static_cast<u32>(context.r13);
  u8* pcr_host = pcr != 0 ? membase + pcr : nullptr;
  u32 saved_word = 0;
  u8 saved_irql = 0;
  if (pcr_host != nullptr) {
    saved_word = LoadBE<u32>(pcr_host);
    saved_irql = pcr_host[0x18];
    // The first word is cleared and the byte at 0x18 raised to 3 for the length of the call. Both
    // are put back afterwards, so a nested state is not lost.
    StoreBE<u32>(pcr_host, 0);
    pcr_host[0x18] = 3;
  }
  const bool ran = Run(state, guest_address, arguments);
  const u64 result = ran ? context.r3 : kNoFunctionResult;
  if (pcr_host != nullptr) {
    pcr_host[0x18] = saved_irql;
    StoreBE<u32>(pcr_host, saved_word);
  }
  RestoreContext(context, saved, host_mxcsr);
  _mm_setcsr(host_mxcsr);
  return result;
}

u64 FunctionDispatcher::ExecuteInterrupt(ThreadState* state, u32 guest_address, const u64* arguments, u64 count) {
  // The enter and leave calls bracket the interrupt routine, and the DPCs run after the leave. By
  // then RunInterrupt has also released the interrupt lock, so DPCs do not hold up interrupts on
  // other threads.
  EnterInterrupt();
  const u64 result = RunInterrupt(state, guest_address, {arguments, static_cast<size_t>(count)});
  if (LeaveInterrupt() && state->GetRuntime() != nullptr) {
    if (IDPCQueue* queue = state->GetRuntime()->GetState().GetDPCQueue()) {
      // Run has already put the previous binding back, so the state is bound again for the DPCs.
      CallBinding binding(state);
      queue->RunDPCs();
      binding.Restore();
    }
  }
  return result;
}

void FunctionDispatcher::SetGraphicsInterrupt(u32 callback, u32 user_data) noexcept {
  // Packing both values into one atomic keeps a reader from pairing a new callback with old user
  // data. Callback 0x82001000 with user data 0x40 is stored as 0x0000004082001000.
  graphics_interrupt_.store(u64{callback} | (u64{user_data} << 32), std::memory_order_release);
}

void FunctionDispatcher::RaiseGraphicsInterrupt(u32 source, u32 cpu) {
  const u64 interrupt = graphics_interrupt_.load(std::memory_order_acquire);
  const u32 callback = static_cast<u32>(interrupt);
  // The low half holds the callback; 0 means that none is set, and the interrupt is dropped
  // without a message.
  if (callback == 0) return;
  KernelThread* thread = KernelThread::GetCallingThread();
  if (thread == nullptr || thread->GetThreadState() == nullptr) {
    log::Write(g_cpu_log, log::kError, "RaiseGraphicsInterrupt({:08X}) on a host thread that runs no guest thread",
               source);
    return;
  }
  thread->SetActiveCPU(static_cast<u8>(cpu == 0xFFFFFFFFu ? 2 : cpu));
  // The callback receives the source in r3 and the user data, from the high half, in r4.
  const u64 arguments[] = {source, interrupt >> 32};
  ExecuteInterrupt(thread->GetThreadState(), callback, arguments, 2);
}

std::vector<FunctionDispatcher::ModuleTable> FunctionDispatcher::GetModuleTables() const {
  std::lock_guard lock(table_lock_);
  // Returns a copy made under the lock, so later registrations do not affect what the caller
  // holds.
  return module_tables_;
}

size_t FunctionDispatcher::GetRecompiledCodeRecordCount() const {
  std::lock_guard records(records_lock_);
  return recompiled_code_.size();
}

}  // namespace kiv::kernel
